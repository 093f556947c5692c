/*
 * Checks the CRC-32 helper against the standard check value and against feeding its input in
 * pieces, and pins the packed header's layout: an 8-byte magic followed by three little-endian
 * 32-bit words and a checksum of the first 20 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmoradb/core/header.h"

namespace velmora {
namespace {

TEST(Crc32, MatchesZlibCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  // Feeding in two pieces continues the same checksum.
  const std::uint32_t first = crc32(check.data(), 4);
  // The checksum of the first four bytes, passed as the third argument, is resumed, so 4 bytes and
  // then 5 give the same value as all 9 at once.
  EXPECT_EQ(crc32(check.data() + 4, check.size() - 4, first), 0xCBF43926u);
}

TEST(PackHeader, LayoutAndChecksum) {
  const auto header = pack_header();
  EXPECT_EQ(header, pack_header());
  const std::uint8_t magic[8] = {'V', 'L', 'M', 'R', 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(std::begin(magic), std::end(magic), header.begin()));
  EXPECT_EQ(get_u32_le(header.data() + 8), 1u);
  EXPECT_EQ(get_u32_le(header.data() + 12), 16384u);
  EXPECT_EQ(get_u32_le(header.data() + 16), 0u);
  // The stored checksum covers bytes 0 to 19, everything before it, so it can be recomputed from
  // the header alone.
  EXPECT_EQ(get_u32_le(header.data() + 20), crc32(header.data(), 20));
  EXPECT_TRUE(has_magic(header));
  auto changed = header;
  changed[7] = 2;
  EXPECT_FALSE(has_magic(changed));
  changed = header;
  changed[8] = 2;  // the version word is not part of the magic
  EXPECT_TRUE(has_magic(changed));
}

}  // namespace
}  // namespace velmora
