#include "velmoradb/core/header.h"

#include <isa-l/crc.h>

#include <algorithm>

namespace velmora {

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t seed) {
  // ISA-L's reflected gzip CRC gives exactly zlib's crc32 values, several times faster.
  return crc32_gzip_refl(seed, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
  return crc32(bytes.data(), bytes.size(), seed);
}

std::array<std::uint8_t, kHeaderSize> pack_header() {
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  put_u32_le(header.data() + 8, kHeaderVersion);
  put_u32_le(header.data() + 12, kHeaderWord);
  put_u32_le(header.data() + 16, 0);
  put_u32_le(header.data() + 20, crc32(header.data(), 20));
  return header;
}

bool has_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagicSize && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

}  // namespace velmora
