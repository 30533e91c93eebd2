/*
 * Dials a PostgreSQL connection through libpq's non-blocking start-up and implements Conn as a
 * thin handle over a detail::Session. Dial turns settings into keyword arrays, drives
 * PQconnectPoll from a poll loop that a context can interrupt, maps failures to typed errors, and
 * hands the connection, waker and endpoint to a Session. Exec, Query and QueryRow pass that
 * session to the Run functions; RunExec reads results until libpq reports no more. ResetSession is
 * the check to make between two callers of one connection.
 */
#include "lib/sql/pg/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <vector>

#include "lib/sql/pg/detail/run.h"
#include "lib/sql/pg/detail/session.h"
#include "lib/sql/pg/errors.h"

namespace lib::sql::pg {
namespace {

using detail::ConnPtr;
using detail::Endpoint;
using detail::Session;

// Builds the network and address that errors carry. Host ::1 with port 5433 gives tcp
// "[::1]:5433"; no host and no port gives unix "/var/run/postgresql/.s.PGSQL.5432". A leading '@'
// means an abstract socket and is handled like a path.
Endpoint EndpointOf(std::string host, std::string port) {
  if (port.empty()) port = "5432";
  if (host.empty() || host.front() == '/' || host.front() == '@') {
    if (host.empty()) host = "/var/run/postgresql";
    return {"unix", host + "/.s.PGSQL." + port, ""};
  }
  if (host.find(':') != std::string::npos) return {"tcp", "[" + host + "]:" + port, ""};
  return {"tcp", host + ":" + port, ""};
}

// Gives "" for a negative descriptor, a failed getsockname or a non-IP family such as a Unix
// socket, so it can be called before a socket exists.
std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // Appended piecewise: "[" + std::string(...) trips GCC 12's -Wrestrict at -O3.
    std::string out = "[";
    out.append(buf).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  return "";
}

bool IsCodeChar(char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'); }

std::string LineAt(const std::string& text, size_t from) {
  const size_t end = text.find('\n', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// A server refusal during start-up. libpq keeps only the message text, which
// verbose mode writes as "<SEVERITY>:  <SQLSTATE>: <message>" with DETAIL and
// HINT lines after it. before_attempt: libpq refused the settings before
// it tried any host.
Error StartupError(const std::string& msg, const Endpoint& ep, bool before_attempt) {
  // Tries each ":  " in turn, because text ahead of the server's part can hold the same
  // characters. In "FATAL:  28P01: no" p is 5, c is 8, the code fills 8 to 12 and the message
  // starts at c + 7 = 15.
  for (size_t p = msg.find(":  "); p != std::string::npos; p = msg.find(":  ", p + 1)) {
    const size_t c = p + 3;
    if (c + 7 > msg.size()) break;
    bool code = msg[c + 5] == ':' && msg[c + 6] == ' ';
    for (size_t i = c; code && i < c + 5; ++i) code = IsCodeChar(msg[i]);
    if (!code) continue;
    PgErrorFields f;
    // Walks back to the space or line break before the severity, which drops the connection prefix
    // libpq puts in front.
    size_t s = p;
    while (s > 0 && msg[s - 1] != ' ' && msg[s - 1] != '\n') --s;
    f.severity = msg.substr(s, p - s);
    f.code = msg.substr(c, 5);
    f.message = LineAt(msg, c + 7);
    if (size_t d = msg.find("\nDETAIL:  ", c); d != std::string::npos) f.detail = LineAt(msg, d + 10);
    if (size_t h = msg.find("\nHINT:  ", c); h != std::string::npos) f.hint = LineAt(msg, h + 8);
    return Error::Make<PgError>(std::move(f));
  }
  std::string cause = LineAt(msg, 0);
  // Keeps what follows the last "failed: ", so "connection to server ... failed: Connection
  // refused" becomes "Connection refused"; NetError carries the address itself.
  if (size_t f = cause.rfind("failed: "); f != std::string::npos) cause = cause.substr(f + 8);
  if (cause.empty()) cause = "connection failed";
  // Refusals of the settings themselves (a bad option value before any
  // host is tried, no password for a server that wants one) are no network
  // failures: another attempt gives the same answer.
  if ((before_attempt && cause.rfind("invalid ", 0) == 0) || cause.rfind("fe_sendauth: ", 0) == 0) {
    return errors::New("pg: " + cause);
  }
  return Error::Make<NetError>("dial", ep.net, ep.source, ep.addr, std::move(cause), false);
}

// A result of 0 means no limit. The number must fill the whole value, so "5s" is an error and not
// 5 seconds.
Result<int> ConnectTimeoutSeconds(const Settings& settings) {
  const std::string v = SettingValue(settings, "connect_timeout");
  if (v.empty()) return 0;
  int seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return errors::Errorf("pg: invalid connect_timeout %q", v);
  }
  if (seconds <= 0) return 0;
  return seconds < 2 ? 2 : seconds;
}

}  // namespace

Result<Conn> Dial(const Context& ctx, const Settings& settings) {
  if (Error err = ctx.Err()) return err;
  Result<LibpqParams> params = ToLibpqParams(settings);
  if (!params) return params.error();
  Result<int> timeout = ConnectTimeoutSeconds(settings);
  if (!timeout) return timeout.error();
  Result<std::shared_ptr<detail::Waker>> waker = detail::Waker::Make();
  if (!waker) return waker.error();

  std::string host = SettingValue(settings, "host");
  if (host.empty()) host = SettingValue(settings, "hostaddr");
  Endpoint ep = EndpointOf(host, SettingValue(settings, "port"));

  // These arrays point into the strings of params, which must stay unchanged until libpq has read
  // them. The null entries added after the loop mark the end of the list.
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < params->keys.size(); ++i) {
    keys.push_back(params->keys[i].c_str());
    values.push_back(params->values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // dial_ctx adds connect_timeout to the caller's context; ctx is kept apart so that the loop can
  // tell which of the two ran out.
  Context dial_ctx = ctx;
  CancelFunc stop_timer;
  if (*timeout > 0) std::tie(dial_ctx, stop_timer) = WithTimeout(ctx, std::chrono::seconds(*timeout));
  struct StopTimer {
    CancelFunc& f;
    ~StopTimer() { f(); }
  } stop{stop_timer};

  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (conn == nullptr) return errors::New("pg: out of memory");
  // StartupError finds the SQLSTATE in the message text, and libpq writes it there in verbose
  // mode. The default is restored once start-up is over.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // Server notices would go to stderr; callers log what matters to them.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  const bool failed_at_start = PQstatus(conn.get()) == CONNECTION_BAD;
  // libpq wants the first wait to be for a writable socket, as if PQconnectPoll had just returned
  // PGRES_POLLING_WRITING.
  PostgresPollingStatusType st = failed_at_start ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  {
    const auto& w = *waker;
    // The callback holds its own reference to the waker. Waking it makes fds[1] readable, which
    // ends a poll that may have no time limit.
    DoneCallback cb = dial_ctx.OnDone([w] { w->Wake(); });
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return StartupError(PQerrorMessage(conn.get()), ep, failed_at_start);
      // The caller's context is tested first, so its cancellation or deadline comes back as the
      // context's own error; an expired connect_timeout becomes a NetError marked as a timeout.
      if (Error err = ctx.Err()) return err;
      if (dial_ctx.Err()) {
        return Error::Make<NetError>("dial", ep.net, LocalAddress(PQsocket(conn.get())), ep.addr, "timeout expired",
                                     true);
      }
      pollfd fds[2] = {{PQsocket(conn.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {w->fd(), POLLIN, 0}};
      int wait_ms = -1;
      if (auto at = dial_ctx.Deadline()) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero waits; a deadline
        // already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Context::Clock::now()).count();
        wait_ms = left < 0 ? 0 : static_cast<int>(left);
      }
      const int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno != EINTR) return errors::Errorf("pg: poll: %s", std::strerror(errno));
      if (n > 0 && fds[1].revents != 0) w->Clear();
      // PQconnectPoll runs when the socket is ready. After a wake, a timeout or EINTR st stays as
      // it was and the loop tests the contexts again.
      if (n > 0 && fds[0].revents != 0) st = PQconnectPoll(conn.get());
    }
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  if (Error err = detail::CheckStandardConformingStrings(conn.get())) return err;
  if (PQsetnonblocking(conn.get(), 1) != 0) return errors::New("pg: cannot switch the connection to non-blocking mode");
  const char* connected_host = PQhost(conn.get());
  const char* connected_port = PQport(conn.get());
  // With several hosts in the settings, the one libpq settled on is known at this point, so later
  // errors can name the actual server.
  ep = EndpointOf(connected_host ? connected_host : host, connected_port ? connected_port : "");
  ep.source = LocalAddress(PQsocket(conn.get()));
  return Conn(std::make_unique<Session>(std::move(conn), std::move(*waker), std::move(ep)));
}

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<detail::Session> session) : session_(std::move(session)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (!session_) return ErrBadConn();
  return detail::RunExec(*session_, ctx, sql, params);
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params, QueryOptions options) {
  if (!session_) return ErrBadConn();
  return detail::RunQuery(*session_, ctx, sql, params, options, nullptr);
}

Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  if (!session_) return ErrBadConn();
  return detail::RunQueryRow(*session_, ctx, sql, params);
}

// An empty text yields PGRES_EMPTY_QUERY, which RunExec accepts with a count of 0, so success
// means that the server answered.
Error Conn::Ping(const Context& ctx) {
  Result<int64_t> r = Exec(ctx, "", {});
  return r ? Error() : r.error();
}

bool Conn::IsValid() const {
  if (!session_ || session_->broken()) return false;
  return session_->hooks() == nullptr || session_->hooks()->IsValid();
}

// Local state is tested before the socket: a broken or busy session, or one inside a transaction,
// is refused without any I/O. The hooks are asked last.
Error Conn::ResetSession(const Context& ctx) {
  if (!session_ || session_->broken() || session_->busy()) return ErrBadConn();
  PGconn* c = session_->raw();
  if (PQtransactionStatus(c) != PQTRANS_IDLE) return ErrBadConn();
  // An idle connection has nothing to read unless the server closed it (or
  // sent a notice); find out before handing it to a caller.
  // A terminating server sends its FATAL message, then end-of-file: read
  // until nothing is left so that the end is seen too.
  pollfd fd{PQsocket(c), POLLIN, 0};
  // The zero timeout keeps a quiet connection from waiting, and 8 rounds bound the work if the
  // server keeps sending.
  for (int i = 0; i < 8 && ::poll(&fd, 1, 0) > 0; ++i) {
    if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) {
      session_->MarkBroken();
      return ErrBadConn();
    }
    while (PGnotify* n = PQnotifies(c)) PQfreemem(n);
  }
  if (session_->hooks() != nullptr) return session_->hooks()->ResetSession(ctx);
  return Error();
}

