/*
 * Builds and checks the engine's sealed files: pack_header produces the fixed 24-byte header, and
 * crc32 hashes with ISA-L. A writer puts the header and the body into one string, then calls
 * seal_with_checksum. A reader passes the whole file to sealed_file_fault.
 */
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

void seal_with_checksum(std::string& bytes) {
  std::uint8_t checksum[kSealChecksumSize];
  // The string must already hold at least the header. The checksum covers only the body after it.
  put_u32_le(checksum, crc32(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize));
  bytes.append(reinterpret_cast<const char*>(checksum), sizeof checksum);
}

const char* sealed_file_fault(std::span<const std::uint8_t> bytes, std::size_t min_size) {
  // Taking the max keeps header and checksum in range even for a min_size of 0, so body_end -
  // kHeaderSize cannot wrap.
  if (bytes.size() < std::max(min_size, kHeaderSize + kSealChecksumSize)) return "file too small";
  const auto header = pack_header();
  // Comparing against a freshly packed header rejects any other version or word, not just another
  // magic.
  if (!std::equal(header.begin(), header.end(), bytes.begin())) return "bad header";
  const std::size_t body_end = bytes.size() - kSealChecksumSize;
  if (crc32(bytes.data() + kHeaderSize, body_end - kHeaderSize) != get_u32_le(bytes.data() + body_end)) {
    return "checksum mismatch";
  }
  return nullptr;
}

std::array<std::uint8_t, kHeaderSize> pack_header() {
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  put_u32_le(header.data() + 8, kHeaderVersion);
  put_u32_le(header.data() + 12, kHeaderWord);
  put_u32_le(header.data() + 16, 0);
  // The header's own CRC covers bytes 0 to 19 (magic, version, word, zero) and fills the last
  // four.
  put_u32_le(header.data() + 20, crc32(header.data(), 20));
  return header;
}

bool has_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagicSize && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

}  // namespace velmora
