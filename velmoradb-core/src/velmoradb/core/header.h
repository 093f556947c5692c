// The 24-byte header that starts every binary file of the engine, and the one checksum
// (CRC-32 of IEEE 802.3, zlib's variant) used by headers, segment footers and adjacency files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmora {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::array<std::uint8_t, kMagicSize> kMagic = {'V', 'L', 'M', 'R', 0, 0, 0, 1};
inline constexpr std::uint32_t kHeaderVersion = 1;
inline constexpr std::uint32_t kHeaderWord = 16384;

// CRC-32 of `bytes`, continuing from `seed` (0 starts a fresh checksum, as zlib's crc32).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0);
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t seed = 0);

std::array<std::uint8_t, kHeaderSize> pack_header();

// The engine's index files: the header above, a body, and the CRC-32 of the body as their last
// four bytes. `seal_with_checksum` appends that checksum to header and body; `sealed_file_fault`
// names what is wrong with such a file ("file too small" below `min_size` bytes in all, "bad
// header", "checksum mismatch"), or gives nullptr for a sound one.
inline constexpr std::size_t kSealChecksumSize = 4;
void seal_with_checksum(std::string& bytes);
const char* sealed_file_fault(std::span<const std::uint8_t> bytes, std::size_t min_size);

// True when `bytes` starts with the eight magic bytes; the rest of the header is never checked.
bool has_magic(std::span<const std::uint8_t> bytes);

inline void put_u32_le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_u64_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get_u32_le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}
inline std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace velmora