void Conn::SetHooks(std::shared_ptr<ConnHooks> hooks) {
  if (session_) session_->SetHooks(std::move(hooks));
}

int Conn::BackendPID() const { return session_ ? PQbackendPID(session_->raw()) : 0; }

namespace detail {

// Reads on to the null result that ends the statement even after an error, since stopping early
// would leave the connection busy. If several results arrive, the count is that of the last
// successful one.
Result<int64_t> RunExec(Session& s, const Context& ctx, std::string_view sql, const Params& params) {
  if (Error err = s.Send(ctx, sql, params, false)) return err;
  int64_t affected = 0;
  Error first;
  for (;;) {
    Result<ResultPtr> r = s.GetResult(ctx);
    // A server error read before the connection broke (a terminated
    // backend's FATAL message) is the statement's failure.
    if (!r) return first ? first : r.error();
    if (*r == nullptr) break;
    PGresult* res = r->get();
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        const char* n = PQcmdTuples(res);
        int64_t v = 0;
        // PQcmdTuples gives "3" after INSERT 0 3 and an empty string for a command without a
        // count, which leaves v at 0.
        if (n != nullptr && *n != '\0') std::from_chars(n, n + std::strlen(n), v);
        affected = v;
        break;
      }
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
        first = errors::New("pg: COPY FROM STDIN runs through CopyIn, not Exec");
        // Ending the copy with a message makes the server fail the statement, so the loop can read
        // to its end. As first is already set, that server error does not replace it.
        if (Error err = s.PutCopyEnd(ctx, "COPY FROM STDIN is not accepted here", true)) return err;
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The copy data stays unread, so this connection cannot take another statement.
        s.MarkBroken();
        return s.Observe(errors::New("pg: COPY TO STDOUT is not supported"));
      default:
        if (!first) first = s.Observe(s.ResultError(res));
        break;
    }
  }
  if (first) return first;
  return affected;
}

}  // namespace detail
}  // namespace lib::sql::pg
