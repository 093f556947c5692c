#include "velmoradb/core/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora {
namespace {

// Large files go to the kernel in moderate pieces: one huge write() into the page cache was
// measured several times slower here than the same bytes in 256 KiB writes.
constexpr std::size_t kWritePiece = std::size_t{256} << 10;

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

Status write_fully(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, std::min(left, kWritePiece));
    if (written < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (written == 0) return io_error_text("failed to write whole buffer");
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return Status::ok();
}


Result<int> open_file(const fs::path& path, int flags, unsigned mode) {
  if (has_nul(path)) return io_error_text("file name contained an unexpected NUL byte");
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return io_error(errno);
  return fd;
}

Result<std::string> read_whole_file(const fs::path& path) {
  VLM_ASSIGN(const int fd, open_file(path, O_RDONLY));
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return io_error(errno);
  // The size is a first guess only: read to the end, growing as needed.
  std::string bytes(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{1} << 16, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

namespace {

// The length of the valid UTF-8 sequence starting at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  const auto second = static_cast<unsigned char>(bytes[i + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length > 0) {
      text.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    text += "\xEF\xBF\xBD";
    // One replacement covers a lead byte and the continuation bytes it had gathered.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    std::size_t taken = 1;
    while (taken < expected && i + taken < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    i += lead > 0xF4 ? 1 : taken;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

Result<std::string> read_text_file(const fs::path& path) {
  VLM_ASSIGN(std::string text, read_whole_file(path));
  if (!is_valid_utf8(text)) return io_error_text("stream did not contain valid UTF-8");
  return text;
}

Status make_directories(const fs::path& path) {
  if (has_nul(path)) return io_error_text("file name contained an unexpected NUL byte");
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return io_error(error.value());
  return Status::ok();
}

Status make_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Status::ok();
  return make_directories(parent);
}

fs::path temporary_sibling(const fs::path& path, std::string_view fallback_name) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = std::string(fallback_name);
  return path.parent_path() / (name + ".tmp");
}

Status write_file_atomic(const fs::path& path, std::string_view fallback_name,
                         std::initializer_list<std::string_view> pieces) {
  const fs::path temporary = temporary_sibling(path, fallback_name);
  VLM_ASSIGN(const int fd, open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  FileDescriptor file(fd);
  for (std::string_view piece : pieces) VLM_TRY(write_fully(file.get(), piece.data(), piece.size()));
  VLM_TRY(file.close());
  return rename_file(temporary, path);
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error(errno);
  return Status::ok();
}

bool is_dir(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_file(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool path_exists(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace velmora
