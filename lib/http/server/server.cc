/*
 * Runs the listener, the event loops and the connection bookkeeping behind Server, whose methods
 * forward to State. An accepted socket takes a slot, passes a TLS handshake if TLS is configured,
 * and becomes an HTTP/1 or HTTP/2 connection that hands its work to a pool of workers. Start sets
 * up TLS, the listener, the pool and the threads in that order, and only then begins to accept.
 * Shutdown stops accepting, lets connections finish until a deadline, cuts the rest and joins the
 * threads. Separate mutexes guard the life cycle, the connection tables and the slot count, while
 * the acceptor is used on its own strand once serving.
 */
#include "lib/http/server/server.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/context/context.h"
#include "lib/context/io_thread.h"
#include "lib/http/server/detail/asio.h"
#include "lib/http/server/detail/connection.h"
#include "lib/http/server/detail/http1_connection.h"
#include "lib/http/server/detail/http2_connection.h"
#include "lib/http/server/detail/served_stream.h"
#include "lib/http/server/detail/tls_context.h"
#include "lib/http/server/detail/worker_pool.h"
#include "lib/observability/logging/logger.h"

namespace lib::http::server {

namespace asio = boost::asio;
using detail::tcp;
using unix_acceptor = asio::local::stream_protocol::acceptor;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
namespace logging = lib::observability::logging;

namespace {

// Pause after an accept failure such as too many open files.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Accept failures of the listener itself: retrying would fail the same way.
bool listenerBroken(const error_code& ec) {
  // Other failures, such as running out of file descriptors, may pass, so acceptOn tries again
  // after kAcceptRetry. The errors listed here end accepting for good.
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported || ec == asio::error::fault;
}
// How long cut connections get to notice.
constexpr auto kCutWait = std::chrono::seconds(5);

std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

}  // namespace

// Connections see this class as their ConnectionHost: they take limits and the handler from it,
// submit work through Admit and report their end through Closed. Members are destroyed in reverse
// order of declaration, so the order below is part of the design: the pool goes before the loops,
// and the loops before the counters, mutexes and TLS context that their pending handlers may still
// use.
class Server::State final : public detail::ConnectionHost {
 public:
  State(Settings settings, HandlerFunc handler, Limits limits)
      : settings_(std::move(settings)), handler_(std::move(handler)), limits_(limits) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Without a setting, a quarter of the cores rounded up, but at least two: 16 cores give 19 / 4
    // = 4, and 4 cores give 1, raised to 2. hardware_concurrency may report 0, which also ends up
    // as 2.
    const int n = settings_.io_threads > 0 ? settings_.io_threads : std::max(2, (cores + 3) / 4);
    // The hint 1 tells asio that a single thread runs each context, which is how Start uses them.
    for (int i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
  }

  ~State() override {
    (void)Shutdown();
    // The pool is missing if Start was never called or failed before creating it.
    if (pool_) pool_->Stop();
  }

  // ConnectionHost
  const Limits& limits() const override { return limits_; }
  std::chrono::nanoseconds cleanup_timeout() const override { return settings_.cleanup_timeout; }
  const HandlerFunc& handler() const override { return handler_; }
  // False means the pool did not take the task, and the connection has to answer for itself. Start
  // creates the pool before the first accept, so it exists by the time a connection can call this.
  bool Admit(std::function<void()> task) override { return pool_->TrySubmit(std::move(task)); }
  std::atomic<int64_t>* buffered_bytes() override { return &buffered_; }
  bool KeepAlive() const override { return settings_.keep_alive; }
  // The acquire load pairs with the release store in drain.
  bool ShuttingDown() const override { return shutting_down_.load(std::memory_order_acquire); }
  void Closed(detail::Connection* c) override {
    // Declared before the lock so that it is destroyed after mu_ is released. Letting go of the
    // slot runs releaseSlot, which takes limit_mu_ and may post a new accept, and none of that
    // should happen under mu_.
    std::shared_ptr<Slot> slot;
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(c); it != slots_.end()) {
      slot = std::move(it->second);
      slots_.erase(it);
    }
    conns_.erase(c);
    // Wakes drain, which waits for the table to become empty.
    if (conns_.empty()) conns_cv_.notify_all();
  }

  void OnListenerFailed(std::function<void(const Error&)> fn) { on_listener_failed_ = std::move(fn); }

