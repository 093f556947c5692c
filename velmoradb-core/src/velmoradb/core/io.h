// File-system primitives shared by every area. Every failure is VLM-9000 with the platform's
// own text ("No such file or directory (os error 2)"), never with the path added, except where
// a comment says otherwise.
//
//   FileDescriptor      an owned descriptor: movable, closed once, close() safe to repeat
//   open_file           open(2) with O_CLOEXEC; a path holding a NUL byte is refused
//   open_for_reading    never blocks, and refuses special files (FIFO, socket, device)
//   FileMapping         a read-only mapping of a whole file
//   DirectoryLock       an exclusive advisory lock (flock) on a directory
//   remove_file         unlink(2), a file already gone being fine
//   AtomicFile          writes "<name>.tmp" and renames it over the target in one step
//   write_file_atomic   AtomicFile for a few pieces held in memory
//   io_faults           (test builds only) fails the Nth write-side system call from now
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora {

namespace fs = std::filesystem;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }
  // Closes now, reporting what close(2) reports; a second call does nothing. Only written files
  // are closed this way (a failed close may be a write that never reached the disk), so the
  // fault injector counts it as a write-side call.
  Status close();
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

Result<FileDescriptor> open_file(const fs::path& path, int flags, unsigned mode = 0);

// What open_for_reading does with a device. A device reports a length of 0 whatever it holds.
enum class Devices {
  kRefuse,
  kOpen,       // for a reader that takes the reported length: it sees an empty file
  kOpenEmpty,  // only one already at its end, such as /dev/null; /dev/zero would never end
};

// Opens an existing file read-only without waiting on it: a FIFO, socket or device (unless
// `devices` lets it open) is refused with "not a regular file: {path}" instead of blocking the
// call or being read. A directory opens, and fails as the system reports it once read or mapped.
Result<FileDescriptor> open_for_reading(const fs::path& path, Devices devices = Devices::kRefuse);

Result<std::uint64_t> file_size(const FileDescriptor& file);

// Reads exactly `size` bytes at `offset`; a file that ends first fails ("failed to fill whole buffer").
Status read_fully_at(const FileDescriptor& file, std::uint64_t offset, void* out, std::size_t size);

// Writes all of `size` bytes, in moderate pieces, continuing short and interrupted writes; a
// write that takes nothing fails with "failed to write whole buffer".
Status write_fully(int fd, const void* bytes, std::size_t size);

// True when the file holds exactly `size` bytes, told by one read across its last byte. Files of
// /proc and /sys report a size (0, or a page) that is not where they end.
Result<bool> ends_at(const FileDescriptor& file, std::uint64_t size);

// The rest of an open file from its current position, read until the read reports the end.
Result<std::string> read_to_end(const FileDescriptor& file, std::uint64_t size_hint);

// At most `max_bytes` from the current position: fewer only when the file ends first.
Result<std::string> read_at_most(const FileDescriptor& file, std::size_t max_bytes);

// The whole file, read into memory.
Result<std::string> read_whole_file(const fs::path& path);

// Reads `path` as UTF-8 text; bytes that are not UTF-8 fail with VLM-9000.
Result<std::string> read_text_file(const fs::path& path);

// A read-only mapping of a whole file, released on destruction. An empty file maps to an
// empty range.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  ~FileMapping();

  // Failures (sizing or mapping) are VLM-9000 with the system's text.
  static Result<FileMapping> map(const FileDescriptor& file);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void reset() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An exclusive flock on a directory, held until destruction. Writers of one store or bundle
// take it; it coordinates threads and processes alike (each holder opens the directory anew).
class DirectoryLock {
 public:
  static Result<DirectoryLock> acquire(const fs::path& dir);

 private:
  FileDescriptor directory_;
};

// Creates `path` and any missing ancestors (0777 before the umask); existing ones are fine.
Status make_directories(const fs::path& path);

// Creates the parent directories of `path`, when it names any.
Status make_parent_directories(const fs::path& path);

