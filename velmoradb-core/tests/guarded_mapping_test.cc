#include "velmoradb/core/guarded_mapping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmoradb/core/io.h"

namespace velmora {
namespace {

using GuardedMappings = testing::TempDirTest;

constexpr std::size_t kPage = 4096;

// A file of `pages` pages, every byte `fill`.
std::string make_file(const std::filesystem::path& dir, const std::string& name, std::size_t pages, char fill) {
  const std::string path = (dir / name).string();
  const std::string bytes(pages * kPage, fill);
  EXPECT_TRUE(write_file_atomic(path, "test", {bytes}).is_ok());
  return path;
}

GuardedMapping map_file(const std::string& path) {
  Result<FileDescriptor> file = open_for_reading(path);
  EXPECT_TRUE(file.is_ok());
  Result<GuardedMapping> mapping = GuardedMapping::map(file.value());
  EXPECT_TRUE(mapping.is_ok());
  return std::move(mapping).value();
}

// A read the compiler cannot drop or move.
std::uint8_t read_byte(const std::uint8_t* at) { return *static_cast<const volatile std::uint8_t*>(at); }

TEST_F(GuardedMappings, ATruncatedFileReadsAsZerosAndIsMarked) {
  const std::string path = make_file(dir_, "shrinks", 3, 'a');
  const std::string other_path = make_file(dir_, "stays", 2, 'b');
  GuardedMapping mapping = map_file(path);
  GuardedMapping other = map_file(other_path);
  EXPECT_EQ(read_byte(mapping.bytes().data() + 2 * kPage), 'a');
  EXPECT_FALSE(mapping.changed());

  ASSERT_EQ(::truncate(path.c_str(), kPage), 0);
  // The first page still exists in the file, but the fault on the third replaces the whole
  // range: every byte of it reads as zero from then on.
  EXPECT_EQ(read_byte(mapping.bytes().data() + 2 * kPage + 5), 0);
  EXPECT_TRUE(mapping.changed());
  EXPECT_EQ(read_byte(mapping.bytes().data()), 0);
  EXPECT_FALSE(other.changed());
  EXPECT_EQ(read_byte(other.bytes().data() + kPage), 'b');

  // A mapping moved keeps its registration; a released one gives its slot back.
  GuardedMapping moved = std::move(mapping);
  EXPECT_TRUE(moved.changed());
  EXPECT_FALSE(mapping.changed());
  moved = GuardedMapping();
  GuardedMapping again = map_file(other_path);
  EXPECT_FALSE(again.changed());
}

TEST_F(GuardedMappings, AnEmptyFileMapsToAnEmptyRange) {
  const std::string path = make_file(dir_, "empty", 0, 'x');
  GuardedMapping mapping = map_file(path);
  EXPECT_TRUE(mapping.bytes().empty());
  EXPECT_FALSE(mapping.changed());
}

TEST_F(GuardedMappings, PastTheLastSlotTheFileIsCopied) {
  const std::string path = make_file(dir_, "many", 1, 'c');
  std::vector<GuardedMapping> held;
  for (std::size_t i = 0; i <= kMaxGuardedMappings; ++i) held.push_back(map_file(path));
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  // The last one holds its own copy, which no truncation reaches.
  EXPECT_EQ(read_byte(held.back().bytes().data() + 100), 'c');
  EXPECT_FALSE(held.back().changed());
  EXPECT_EQ(read_byte(held.front().bytes().data() + 100), 0);
  EXPECT_TRUE(held.front().changed());
}

// A plain mapping, outside the guard's registry.
const std::uint8_t* map_unguarded(const std::string& path, std::size_t size) {
  Result<FileDescriptor> file = open_for_reading(path);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.value().fd(), 0);
  return data == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(data);
}

TEST_F(GuardedMappings, AFaultOutsideTheGuardStillEndsTheProcess) {
  const std::string guarded_path = make_file(dir_, "guarded", 1, 'g');
  const std::string plain_path = make_file(dir_, "plain", 2, 'p');
  EXPECT_EXIT(
      {
        GuardedMapping guarded = map_file(guarded_path);
        const std::uint8_t* plain = map_unguarded(plain_path, 2 * kPage);
        if (plain == nullptr || ::truncate(plain_path.c_str(), 0) != 0) ::_exit(3);
        read_byte(plain + kPage);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

void exit_42(int, siginfo_t*, void*) { ::_exit(42); }

TEST_F(GuardedMappings, AFaultOutsideTheGuardReachesTheEarlierHandler) {
  const std::string guarded_path = make_file(dir_, "guarded", 1, 'g');
  const std::string plain_path = make_file(dir_, "plain", 2, 'p');
  EXPECT_EXIT(
      {
        struct sigaction earlier {};
        earlier.sa_sigaction = exit_42;
        earlier.sa_flags = SA_SIGINFO;
        sigemptyset(&earlier.sa_mask);
        ::sigaction(SIGBUS, &earlier, nullptr);
        // The guard goes in front of the handler found in place, and keeps it behind.
        GuardedMapping guarded = map_file(guarded_path);
        const std::uint8_t* plain = map_unguarded(plain_path, 2 * kPage);
        if (plain == nullptr || ::truncate(plain_path.c_str(), 0) != 0) ::_exit(3);
        read_byte(plain + kPage);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace velmora