  // Binds without serving, so a caller can learn the address and port before Start. It is refused
  // once Start has begun, when a listener already exists, and after a Shutdown that came before
  // Start.
  Error Listen() {
    std::lock_guard lock(shutdown_mu_);
    if (started_ || listening()) return errors::New("http server: already listening");
    return listen();
  }

  Error Start() {
    {
      std::lock_guard lock(shutdown_mu_);
      if (started_) return errors::New("http server: already started");
      // Set before the work and not taken back on failure, so a Start that fails over TLS or the
      // listener cannot be repeated on the same object.
      started_ = true;
    }
    if (settings_.transport == Transport::kTls) {
      Result<std::unique_ptr<asio::ssl::context>> tls = detail::MakeTlsContext(settings_);
      if (!tls.ok()) return tls.error();
      tls_ = std::move(*tls);
    }
    if (!listening()) {
      if (Error err = listen()) return err;
    }
    pool_ = std::make_unique<detail::WorkerPool>(settings_.workers, settings_.queue_limit);
    for (const std::unique_ptr<asio::io_context>& ioc : iocs_) {
      // The work guard keeps run() from returning while a loop has nothing to do; drain drops the
      // guards when the loops should end.
      work_.emplace_back(ioc->get_executor());
      // The capture binds a reference to the io_context itself, so the thread does not refer to
      // the loop variable after this iteration.
      io_threads_.emplace_back([this, &ioc = *ioc] {
        MarkIoThread();
        // An exception leaves run() without stopping the context, so calling run() again goes on
        // with the remaining handlers. A normal return means the loop was stopped or ran out of
        // work, and the thread ends.
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // A fault of one connection must not end the others.
            logging::globalLogger().Error(errors::New(e.what()), "http server: event loop handler failed");
          }
        }
      });
    }
    // The loops are already running, so the first accept is posted to the acceptor's strand and
    // not called from this thread.
    asio::post(acceptorExecutor(), [this] { accept(); });
    std::lock_guard lock(shutdown_mu_);
    // From here on Shutdown takes the full drain path; before, it just closes the listener and
    // marks the server as started.
    serving_ = true;
    return Error();
  }

  // The first caller drains; later callers wait for it and get the same result. It must not be
  // called from an I/O thread, because drain joins those threads and the call would wait for
  // itself.
  Error Shutdown() {
    AssertMayBlock("server shutdown");
    {
      std::unique_lock lock(shutdown_mu_);
      if (!serving_) {
        started_ = true;  // nothing to serve any more
        closeAcceptor();
        return Error();
      }
      if (shutdown_begun_) {
        shutdown_cv_.wait(lock, [&] { return shutdown_done_; });
        return shutdown_result_;
      }
      shutdown_begun_ = true;
    }
    // Runs without shutdown_mu_, so that other callers can reach the wait above in the meantime.
    Error result = drain();
    std::lock_guard lock(shutdown_mu_);
    shutdown_done_ = true;
    shutdown_result_ = result;
    shutdown_cv_.notify_all();
    return result;
  }

  std::string address() const { return address_; }
  int port() const { return port_; }
  // Relaxed order is enough for a figure that is merely reported; no other data is read on the
  // strength of it.
  int64_t buffered() const { return buffered_.load(std::memory_order_relaxed); }

  // Opens, binds and listens, with each step run only if the one before left ec clear, so the
  // message names the first failure. On failure the acceptor is emptied again, which keeps
  // listening() false.
  Error listen() {
    error_code ec;
    if (settings_.transport == Transport::kUnix) {
      const std::string what = "listen unix " + settings_.socket_path;
      unix_acceptor_.emplace(asio::make_strand(*iocs_.front()));
      const asio::local::stream_protocol::endpoint ep(settings_.socket_path);
      if (unix_acceptor_->open(ep.protocol(), ec); !ec) unix_acceptor_->bind(ep, ec);
      if (!ec) unix_acceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        unix_acceptor_.reset();
        return errors::New(what + ": " + ec.message());
      }
      address_ = settings_.socket_path;
      return Error();
    }
    tcp::endpoint ep;
    const std::string what = "listen tcp " + settings_.host + ":" + std::to_string(settings_.port);
    // A literal address is parsed directly. A name such as "localhost" fails to parse and goes to
    // the resolver, which blocks, and the first address found is used.
    asio::ip::address addr = asio::ip::make_address(settings_.host, ec);
    if (ec) {
      tcp::resolver resolver(*iocs_.front());
      auto found = resolver.resolve(settings_.host, std::to_string(settings_.port), ec);
      if (ec || found.empty()) return errors::New(what + ": " + (ec ? ec.message() : "no address"));
      ep = found.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, static_cast<uint16_t>(settings_.port));
    }
    acceptor_.emplace(asio::make_strand(*iocs_.front()));
    // Lets the server bind its port again while old connections on it are still in TIME_WAIT.
    if (acceptor_->open(ep.protocol(), ec); !ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.reset();
      return errors::New(what + ": " + ec.message());
    }
    // Read back from the socket and not copied from the settings, because port 0 makes the system
    // choose a free port.
    address_ = endpointText(acceptor_->local_endpoint());
    port_ = acceptor_->local_endpoint().port();
    return Error();
  }

 private:
  bool listening() const { return acceptor_.has_value() || unix_acceptor_.has_value(); }
  asio::any_io_executor acceptorExecutor() {
    return acceptor_ ? acceptor_->get_executor() : unix_acceptor_->get_executor();
  }
  bool acceptorOpen() const { return acceptor_ ? acceptor_->is_open() : unix_acceptor_ && unix_acceptor_->is_open(); }
  // On the acceptor's strand once serving.
  void closeAcceptor() {
    error_code ec;
    if (acceptor_) acceptor_->close(ec);
    // This can run twice, from the posted close and again at the end of drain. The flag keeps the
    // second run from unlinking a file that someone else has since created at the same path.
    if (unix_acceptor_ && !socket_removed_) {
      unix_acceptor_->close(ec);
      ::unlink(settings_.socket_path.c_str());
      socket_removed_ = true;
    }
  }

  void accept() {
    if (unix_acceptor_) {
      acceptOn(*unix_acceptor_);
    } else {
      acceptOn(*acceptor_);
    }
  }

  template <class Acceptor>
  void acceptOn(Acceptor& acceptor) {
    using Socket = typename Acceptor::protocol_type::socket;
    // Connections go round the loops; one stays on its loop for its life.
    asio::io_context& ioc = *iocs_[next_loop_++ % iocs_.size()];
    // The new socket gets a strand on the chosen loop, while the completion runs on the acceptor's
    // strand, so next_loop_ and the acceptor need no lock. With three loops, connections go to 0,
    // 1, 2, 0 and so on.
    acceptor.async_accept(asio::make_strand(ioc), [this](const error_code& ec, Socket socket) {
      // Closing the acceptor aborts a pending accept, but a completion may already have been
      // queued by then, so the acceptor's state is checked as well.
      if (ec == asio::error::operation_aborted || !acceptorOpen()) return;
      if (ec && listenerBroken(ec)) {
        logging::globalLogger().Error(errors::New(ec.message()), "http server: listener failed");
        if (on_listener_failed_) on_listener_failed_(errors::Errorf("accept: %s", ec.message()));
        return;
      }
      if (ec) {
        logging::globalLogger().Warn("http server: accept failed", "error", ec.message());
        // The handler holds the timer's shared pointer, since destroying the timer would cancel
        // the wait. It fires on the acceptor's strand, and accepting resumes from there, so one
        // accept is pending at a time.
        auto timer = std::make_shared<asio::steady_timer>(acceptorExecutor(), kAcceptRetry);
        timer->async_wait([this, timer](const error_code&) {
          if (acceptorOpen()) accept();
        });
        return;
      }
      auto slot = std::make_shared<Slot>(*this);
      // Must come after the slot is made: creating a Slot does not count, but destroying it does,
      // so the two calls balance only if takeSlot has run.
      const bool more = takeSlot();
      handshake(std::move(socket), std::move(slot));
      // When the limit is reached no accept is pending, and releaseSlot posts the next one.
      if (more) accept();
    });
  }

  // A place among the listen_limit connections served at once, held from
  // the accept until the connection closes.
  struct Slot {
    explicit Slot(State& s) : state(s) {}
    ~Slot() { state.releaseSlot(); }
    // A copy would lower the count a second time when destroyed, so ownership is shared through a
    // shared_ptr instead.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    State& state;
  };

  // Counts an accepted connection; false when accepting must pause.
  bool takeSlot() {
    std::lock_guard lock(limit_mu_);
    ++active_;
    // A limit of zero or less means no limit. With a limit of 2, the first connection returns
    // true, and the second is still served but pauses accepting.
    if (settings_.listen_limit <= 0 || active_ < settings_.listen_limit) return true;
    accept_paused_ = true;
    return false;
  }

  void releaseSlot() {
    std::lock_guard lock(limit_mu_);
    --active_;
    // Accepting resumes when the count falls below the limit, from 2 to 1 with a limit of 2.
    // Clearing the flag makes sure that further releases do not post a second accept beside the
    // first.
    if (!accept_paused_ || limits_stopped_ || active_ >= settings_.listen_limit) return;
    accept_paused_ = false;
    asio::post(acceptorExecutor(), [this] { accept(); });
  }

  void handshake(detail::UnixSocket socket, std::shared_ptr<Slot> slot) {
    // Returning here destroys the socket and the slot, which closes the connection and gives its
    // place back.
    if (ShuttingDown()) return;
    serve(std::make_unique<detail::ServedStream>(std::move(socket)), false, Clock::now() + limits_.read_timeout, "@",
          std::move(slot));
  }

  void handshake(tcp::socket socket, std::shared_ptr<Slot> slot) {
    error_code ec;
    // A failure to set the option is not fatal: the next call overwrites ec, and only its result
    // is tested.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || ShuttingDown()) return;  // the socket closes here
    // Counted from the accept and passed on to the connection, so time spent in the handshake is
    // taken from the same allowance.
    const Clock::time_point deadline = Clock::now() + limits_.read_timeout;
    if (!tls_) {
      serve(std::make_unique<detail::ServedStream>(std::move(socket)), false, deadline, endpointText(peer),
            std::move(slot));
      return;
    }
    Clock::time_point handshake_deadline = deadline;
    if (settings_.handshake_timeout > std::chrono::nanoseconds::zero()) {
      // The earlier of the two wins: a read timeout of 300ms and a handshake timeout of 100ms give
      // 100ms. A handshake timeout of zero or less leaves the read deadline alone in force.
      handshake_deadline =
          std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.handshake_timeout));
    }
    auto stream = std::make_unique<detail::TlsStream>(std::move(socket), *tls_);
    auto timer = std::make_shared<asio::steady_timer>(stream->get_executor(), handshake_deadline);
    detail::TlsStream& s = *stream;
    // On expiry the socket is closed underneath the handshake, which then fails and releases
    // everything. The handshake's handler owns both the timer and the stream, so an expired weak
    // pointer means that s may be gone and must not be touched.
    timer->async_wait([&s, alive = std::weak_ptr<asio::steady_timer>(timer)](const error_code& tec) {
      if (tec || alive.expired()) return;
      error_code ignored;
      s.next_layer().close(ignored);
    });
    // The timer and the stream stay alive until the handshake ends.
    auto holder = std::make_shared<std::unique_ptr<detail::TlsStream>>(std::move(stream));
    s.async_handshake(asio::ssl::stream_base::server,
                      [this, holder, timer, deadline, peer, slot](const error_code& hec) mutable {
                        error_code ignored;
                        // Cancelled first, so the timer does not close a socket that is about to
                        // be served.
                        timer->cancel();
                        if (hec || ShuttingDown()) return;
                        // The protocol the client and the server agreed on
                        // (ALPN); without one, HTTP/1.1.
                        const unsigned char* proto = nullptr;
                        unsigned int len = 0;
                        SSL_get0_alpn_selected((*holder)->native_handle(), &proto, &len);
                        // The protocol name is not zero-terminated, so its length is checked
                        // before its bytes. Without an agreement len stays 0 and h2 is false.
                        const bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
                        serve(std::make_unique<detail::ServedStream>(std::move(*holder)), h2, deadline,
                              endpointText(peer), std::move(slot));
                      });
  }

  void serve(std::unique_ptr<detail::ServedStream> stream, bool h2, Clock::time_point deadline, std::string peer,
             std::shared_ptr<Slot> slot) {
    std::shared_ptr<detail::Connection> c =
        h2 ? detail::NewHttp2Connection(*this, std::move(stream), deadline, std::move(peer))
           : detail::NewHttp1Connection(*this, std::move(stream), deadline, std::move(peer));
    {
      std::lock_guard lock(mu_);
      // Checked again under mu_. drain sets the flag before it takes this lock, so a connection is
      // either in the table when drain walks it or is dropped here; without the check one could
      // slip in after the walk.
      if (ShuttingDown()) return;
      // The table holds weak pointers and does not keep a connection alive; the raw pointer is the
      // key by which Closed finds it.
      conns_.emplace(c.get(), c);
      slots_.emplace(c.get(), std::move(slot));
    }
    // Called without mu_, because a connection that ended at once would come back through Closed,
    // which locks it.
    c->Start();
  }

  // Raises the flag, stops accepting, asks the connections to finish, waits until the graceful
  // deadline, cuts what is left and then ends the loops. The result is DeadlineExceeded whenever
  // cutting was needed, even if the cut connections then closed promptly.
  Error drain() {
    shutting_down_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(limit_mu_);
      limits_stopped_ = true;  // the acceptor closes now and goes before the event loop
    }
    asio::post(acceptorExecutor(), [this] { closeAcceptor(); });
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.graceful_timeout);
    Error result;
    {
      std::unique_lock lock(mu_);
      for (auto& [ptr, weak] : conns_) {
        // This and Cut below run with mu_ held, and Closed locks it as well, so neither may call
        // Closed directly on this thread.
        if (auto c = weak.lock()) c->BeginShutdown();
      }
      // The wait gives up mu_, which lets Closed remove connections meanwhile.
      if (!conns_cv_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
        result = DeadlineExceeded();
        for (auto& [ptr, weak] : conns_) {
          if (auto c = weak.lock()) c->Cut();
        }
        conns_cv_.wait_for(lock, kCutWait, [&] { return conns_.empty(); });
      }
    }
    work_.clear();
    // stop() leaves queued handlers unrun, possibly including the posted close, hence the call to
    // closeAcceptor after the joins. With the threads gone, nothing else uses the acceptor, so the
    // strand is not needed there.
    for (const std::unique_ptr<asio::io_context>& ioc : iocs_) ioc->stop();
    for (std::thread& t : io_threads_) t.join();
    io_threads_.clear();
    closeAcceptor();  // when the loop stopped before the posted close ran
    return result;
  }

  const Settings settings_;
  const HandlerFunc handler_;
  const Limits limits_;
  // Declared before the event loop: exchanges and streams it destroys use them.
  std::atomic<int64_t> buffered_{0};
  std::unique_ptr<asio::ssl::context> tls_;
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  std::condition_variable conns_cv_;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns_;  // guarded by mu_
  std::unordered_map<detail::Connection*, std::shared_ptr<Slot>> slots_;              // guarded by mu_

  // Slots are let go by what the event loop holds, so these outlive it.
  std::mutex limit_mu_;
  int active_ = 0;               // guarded by limit_mu_
  bool accept_paused_ = false;   // guarded by limit_mu_
  bool limits_stopped_ = false;  // guarded by limit_mu_

  // The event loop: one context per thread, so a hand-off from a worker
  // wakes that connection's thread alone and the threads share no queue.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  size_t next_loop_ = 0;  // on the acceptor's strand
  std::optional<tcp::acceptor> acceptor_;  // set by Start
  std::optional<unix_acceptor> unix_acceptor_;  // set by Start, for a local socket
  bool socket_removed_ = false;                 // the local socket's file; on the acceptor's strand
  std::string address_;                    // set by Start
  int port_ = 0;                           // set by Start
  std::vector<std::thread> io_threads_;
  std::unique_ptr<detail::WorkerPool> pool_;  // joined before the event loop goes

  std::function<void(const Error&)> on_listener_failed_;  // set before Start, then only read

  std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool started_ = false;         // guarded by shutdown_mu_
  bool serving_ = false;         // Start succeeded; guarded by shutdown_mu_
  bool shutdown_begun_ = false;  // guarded by shutdown_mu_
  bool shutdown_done_ = false;   // guarded by shutdown_mu_
  Error shutdown_result_;        // guarded by shutdown_mu_
};

// Uses the standard limits; the other constructor lets a caller such as a test pass shorter ones.
Server::Server(Settings settings, HandlerFunc handler) : Server(std::move(settings), std::move(handler), kLimits) {}

Server::Server(Settings settings, HandlerFunc handler, Limits limits)
    : s_(std::make_unique<State>(std::move(settings), std::move(handler), limits)) {}

// Defined here because unique_ptr needs the complete State to delete it. Destroying State runs
// Shutdown, so this can block for the graceful time.
Server::~Server() = default;

Error Server::Listen() { return s_->Listen(); }
Error Server::Start() { return s_->Start(); }
std::string Server::Address() const { return s_->address(); }
int Server::Port() const { return s_->port(); }
Error Server::Shutdown() { return s_->Shutdown(); }
void Server::OnListenerFailed(std::function<void(const Error&)> fn) { s_->OnListenerFailed(std::move(fn)); }
int64_t Server::BufferedResponseBytes() const { return s_->buffered(); }

}  // namespace lib::http::server
