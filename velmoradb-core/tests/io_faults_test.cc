// The I/O fault injector itself: what it counts, that the armed call fails as the system would
// and alone, and that the atomic writer and directory creation leave a state the next call
// completes for every call it can fail at.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmoradb/core/io.h"

namespace velmora {
namespace {

#ifdef VELMORA_IO_FAULTS

using IoFaultTest = testing::TempDirTest;
using testing::message_of;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Leaves nothing armed for the next test, however this one ends.
class Disarm {
 public:
  ~Disarm() { io_faults::arm(0, 0); }
};

TEST_F(IoFaultTest, CountsTheWriteSideCallsOfAnAtomicWriteAndNoReads) {
  Disarm disarm;
  const fs::path target = dir_ / "f";
  io_faults::arm(0, 0);
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"ab", "cd"}).is_ok());
  // open (creating), two writes, fdatasync, close, rename: a new temporary file has nothing to
  // truncate.
  EXPECT_EQ(io_faults::calls(), 6u);
  // Bytes an interrupted writer left at the temporary name are truncated first.
  {
    std::ofstream leftover(dir_ / "f.tmp", std::ios::binary);
    leftover << "an interrupted write";
  }
  io_faults::arm(0, 0);
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"ab"}).is_ok());
  EXPECT_EQ(io_faults::calls(), 6u);  // open, ftruncate, write, fdatasync, close, rename
  EXPECT_EQ(contents(target), "ab");
  io_faults::arm(0, 0);
  ASSERT_TRUE(read_whole_file(target).is_ok());
  auto mapped = open_for_reading(target);
  ASSERT_TRUE(mapped.is_ok());
  ASSERT_TRUE(FileMapping::map(mapped.value()).is_ok());
  ASSERT_TRUE(DirectoryLock::acquire(dir_).is_ok());
  EXPECT_EQ(io_faults::calls(), 0u);
}

TEST_F(IoFaultTest, EveryCallOfAnAtomicWriteFailsAloneAndLeavesTheTargetWhole) {
  Disarm disarm;
  const fs::path target = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"old"}).is_ok());
  io_faults::arm(0, 0);
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"ne", "w"}).is_ok());
  const std::uint64_t total = io_faults::calls();
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"old"}).is_ok());
  for (int error : {ENOSPC, EIO, EACCES}) {
    for (std::uint64_t call = 1; call <= total; ++call) {
      SCOPED_TRACE("call " + std::to_string(call) + ", errno " + std::to_string(error));
      io_faults::arm(call, error);
      EXPECT_EQ(message_of(write_file_atomic(target, "fallback", {"ne", "w"})), io_error(error).message);
      EXPECT_EQ(io_faults::calls(), call);  // the failed call was counted, nothing after it was made
      EXPECT_EQ(contents(target), "old");
      // The fault fired once: the next write runs whole, over whatever the failed one left.
      ASSERT_TRUE(write_file_atomic(target, "fallback", {"ne", "w"}).is_ok());
      EXPECT_EQ(contents(target), "new");
      EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
      ASSERT_TRUE(write_file_atomic(target, "fallback", {"old"}).is_ok());
    }
  }
}

TEST_F(IoFaultTest, AnAtomicWriteFlushesItsBytesBeforeItsNameAndItsDirectoryAfter) {
  Disarm disarm;
  const fs::path target = dir_ / "f";
  io_faults::record_syncs(true);
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"x"}).is_ok());
  const std::vector<std::string> events = io_faults::taken_syncs();
  io_faults::record_syncs(false);
  const std::string temporary = (dir_ / "f.tmp").string();
  EXPECT_EQ(events, (std::vector<std::string>{"datasync " + temporary, "rename " + temporary + " " + target.string(),
                                              "dirsync " + dir_.string()}));
}

TEST_F(IoFaultTest, ACallPastTheLastOneNeverFires) {
  Disarm disarm;
  io_faults::arm(100, EIO);
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "fallback", {"x"}).is_ok());
  EXPECT_EQ(io_faults::calls(), 5u);
  EXPECT_EQ(contents(dir_ / "f"), "x");
  // Arming again drops the fault that never fired.
  io_faults::arm(0, 0);
  ASSERT_TRUE(write_file_atomic(dir_ / "g", "fallback", {"y"}).is_ok());
  EXPECT_EQ(contents(dir_ / "g"), "y");
}

TEST_F(IoFaultTest, DirectoriesMadeBeforeAFailedMkdirStayAndTheNextCallCompletesThem) {
  Disarm disarm;
  const fs::path deepest = dir_ / "a" / "b" / "c";
  io_faults::arm(0, 0);
  ASSERT_TRUE(make_directories(deepest).is_ok());
  EXPECT_EQ(io_faults::calls(), 3u);
  io_faults::arm(0, 0);
  ASSERT_TRUE(make_directories(deepest).is_ok());  // all there: nothing is made
  EXPECT_EQ(io_faults::calls(), 0u);
  fs::remove_all(dir_ / "a");

  io_faults::arm(2, EACCES);
  EXPECT_EQ(message_of(make_directories(deepest)), io_error(EACCES).message);
  EXPECT_TRUE(fs::is_directory(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b"));
  ASSERT_TRUE(make_directories(deepest).is_ok());
  EXPECT_TRUE(fs::is_directory(deepest));
}

#else

TEST(IoFaultTest, NotBuilt) { GTEST_SKIP() << "configure with -DVELMORA_IO_FAULTS=ON to test the fault injector"; }

#endif

}  // namespace
}  // namespace velmora
