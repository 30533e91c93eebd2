// A server for load runs (bench/server_load.sh): the HTTPS server core with
// two handlers. "/small" answers 200 bytes of JSON; "/large" streams
// synthetic JSON records through the response writer until `--large-bytes`
// bytes are written. `--dump` writes the same large body to standard output
// instead, so a static-file baseline can serve identical bytes.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_server.h"
#include "lib/http/server/server.h"

namespace {

// 200 bytes with the trailing newline.
const std::string kSmall =
    R"({"_key":"k0000001","_user":"bench","_version":7,"name":"small answer","tags":["a","b","c"],)"
    R"("counts":{"read":12345,"write":678},"note":"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"})"
    "\n";

// The large body: a JSON array of records that differ in their numbers,
// made cheaply so the run measures the server, not the generator. Each call
// gives about 16 KiB, empty at the end; the array closes once total bytes
// (rounded up to a record) were given.
class LargeBody {
 public:
  explicit LargeBody(size_t total) : total_(total) {}
  const std::string& Next() {
    piece_.clear();
    if (done_) return piece_;
    while (piece_.size() < 16384 && written_ + piece_.size() < total_) {
      piece_ += seq_ == 0 ? "[" : ",";
      piece_ += R"({"_key":"k)";
      appendNumber(seq_);
      piece_ += R"(","_user":"bench","_version":)";
      appendNumber(seq_ % 97);
      piece_ += R"(,"doc":{"name":"record","value":)";
      appendNumber(seq_ * 31);
      piece_ += R"(,"flag":true,"text":"lorem ipsum dolor sit amet"}})";
      ++seq_;
    }
    if (written_ + piece_.size() >= total_) {
      piece_ += "]\n";
      done_ = true;
    }
    written_ += piece_.size();
    return piece_;
  }

 private:
  void appendNumber(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    piece_.append(buf, end);
  }

  size_t total_;
  size_t written_ = 0;
  uint64_t seq_ = 0;
  bool done_ = false;
  std::string piece_;
};

}  // namespace

int main(int argc, char** argv) {
  lib::http::server::Settings s;
  size_t large = 1ull << 30;
  bool dump = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (bench::ServerOption(a, next, s)) continue;
    if (a == "--large-bytes") large = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--dump") dump = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (kSmall.size() != 200) return 3;
  if (dump) {
    LargeBody body(large);
    for (;;) {
      const std::string& p = body.Next();
      if (p.empty()) return 0;
      std::fwrite(p.data(), 1, p.size(), stdout);
    }
  }

  const sigset_t set = bench::BlockStopSignals();
  lib::http::server::Server server(s, [large](lib::http::ResponseWriter& w, lib::http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.Path() == "/large") {
      LargeBody body(large);
      for (;;) {
        const std::string& p = body.Next();
        if (p.empty() || w.Write(p)) return;
      }
    }
    (void)w.Write(kSmall);
  });
  return bench::ServeUntilSignal(server, set);
}
