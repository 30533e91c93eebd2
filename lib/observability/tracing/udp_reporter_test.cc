/*
 * Sends spans through a real reporter to a loopback socket and decodes the datagrams with a small
 * independent reader of the compact protocol. The decoder turns nested structs into maps keyed by
 * field id, so the tests can walk from the call arguments to the batch, its process and its spans.
 * Close is called before anything is read, because it returns only after the queue has been sent.
 */
#include "lib/observability/tracing/udp_reporter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <map>
#include <memory>
#include <variant>

namespace lib::observability::tracing {
namespace {

// A small Thrift compact decoder: structs become maps of field id to value.
struct Value;
using Struct = std::map<int, Value>;
using List = std::vector<Value>;
// Lists and structs sit behind shared pointers because a Value cannot contain itself directly. The
// accessors throw when the decoded type is not the expected one, which fails the test.
struct Value {
  std::variant<int64_t, double, bool, std::string, std::shared_ptr<List>, std::shared_ptr<Struct>> v;
  int64_t i() const { return std::get<int64_t>(v); }
  const std::string& s() const { return std::get<std::string>(v); }
  const Struct& st() const { return *std::get<std::shared_ptr<Struct>>(v); }
  const List& l() const { return *std::get<std::shared_ptr<List>>(v); }
};

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  // Reading past the end throws, so a truncated datagram cannot be mistaken for a complete one.
  uint8_t byte() {
    if (pos_ >= in_.size()) throw std::runtime_error("short input");
    return static_cast<uint8_t>(in_[pos_++]);
  }
  // Collects seven bits per byte, lowest first, until a byte has its top bit clear: 0xac 0x02
  // gives 300.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = byte();
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // Bit 0 holds the sign: 5 gives 2 ^ -1, which is -3.
  int64_t zigzag() {
    uint64_t u = varint();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  std::string bytes() {
    size_t n = varint();
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // The type nibble decides how many bytes are consumed. Types 1 and 2 are the booleans themselves
  // and consume none.
  Value value(uint8_t type) {
    switch (type) {
      case 1:
        return {true};
      case 2:
        return {false};
      case 5:
      case 6:
        return {zigzag()};
      case 7: {
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= uint64_t(byte()) << (8 * k);
        return {std::bit_cast<double>(bits)};
      }
      case 8:
        return {bytes()};
      case 9: {
        uint8_t h = byte();
        size_t n = h >> 4;
        // A size nibble of 15 means that the real count follows as a varint.
        if (n == 15) n = varint();
        auto list = std::make_shared<List>();
        for (size_t k = 0; k < n; ++k) list->push_back(value(h & 0x0f));
        return {list};
      }
      case 12:
        return {structure()};
    }
    throw std::runtime_error("unknown type " + std::to_string(type));
  }
  std::shared_ptr<Struct> structure() {
    auto s = std::make_shared<Struct>();
    // Local to each call, so a nested struct counts its field ids from 0 without disturbing the
    // outer one.
    int last = 0;
    while (true) {
      uint8_t h = byte();
      if (h == 0) return s;
      int delta = h >> 4;
      // A zero step means the full id follows the header byte, and it has to be read before the
      // value.
      int id = delta ? last + delta : static_cast<int>(zigzag());
      last = id;
      (*s)[id] = value(h & 0x0f);
    }
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

TEST(UDPReporter, SendsDecodableBatches) {
  int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; getsockname then tells which port to
  // give the reporter.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  UDPReporterOptions options;
  options.host_port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  options.service_name = "ambry";
  options.process_tags = {{"cell", std::string("c1")}};
  options.flush_interval = std::chrono::milliseconds(10);
  auto reporter = NewUDPReporter(options);
  ASSERT_TRUE(reporter.ok()) << reporter.error().Message();

  FinishedSpan span;
  span.context = {.trace_id_high = 7, .trace_id_low = 0x1234, .span_id = 0x99, .parent_id = 0x42, .sampled = true};
  span.operation = "FindRecordsExec";
  span.start = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  span.duration = std::chrono::microseconds(250);
  // One tag for each value type, with a negative integer to cover the zigzag encoding.
  span.tags = {{"tenant", std::string("t1")}, {"error", true}, {"rows", int64_t{-3}}, {"ratio", 0.5}};
  span.logs = {{span.start, {{"db.error", std::string("boom")}}}};
  (*reporter)->Report(span);
  (*reporter)->Close();

  pollfd pfd{listener, POLLIN, 0};
  // The datagram should already be waiting; the timeout keeps a lost one from blocking the test
  // forever.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char buf[65536];
  ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  ::close(listener);
  ASSERT_GT(n, 0);

  Decoder d(std::string_view(buf, n));
  EXPECT_EQ(d.byte(), 0x82);
  EXPECT_EQ(d.byte(), 0x81);  // version 1, oneway
  // Sequence numbers start at 1, because the reporter increments the counter before using it.
  EXPECT_EQ(d.varint(), 1u);
  EXPECT_EQ(d.bytes(), "emitBatch");
  auto args = d.structure();
  // Nothing may be left over after the arguments struct, which would point to a wrong length or a
  // misplaced stop byte.
  EXPECT_EQ(d.pos(), static_cast<size_t>(n));
  const Struct& batch = args->at(1).st();
  const Struct& process = batch.at(1).st();
  EXPECT_EQ(process.at(1).s(), "ambry");
  // A tag keeps its value under an id that depends on its type: 3 string, 4 double, 5 bool, 6
  // integer.
  EXPECT_EQ(process.at(2).l()[0].st().at(3).s(), "c1");
  ASSERT_EQ(batch.at(2).l().size(), 1u);
  const Struct& s = batch.at(2).l()[0].st();
  EXPECT_EQ(s.at(1).i(), 0x1234);
  EXPECT_EQ(s.at(2).i(), 7);
  EXPECT_EQ(s.at(3).i(), 0x99);
  EXPECT_EQ(s.at(4).i(), 0x42);
  EXPECT_EQ(s.at(5).s(), "FindRecordsExec");
  // Sampled alone sets bit 0; the debug bit stays clear.
  EXPECT_EQ(s.at(7).i(), 1);
  EXPECT_EQ(s.at(8).i(), 1700000000123456);
  EXPECT_EQ(s.at(9).i(), 250);
  const List& tags = s.at(10).l();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].st().at(1).s(), "tenant");
  EXPECT_EQ(tags[0].st().at(2).i(), 0);
  EXPECT_EQ(tags[0].st().at(3).s(), "t1");
  EXPECT_EQ(std::get<bool>(tags[1].st().at(5).v), true);
  EXPECT_EQ(tags[2].st().at(6).i(), -3);
  EXPECT_EQ(std::get<double>(tags[3].st().at(4).v), 0.5);
  const Struct& log = s.at(11).l()[0].st();
  EXPECT_EQ(log.at(1).i(), 1700000000123456);
  EXPECT_EQ(log.at(2).l()[0].st().at(3).s(), "boom");
}

TEST(UDPReporter, SplitsBatchesAtPacketSize) {
  FinishedSpan span;
  // The long name makes each span exceed 400 bytes, so 200 of them pass 80000 bytes and cannot
  // share one packet.
  span.operation = std::string(400, 'x');
  std::string one = detail::EncodeSpan(span);
  std::vector<std::string> many(200, one);
  EXPECT_GT(detail::EncodeBatch("svc", {}, many, 1).size(), 65000u);  // so the reporter must split

  int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // All packets arrive before the first is read, so a larger receive buffer is requested to hold
  // them.
  int size = 1 << 20;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  UDPReporterOptions options;
  options.host_port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The default queue of 100 would drop half of the 200 spans, as nothing drains it before Close.
  options.queue_size = 1000;
  options.flush_interval = std::chrono::hours(1);  // only Close flushes
  auto reporter = NewUDPReporter(options);
  ASSERT_TRUE(reporter.ok());
  for (int i = 0; i < 200; ++i) (*reporter)->Report(span);
  (*reporter)->Close();

  size_t spans = 0;
  int packets = 0;
  char buf[65536];
  pollfd pfd{listener, POLLIN, 0};
  // One second without a datagram ends the loop.
  while (::poll(&pfd, 1, 1000) == 1) {
    ssize_t n = ::recv(listener, buf, sizeof buf, 0);
    ASSERT_LE(n, 65000);
    Decoder d(std::string_view(buf, n));
    // Skips the message header, which is protocol id, version and type, sequence number and method
    // name, to reach the arguments.
    d.byte(), d.byte(), d.varint(), d.bytes();
    // Argument 1 is the batch, and its field 2 is the span list.
    spans += d.structure()->at(1).st().at(2).l().size();
    ++packets;
  }
  ::close(listener);
  EXPECT_EQ(spans, 200u);
  EXPECT_GE(packets, 2);
}

TEST(UDPReporter, UnresolvableAgentFails) {
  UDPReporterOptions options;
  // Without a colon the address is rejected before any name lookup, so the test needs no network.
  options.host_port = "no-port";
  EXPECT_FALSE(NewUDPReporter(options).ok());
}

}  // namespace
}  // namespace lib::observability::tracing
