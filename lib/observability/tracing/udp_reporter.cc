/*
 * Encodes finished spans in the Thrift compact protocol and sends them as UDP datagrams from a
 * background thread. Report encodes a span on the caller's thread and appends the bytes to a
 * bounded queue. The thread takes the whole queue at each flush interval, or at Close, and packs
 * it into batches that respect the configured packet size. The queue and the closed flag are
 * shared under one mutex, while the socket must outlive the thread's final drain.
 */
#include "lib/observability/tracing/udp_reporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace lib::observability::tracing {

namespace detail {
namespace {

// Thrift compact protocol, the parts spans need.
enum : uint8_t { kTrue = 1, kFalse = 2, kI32 = 5, kI64 = 6, kDouble = 7, kBinary = 8, kList = 9, kStruct = 12 };

class CompactWriter {
 public:
  std::string out;

  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xac 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // Folds the sign into bit 0 so that small negative numbers stay short: -3 becomes 5, a single
  // byte.
  void Zigzag(int64_t v) { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Bytes(std::string_view s) {
    Varint(s.size());
    out.append(s);
  }
  // Puts the step from the previous field id and the type into one byte when the step is 1 to 15:
  // id 7 after id 5 with type 5 gives 0x25. Any other step writes the type alone, then the full
  // id.
  void Field(uint8_t type, int16_t id) {
    int delta = id - last_;
    if (delta > 0 && delta <= 15) {
      out += static_cast<char>((delta << 4) | type);
    } else {
      out += static_cast<char>(type);
      Zigzag(id);
    }
    last_ = id;
  }
  void BeginStruct() {
    // Ids in a nested struct count from 0 again; EndStruct restores the outer id saved here.
    stack_.push_back(last_);
    last_ = 0;
  }
  void EndStruct() {
    out += '\0';
    last_ = stack_.back();
    stack_.pop_back();
  }
  void ListHeader(uint8_t elem, size_t size) {
    // A size nibble of 15 announces that the size follows as a varint, so four structs give 0x4c,
    // while fifteen already need the long form.
    if (size < 15) {
      out += static_cast<char>((size << 4) | elem);
    } else {
      out += static_cast<char>(0xf0 | elem);
      Varint(size);
    }
  }
  void I32(int16_t id, int32_t v) {
    Field(kI32, id);
    Zigzag(v);
  }
  void I64(int16_t id, int64_t v) {
    Field(kI64, id);
    Zigzag(v);
  }
  void String(int16_t id, std::string_view s) {
    Field(kBinary, id);
    Bytes(s);
  }
  void Double(int16_t id, double d) {
    Field(kDouble, id);
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  // The value is carried by the field type itself, so no payload byte follows.
  void Bool(int16_t id, bool b) { Field(b ? kTrue : kFalse, id); }

 private:
  int16_t last_ = 0;
  std::vector<int16_t> stack_;
};

// Tag {1: key, 2: vType (0 string, 1 double, 2 bool, 3 long), 3..6: value}.
void writeTag(CompactWriter& w, const std::string& key, const TagValue& value) {
  w.BeginStruct();
  w.String(1, key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.I32(2, 0);
          w.String(3, v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.I32(2, 1);
          w.Double(4, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.I32(2, 2);
          w.Bool(5, v);
        } else {
          w.I32(2, 3);
          w.I64(6, v);
        }
      },
      value);
  w.EndStruct();
}

void writeTags(CompactWriter& w, int16_t id, const Tags& tags) {
  w.Field(kList, id);
  w.ListHeader(kStruct, tags.size());
  for (const auto& [k, v] : tags) writeTag(w, k, v);
}

int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string EncodeSpan(const FinishedSpan& span) {
  CompactWriter w;
  w.BeginStruct();
  w.I64(1, static_cast<int64_t>(span.context.trace_id_low));
  w.I64(2, static_cast<int64_t>(span.context.trace_id_high));
  w.I64(3, static_cast<int64_t>(span.context.span_id));
  w.I64(4, static_cast<int64_t>(span.context.parent_id));
  w.String(5, span.operation);
  // Bit 0 is sampled and bit 1 is debug, so a sampled debug span gives 3.
  w.I32(7, (span.context.sampled ? 1 : 0) | (span.context.debug ? 2 : 0));
  w.I64(8, micros(span.start));
  w.I64(9, span.duration.count());
  if (!span.tags.empty()) writeTags(w, 10, span.tags);
  if (!span.logs.empty()) {
    w.Field(kList, 11);
    w.ListHeader(kStruct, span.logs.size());
    for (const auto& log : span.logs) {
      w.BeginStruct();
      w.I64(1, micros(log.time));
      writeTags(w, 2, log.fields);
      w.EndStruct();
    }
  }
  w.EndStruct();
  return std::move(w.out);
}

std::string EncodeBatch(const std::string& service_name, const Tags& process_tags,
                        const std::vector<std::string>& encoded_spans, int64_t seq_no) {
  CompactWriter w;
  w.out += static_cast<char>(0x82);         // compact protocol id
  w.out += static_cast<char>(0x01 | 4 << 5);  // version 1, oneway call
  w.Varint(static_cast<uint64_t>(seq_no));
  w.Bytes("emitBatch");
  w.BeginStruct();  // emitBatch arguments
  w.Field(kStruct, 1);
  w.BeginStruct();  // Batch
  w.Field(kStruct, 1);
  w.BeginStruct();  // Process
  w.String(1, service_name);
  if (!process_tags.empty()) writeTags(w, 2, process_tags);
  w.EndStruct();
  w.Field(kList, 2);
  w.ListHeader(kStruct, encoded_spans.size());
  // List elements have no field header and each encoded span is a complete struct with its own id
  // count, so the bytes can be appended unchanged.
  for (const auto& s : encoded_spans) w.out += s;
  w.I64(3, seq_no);
  w.EndStruct();
  w.EndStruct();
  return std::move(w.out);
}

}  // namespace detail

namespace {

class UDPReporter : public Reporter {
 public:
  UDPReporter(UDPReporterOptions options, int fd) : options_(std::move(options)), fd_(fd) {
    // Measured with the longest sequence number and an empty list; the 8 extra bytes cover the
    // longer list header of a big batch. It must be set before the thread starts, because send
    // reads it.
    overhead_ = detail::EncodeBatch(options_.service_name, options_.process_tags, {}, INT64_MAX).size() + 8;
    thread_ = std::thread([this] { run(); });
  }
  ~UDPReporter() override {
    // Joins the thread before the socket goes away, since the last batch is still sent on fd_.
    // After an earlier Close this returns at once.
    Close();
    ::close(fd_);
  }

