// 12-byte object ids that name requests and background contexts without an
// id of their own: 4 bytes of Unix seconds, 5 process-unique random bytes and
// a 3-byte counter, written as 24 lower-case hexadecimal digits.
// Thread-safe: the counter is atomic; the process-unique bytes are drawn once
// at process initialisation and read-only afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace lib::observability::logging {

struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  // 24 lower-case hexadecimal digits, byte 0 first.
  std::string Hex() const;
  bool operator==(const ObjectID&) const = default;
};

ObjectID NewObjectID();
ObjectID NewObjectIDFromTimestamp(std::chrono::system_clock::time_point t);

}  // namespace lib::observability::logging
