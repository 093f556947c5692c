// File-system primitives shared by every area. Every failure is VLM-9000 with the platform's
// own text ("No such file or directory (os error 2)"), never with the path added.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "velmoradb/core/error.h"

namespace velmora {

namespace fs = std::filesystem;

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure close itself may have.
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return io_error(errno);
    return Status::ok();
  }

 private:
  int fd_;
};

// Opens `path` with open(2) flags; a path holding a NUL byte is refused rather than cut short
// at it by the system call.
Result<int> open_file(const fs::path& path, int flags, unsigned mode = 0);

// The whole file, read into memory.
Result<std::string> read_whole_file(const fs::path& path);

// Reads `path` as UTF-8 text; bytes that are not UTF-8 fail with VLM-9000.
Result<std::string> read_text_file(const fs::path& path);

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Creates `path` and any missing ancestors (0777 before the umask); existing ones are fine.
Status make_directories(const fs::path& path);

// Creates the parent directories of `path`, when it names any.
Status make_parent_directories(const fs::path& path);

// The sibling temporary file used to replace `path`: its file name followed by ".tmp", or
// `fallback_name` followed by ".tmp" when the file name is absent or not UTF-8.
fs::path temporary_sibling(const fs::path& path, std::string_view fallback_name);

// Writes `pieces` in order to `path`'s temporary sibling (created or truncated, 0666 before
// the umask) and renames it over `path`. A failure after the temporary file was opened leaves
// it behind and the destination untouched.
Status write_file_atomic(const fs::path& path, std::string_view fallback_name,
                         std::initializer_list<std::string_view> pieces);

// Writes all of `bytes` to `fd`, in moderate pieces, continuing short and interrupted writes;
// a write that takes nothing fails with "failed to write whole buffer".
Status write_fully(int fd, const void* bytes, std::size_t size);

// Renames `from` over `to`, replacing it in one step.
Status rename_file(const fs::path& from, const fs::path& to);

// Path kinds, following symbolic links; a path holding a NUL byte is none of them.
bool is_dir(const fs::path& path);
bool is_file(const fs::path& path);
// True when the metadata of `path` can be read (following links).
bool path_exists(const fs::path& path);

// The platform's display form of a path.
inline std::string display(const fs::path& path) { return path.string(); }

}  // namespace velmora
