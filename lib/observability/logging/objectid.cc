/*
 * Builds ids from a time and one process-wide state, which is filled from getrandom on first use
 * and then shared by all callers. From then on an id changes nothing but the atomic counter. If
 * the random read fails, the process aborts, so no id is made from unseeded state.
 */
#include "lib/observability/logging/objectid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lib::observability::logging {

namespace {

void readRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "cannot initialize object ids from the OS random source (getrandom): %s\n",
                   std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked for; the loop then requests the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

struct IDState {
  IDState() {
    uint32_t start = 0;
    readRandom(&start, sizeof start);
    counter.store(start, std::memory_order_relaxed);
    readRandom(process_unique.data(), process_unique.size());
  }

  std::array<uint8_t, 5> process_unique{};  // read-only after construction
  std::atomic<uint32_t> counter{0};
};

IDState& state() {
  // A function-local static is built on first call, so a static initialiser elsewhere that needs
  // an id before kStateDrawn is set still finds it filled.
  static IDState s;
  return s;
}

// Draws the state at process initialisation rather than at the first id.
[[maybe_unused]] const bool kStateDrawn = (state(), true);

}  // namespace

std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

ObjectID NewObjectID() { return NewObjectIDFromTimestamp(std::chrono::system_clock::now()); }

ObjectID NewObjectIDFromTimestamp(std::chrono::system_clock::time_point t) {
  IDState& s = state();
  ObjectID id;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Keeps the seconds modulo 2^32, so 0x100000002 becomes 2.
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(secs));
  id.bytes[0] = static_cast<uint8_t>(low >> 24);
  id.bytes[1] = static_cast<uint8_t>(low >> 16);
  id.bytes[2] = static_cast<uint8_t>(low >> 8);
  id.bytes[3] = static_cast<uint8_t>(low);
  std::memcpy(&id.bytes[4], s.process_unique.data(), s.process_unique.size());
  // fetch_add returns the old value, hence the + 1. The low 24 bits are stored, so 0 follows
  // 0xffffff.
  const uint32_t c = s.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  id.bytes[9] = static_cast<uint8_t>(c >> 16);
  id.bytes[10] = static_cast<uint8_t>(c >> 8);
  id.bytes[11] = static_cast<uint8_t>(c);
  return id;
}

}  // namespace lib::observability::logging