  void Report(const FinishedSpan& span) override {
    std::string encoded = detail::EncodeSpan(span);
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The newest span is the one dropped. Report does not wake the thread, so with the default of
    // 100 the 101st span between two drains is lost.
    if (queue_.size() >= options_.queue_size) {
      logError("span dropped: reporter queue is full");
      return;
    }
    queue_.push_back(std::move(encoded));
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The lock is already released here: run needs it to drain the queue, so joining while holding
    // it would deadlock.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait_for(lock, options_.flush_interval, [this] { return closed_; });
      std::deque<std::string> spans;
      // Taking the whole queue lets Report go on queueing while the datagrams are sent without the
      // lock.
      spans.swap(queue_);
      bool done = closed_;
      lock.unlock();
      send(spans);
      lock.lock();
      // done was read under the same lock as the swap, so a Close that arrives during send leads
      // to one more pass. Report adds nothing once closed_ is set.
      if (done && queue_.empty()) return;
    }
  }

  void send(std::deque<std::string>& spans) {
    std::vector<std::string> batch;
    size_t size = overhead_;
    auto flush = [&] {
      if (batch.empty()) return;
      std::string packet =
          detail::EncodeBatch(options_.service_name, options_.process_tags, batch, static_cast<int64_t>(++seq_no_));
      if (::send(fd_, packet.data(), packet.size(), 0) < 0) {
        logError(std::string("error sending spans over UDP: ") + std::strerror(errno));
      }
      batch.clear();
      size = overhead_;
    };
    for (auto& s : spans) {
      if (overhead_ + s.size() > options_.max_packet_size) {
        logError("span too large to send: " + std::to_string(s.size()) + " bytes");
        continue;
      }
      // A span that fits a packet alone also fits after this flush, because size is back at
      // overhead_.
      if (size + s.size() > options_.max_packet_size) flush();
      size += s.size();
      batch.push_back(std::move(s));
    }
    flush();
  }

  void logError(const std::string& text) {
    options_.logger.Error(text);
  }

  UDPReporterOptions options_;
  int fd_;
  size_t overhead_ = 0;
  uint64_t seq_no_ = 0;  // used by the sending thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Reporter>> NewUDPReporter(UDPReporterOptions options) {
  std::string host = options.host_port, port;
  // The last colon marks the port, so "[::1]:6831" splits into "[::1]" and "6831"; the brackets
  // are removed below.
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return errors::New("address " + options.host_port + ": missing port in address");
  port = host.substr(colon + 1);
  host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::New("resolve " + options.host_port + ": " + ::gai_strerror(rc));
  }
  int fd = -1;
  std::string failure;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    // Saved before the close, which may change errno.
    failure = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return errors::New("dial udp " + options.host_port + ": " + failure);
  std::unique_ptr<Reporter> reporter = std::make_unique<UDPReporter>(std::move(options), fd);
  return reporter;
}

}  // namespace lib::observability::tracing
