// The TL wire's framing, shared by the readers and the writers: the vector
// id, the two forms of a byte string's length prefix, and little-endian
// words.
#pragma once

#include <cstdint>

namespace velto {

// The constructor id that frames every boxed vector.
inline constexpr uint32_t kVectorId = 0x1cb5c415;

// The TL language's Bool is boxed: the id of one of its two constructors,
// boolTrue#997275b5 and boolFalse#bc799737.
inline constexpr uint32_t kBoolTrueId = 0x997275b5;
inline constexpr uint32_t kBoolFalseId = 0xbc799737;

// A byte string of up to kShortString bytes has a one-byte length prefix;
// a longer one has kLongPrefix and then the length in 24 bits, so no byte
// string can be longer than kMaxByteString.
inline constexpr uint32_t kShortString = 253;
inline constexpr uint8_t kLongPrefix = 254;
inline constexpr uint32_t kMaxByteString = 0xFFFFFF;

inline uint32_t load_u32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t load_u64(const uint8_t* p) noexcept {
  return uint64_t{load_u32(p)} | uint64_t{load_u32(p + 4)} << 32;
}

inline void store_u32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace velto
