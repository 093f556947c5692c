/*
 * Tests the clock's byte format, its file handling and its rebuild from stores. The first test
 * damages encoded bytes in four ways. The second tells an absent clock apart from a dangling link,
 * a FIFO and an oversized file. The third builds a node store, appends at versions 3 and 4, and
 * deletes at 9. It then checks that a clock is rebuilt only once a write lock file appears.
 */
#include "velmoradb/db/clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store_fixture.h"
#include "test_support.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/storage.h"
#include "velmoradb/core/store_rewrite.h"

namespace velmora::db {
namespace {

using ClockTest = testing::TempDirTest;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ClockTest, EncodesAndDecodesAndRefusesAnyDamage) {
  const std::string bytes = encode_clock(ClockState{5, 3});
  ASSERT_EQ(bytes.size(), kClockFileSize);
  EXPECT_EQ(decode_clock(bytes, "c").value(), (ClockState{5, 3}));
  std::string flipped = bytes;
  // Flips one bit inside the lsn field, bytes 8 to 15, which the CRC must catch.
  flipped[9] ^= 1;
  // A truncated file, a bit flip, garbage of the right size and one extra byte must each fail with
  // the same message.
  for (const std::string& damaged : {bytes.substr(0, 27), flipped, std::string(28, 'x'), bytes + "x"}) {
    EXPECT_EQ(testing::message_of(decode_clock(damaged, "c")), "bundle clock file is corrupt: c");
  }
}

TEST_F(ClockTest, ReadsWhatWasWrittenAndTellsDamageFromAbsence) {
  EXPECT_FALSE(read_clock(dir_).value().has_value());
  ASSERT_TRUE(write_clock(dir_, ClockState{7, 2}).is_ok());
  EXPECT_EQ(read_clock(dir_).value(), (ClockState{7, 2}));

  const fs::path clock = dir_ / "_clock";
  fs::remove(clock);
  fs::create_symlink(dir_ / "nowhere", clock);
  EXPECT_EQ(testing::message_of(read_clock(dir_)), "bundle clock file is a link to nothing: " + clock.string());
  fs::remove(clock);
  ASSERT_EQ(::mkfifo(clock.c_str(), 0600), 0);
  // The FIFO is refused when it is opened, before any bytes are decoded, so the message is the I/O
  // layer's and not the clock's.
  EXPECT_EQ(testing::message_of(read_clock(dir_)), "not a regular file: " + clock.string());
  fs::remove(clock);
  // Only 29 bytes are read from this 1000-byte file, which is still too many for a clock.
  write_bytes(clock, std::string(1000, 'x'));
  EXPECT_EQ(testing::message_of(read_clock(dir_)), "bundle clock file is corrupt: " + clock.string());
}

TEST_F(ClockTest, ALostClockIsRebuiltFromTheStoresOnlyOnceTheBundleWasWrittenUnderItsLock) {
  const Bundle bundle = create_bundle((dir_ / "db").string(), false).value();
  NodeStore store = open_node_store(bundle, "http://example.org/Thing", "Thing", true).value();
  const auto append = [&store](std::uint64_t lsn) {
    const auto batch = testing::batch_of({{"v", testing::i64_array({1, 2})}});
    ASSERT_TRUE(append_node_batch_ipc_stream(store, testing::ipc_stream_of(batch), lsn).is_ok());
  };
  append(3);
  append(4);
  // Appended directly, never under the lock: read as stored.
  EXPECT_FALSE(current_clock(bundle.root).value().has_value());
  EXPECT_FALSE(read_snapshot(bundle.root, std::nullopt).value().has_value());
  // An asked snapshot comes back as given, even when there is no clock.
  EXPECT_EQ(read_snapshot(bundle.root, 2).value(), 2u);

  // A delete at 9 sets the highest number the stores hold.
  const std::vector<std::uint64_t> ids{0};
  const std::string rewritten = "chunks/00000000.d9.col";
  const std::string listed = store.manifest.chunks[0].path;
  ASSERT_EQ(write_deleted_chunk(store, 0, listed, rewritten, ids, 9).value(), 1u);
  // The rewritten chunk is not in the manifest yet, so its delete at 9 is not seen and the ceiling
  // stays at the last append, 4.
  EXPECT_EQ(stored_lsn_ceiling(bundle.root).value(), 4u);  // not listed yet
  ASSERT_TRUE(swap_store_chunks(store, {{listed, rewritten}}).is_ok());
  EXPECT_EQ(stored_lsn_ceiling(bundle.root).value(), 9u);

  write_bytes(bundle.root / "_write.lock", "");
  // With the lock present the clock is rebuilt as lsn 9, the stores' ceiling, with 0 commits.
  EXPECT_EQ(current_clock(bundle.root).value(), (ClockState{9, 0}));
  EXPECT_EQ(read_snapshot(bundle.root, std::nullopt).value(), 9u);
  ASSERT_TRUE(write_clock(bundle.root, ClockState{12, 5}).is_ok());
  // Once a clock file exists, its number wins over the rebuild.
  EXPECT_EQ(read_snapshot(bundle.root, std::nullopt).value(), 12u);
}

}  // namespace
}  // namespace velmora::db
