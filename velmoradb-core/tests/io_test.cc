/*
 * Exercises the file I/O layer in a fresh temporary directory per test. The atomic writer puts its
 * bytes at a sibling temporary name and renames that over the target, and the tests plant
 * leftovers, links, FIFOs and directories at that name to show what it replaces and what it
 * refuses. Readers are shown to refuse special files unless the caller allows devices, ends_at to
 * probe a file's real end, and make_directories to match std::filesystem. Expected errors are
 * built with io_error from an errno value, so only the message text is compared.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "test_support.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

using AtomicFileTest = testing::TempDirTest;
using testing::message_of;

// A missing file leaves the stream failed and reads as an empty string rather than an error.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream creates or truncates the file; binary mode keeps the bytes unchanged.
void plant(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives the message the I/O layer produces for this errno, so tests compare text without
// hard-coding it.
std::string os_error(int errno_value) { return io_error(errno_value).message; }

TEST_F(AtomicFileTest, ReplacesTheTargetInOneStep) {
  const fs::path target = dir_ / "f";
  plant(target, "old");
  // A leftover of an earlier failed write is truncated and reused.
  plant(dir_ / "f.tmp", "a longer leftover");
  // The pieces are written in order, so "ne" and "w" give "new"; that the shorter content replaces
  // "a longer leftover" shows the leftover was truncated, not overwritten in place.
  ASSERT_TRUE(write_file_atomic(target, "fallback", {"ne", "w"}).is_ok());
  EXPECT_EQ(contents(target), "new");
  EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
}

TEST_F(AtomicFileTest, WithoutCommitTheTargetIsUntouched) {
  const fs::path target = dir_ / "f";
  plant(target, "old");
  {
    // Leaving this scope destroys the AtomicFile without a commit: the bytes stay at the temporary
    // name and no rename happens.
    auto file = AtomicFile::create(target, "fallback");
    ASSERT_TRUE(file.is_ok());
    ASSERT_TRUE(file.value().write("new").is_ok());
  }
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(contents(dir_ / "f.tmp"), "new");
}

TEST_F(AtomicFileTest, MissingParentFails) {
  // The writer does not create parent directories; opening the temporary file fails with ENOENT.
  const Status status = write_file_atomic(dir_ / "missing" / "f", "fallback", {"x"});
  EXPECT_EQ(message_of(status), os_error(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AtomicFileTest, DirectoryTargetIsNotReplaced) {
  const fs::path target = dir_ / "d";
  fs::create_directory(target);
  plant(target / "inside", "kept");
  // Renaming a regular file over a directory fails with EISDIR, and the directory's contents
  // survive.
  const Status status = write_file_atomic(target, "fallback", {"x"});
  EXPECT_EQ(message_of(status), os_error(EISDIR));
  EXPECT_EQ(contents(target / "inside"), "kept");
}

TEST_F(AtomicFileTest, DirectoryAtTheTemporaryNameIsLeftAndReported) {
  fs::create_directory(dir_ / "f.tmp");
  plant(dir_ / "f.tmp" / "inside", "kept");
  // A directory at the temporary name is neither removed nor written into; the target is never
  // created.
  EXPECT_EQ(message_of(write_file_atomic(dir_ / "f", "fallback", {"x"})), os_error(EISDIR));
  EXPECT_EQ(contents(dir_ / "f.tmp" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(AtomicFileTest, PlantedSymbolicLinksAreNotFollowed) {
  plant(dir_ / "victim", "victim's bytes");
  fs::create_symlink(dir_ / "victim", dir_ / "f.tmp");
  // A dangling link would create the file it names if it were followed.
  fs::create_symlink(dir_ / "created-through-link", dir_ / "g.tmp");
  // Both writes succeed because the links at the temporary names are replaced rather than opened
  // through, so the victim keeps its bytes and nothing appears at the dangling link's target.
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "fallback", {"new"}).is_ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "g", "fallback", {"new"}).is_ok());
  EXPECT_EQ(contents(dir_ / "victim"), "victim's bytes");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
  EXPECT_EQ(contents(dir_ / "f"), "new");
  EXPECT_EQ(contents(dir_ / "g"), "new");
  // What is renamed into place is the newly written regular file, not the planted link.
  EXPECT_FALSE(fs::is_symlink(dir_ / "f"));
}

TEST_F(AtomicFileTest, PlantedHardLinkIsNotWrittenThrough) {
  plant(dir_ / "other", "other's bytes");
  // The hard link shares the other file's inode, so truncating and writing it in place would
  // change "other".
  fs::create_hard_link(dir_ / "other", dir_ / "f.tmp");
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "fallback", {"new"}).is_ok());
  EXPECT_EQ(contents(dir_ / "other"), "other's bytes");
  EXPECT_EQ(contents(dir_ / "f"), "new");
}

TEST_F(AtomicFileTest, PlantedFifoIsRemovedNotOpened) {
  // Opening a FIFO for writing would wait for a reader: the test would hang, not fail.
  ASSERT_EQ(::mkfifo((dir_ / "f.tmp").c_str(), 0666), 0);
  // The FIFO is removed and a regular file made in its place, so nothing blocks waiting for a
  // reader.
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "fallback", {"new"}).is_ok());
  EXPECT_EQ(contents(dir_ / "f"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
}

TEST_F(AtomicFileTest, ReadersRefuseSpecialFilesWithoutBlocking) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Both readers refuse the FIFO with the same message and return instead of waiting for a writer.
  EXPECT_EQ(message_of(read_whole_file(fifo)), "not a regular file: " + fifo.string());
  EXPECT_EQ(message_of(open_for_reading(fifo)), "not a regular file: " + fifo.string());
}

// One row of the device table: a path, absolute or relative to the test directory, the policy
// passed to open_for_reading, and whether it should open.
struct DeviceCase {
  const char* path;
  Devices devices;
  bool opens;
};

// Only an empty device (which reads as at its end at once) passes kOpenEmpty; a FIFO never opens.
const DeviceCase kDevices[] = {
    {"/dev/null", Devices::kRefuse, false},    {"/dev/null", Devices::kOpen, true},
    {"/dev/null", Devices::kOpenEmpty, true},  {"/dev/zero", Devices::kOpen, true},
    {"/dev/zero", Devices::kOpenEmpty, false}, {"pipe", Devices::kOpen, false},
    {"pipe", Devices::kOpenEmpty, false},
};

TEST_F(AtomicFileTest, DevicesOpenOnlyWhereTheCallerSays) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0666), 0);
  for (const DeviceCase& c : kDevices) {
    // Paths starting with '/' are system devices; "pipe" names the FIFO made inside the test
    // directory.
    const fs::path path = c.path[0] == '/' ? fs::path(c.path) : dir_ / c.path;
    Result<FileDescriptor> opened = open_for_reading(path, c.devices);
    // The policy is printed as its integer value so a failing row can be found.
    EXPECT_EQ(opened.is_ok(), c.opens) << c.path << " " << static_cast<int>(c.devices);
    if (!c.opens) {
      EXPECT_EQ(message_of(opened), "not a regular file: " + path.string());
    }
  }
}

// ends_at(file, size) holds only when the file has exactly size bytes: "abc" ends at 3 but not at
// 2 (bytes remain) or 4 (too few), and the /proc file fails at 0 because it holds bytes although
// its size reads 0.
TEST_F(AtomicFileTest, EndsAtTellsWhereAFileReallyEnds) {
  plant(dir_ / "three", "abc");
  plant(dir_ / "empty", "");
  Result<FileDescriptor> three = open_for_reading(dir_ / "three");
  Result<FileDescriptor> empty = open_for_reading(dir_ / "empty");
  // /proc files report a size of 0 and hold more.
  Result<FileDescriptor> status = open_for_reading("/proc/self/status");
  ASSERT_TRUE(three.is_ok() && empty.is_ok() && status.is_ok());
  struct EndCase {
    const FileDescriptor& file;
    std::uint64_t size;
    bool ends;
  };
  const EndCase cases[] = {{three.value(), 3, true},  {empty.value(), 0, true},  {three.value(), 2, false},
                           {three.value(), 4, false}, {three.value(), 0, false}, {status.value(), 0, false}};
  for (const EndCase& c : cases) {
    Result<bool> ends = ends_at(c.file, c.size);
    ASSERT_TRUE(ends.is_ok()) << message_of(ends);
    EXPECT_EQ(ends.value(), c.ends) << c.size;
  }
  // Reading to the end from offset 0 finds the /proc text that the size alone hides; it begins
  // with "Name:".
  Result<std::string> text = read_to_end(status.value(), 0);
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(text.value().rfind("Name:", 0), 0u);
}

// The system's own std::filesystem::create_directories is the reference: the same paths give
// the same directories and the same errors.
TEST_F(AtomicFileTest, MakeDirectoriesMatchesTheStandardLibrary) {
  // Covers a trailing slash, "." and ".." parts, a doubled slash, a regular file in the way, the
  // current directory and an empty path.
  const std::string cases[] = {"a/b/c", "a/b/c/", "d/./e", "f/g/..", "h//i", "file", "file/j", ".", ""};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    // The empty case passes an empty path to both sides instead of one under the test directory,
    // so both face the same empty path.
    const fs::path ours = name.empty() ? fs::path() : dir_ / "ours" / name;
    const fs::path theirs = name.empty() ? fs::path() : dir_ / "theirs" / name;
    // For "file" and "file/j" a regular file is planted under both roots first, so both sides are
    // asked to make directories where a file stands.
    if (name.rfind("file", 0) == 0) {
      fs::create_directories(dir_ / "ours");
      fs::create_directories(dir_ / "theirs");
      plant(dir_ / "ours" / "file", "x");
      plant(dir_ / "theirs" / "file", "x");
    }
    std::error_code expected;
    fs::create_directories(theirs, expected);
    const Status status = make_directories(ours);
    // An empty message means success; otherwise our message must be the one for the errno the
    // standard library reported.
    EXPECT_EQ(message_of(status), expected ? io_error(expected.value()).message : "");
    EXPECT_EQ(fs::is_directory(ours), fs::is_directory(theirs));
  }
}

TEST(TemporarySibling, NamesTheTemporaryFile) {
  // The final component gets ".tmp" appended in the same directory.
  EXPECT_EQ(temporary_sibling("/a/b/MANIFEST", "fallback"), fs::path("/a/b/MANIFEST.tmp"));
  // With a trailing slash there is no file name, so the fallback name is used.
  EXPECT_EQ(temporary_sibling("/a/b/", "fallback"), fs::path("/a/b/fallback.tmp"));
  // A name that is not valid UTF-8 also falls back.
  EXPECT_EQ(temporary_sibling("/a/b/\xFF", "fallback"), fs::path("/a/b/fallback.tmp"));
  // A name too long for the suffix keeps a head, cut between characters, and a hash of the
  // whole name: names that differ only past the head get different temporary files.
  std::string long_name = "x";
  // One byte plus 126 two-byte characters is 253 bytes, so adding ".tmp" would exceed NAME_MAX and
  // the name must be shortened.
  for (int i = 0; i < 126; ++i) long_name += "\xC3\xA9";  // é: the head's end falls inside one
  std::string other = long_name;
  // The two names differ only in their last two bytes, past any head that could be kept.
  other.replace(other.size() - 2, 2, "ab");
  const std::string shortened = temporary_sibling("/a/" + long_name, "fallback").filename().string();
  EXPECT_LE(shortened.size(), std::size_t{NAME_MAX});
  EXPECT_TRUE(is_valid_utf8(shortened)) << shortened;
  EXPECT_EQ(shortened.substr(shortened.size() - 4), ".tmp");
  // Since the heads match, only the hash of the whole name can make these two temporary names
  // differ.
  EXPECT_NE(temporary_sibling("/a/" + other, "fallback").filename().string(), shortened);
}

}  // namespace
}  // namespace velmora