// Removes the file (or link) at `path`; one that is already gone is fine.
Status remove_file(const fs::path& path);

// The sibling temporary file used to replace `path`: its file name followed by ".tmp", or
// `fallback_name` followed by ".tmp" when the file name is absent or not UTF-8. A name too long
// for ".tmp" to fit keeps its head and gains a hash of the whole name instead.
fs::path temporary_sibling(const fs::path& path, std::string_view fallback_name);

// One file that replaces its target in one step. The temporary sibling is the engine's own:
// whatever was planted at its name (a symbolic link, a FIFO, a hard link to another file) is
// removed rather than written through, and the file is created without following links and
// locked, so that two writers of one target never write or rename each other's half-written
// file. A leftover from an earlier failed write is truncated and reused. Without commit() the
// temporary file stays where it is and the target is untouched.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const fs::path& path, std::string_view fallback_name);

  int fd() const { return file_.fd(); }
  Status write(const void* bytes, std::size_t size) { return write_fully(file_.fd(), bytes, size); }
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Flushes the file's bytes to the device, closes it and renames it over the target while
  // its lock is still held, then flushes the directory: once it returns, the new file survives
  // a crash or a power loss. A failure before the rename leaves the target as it was; a
  // failure to flush the directory after it is reported, with the new file in place.
  Status commit();

 private:
  fs::path target_;
  fs::path temporary_;
  FileDescriptor file_;
  FileDescriptor lock_;  // the same open file: keeps the lock from the close to the rename
};

// Writes `pieces` in order through an AtomicFile.
Status write_file_atomic(const fs::path& path, std::string_view fallback_name,
                         std::initializer_list<std::string_view> pieces);

// Flushes a directory's entries (names created, renamed or removed in it) to the device.
Status sync_directory(const fs::path& directory);

// Path kinds, following symbolic links; a path holding a NUL byte is none of them.
bool is_dir(const fs::path& path);
bool is_file(const fs::path& path);
// True when the metadata of `path` can be read (following links).
bool path_exists(const fs::path& path);
// True when `path` itself is a symbolic link, whether or not it leads anywhere.
bool is_link(const fs::path& path);

// The platform's display form of a path.
inline std::string display(const fs::path& path) { return path.string(); }

#ifdef VELMORA_IO_FAULTS
// Fault injection for tests, built only with the CMake option VELMORA_IO_FAULTS (the development
// build and the test builds; never a released wheel). Every write-side system call the engine
// makes goes through this file: an open that writes or creates, write, close of a written file,
// fdatasync, rename, ftruncate, mkdir and unlink. They are numbered from the last arm(); the armed one is
// not made and fails as the system would have failed it, with the armed errno. Reads, stats,
// locks and mappings are never counted. One fault per arm: the calls after it run normally.
// Its state lives in a shared library of its own (io_faults.cc), so that both extension
// modules, each holding a copy of the core, count and fail the same calls.
namespace io_faults {

// Fails the `call_index`-th write-side call from now (1 is the next one) with `error`; 0 only
// restarts the count. Either way a fault armed before is dropped.
void arm(std::uint64_t call_index, int error);

// The write-side calls made or failed since the last arm().
std::uint64_t calls();

// Numbers one write-side call; true, with errno set to the armed error, when it is the armed one.
bool strikes();

// While recording, the path of every file the engine opens, in order; how many calls a piece of
// work makes to find its files is then a test's to check. record_opens(true) starts a new list,
// taken_opens() hands the list over and leaves it empty.
void record_opens(bool on);
void note_open(const char* path);
std::vector<std::string> taken_opens();

// While recording, what makes a write durable, in order: "datasync {file}" (a file's bytes
// flushed), "rename {from} {to}", "dirsync {directory}" (a directory's entries flushed); a test
// checks that every rename is preceded by its file's flush and followed by its directory's.
void record_syncs(bool on);
void note_sync(std::string_view what, const char* path);
std::vector<std::string> taken_syncs();

}  // namespace io_faults
#endif

}  // namespace velmora
