#include "velmoradb/core/io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

// The engine's write-side system calls. In a test build each is one numbered call of the fault
// injector, and the armed one fails without being made; otherwise they are the calls themselves.
#ifdef VELMORA_IO_FAULTS
bool fault_strikes() { return io_faults::strikes(); }
#else
constexpr bool fault_strikes() { return false; }
#endif

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int sys_open(const char* path, int flags, mode_t mode) {
#ifdef VELMORA_IO_FAULTS
  io_faults::note_open(path);
#endif
  if (opens_for_writing(flags) && fault_strikes()) return -1;
  return ::open(path, flags, mode);
}

ssize_t sys_write(int fd, const void* bytes, std::size_t size) {
  if (fault_strikes()) return -1;
  return ::write(fd, bytes, size);
}

// A close that fails has still released the descriptor (Linux always does): so does a failed one here.
int sys_close(int fd) {
  if (fault_strikes()) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int sys_rename(const char* from, const char* to) {
  if (fault_strikes()) return -1;
#ifdef VELMORA_IO_FAULTS
  io_faults::note_sync("rename", (std::string(from) + " " + to).c_str());
#endif
  return ::rename(from, to);
}

// A file's bytes to the device before its name is made to point at them.
int sys_fdatasync(int fd, const fs::path& path) {
  if (fault_strikes()) return -1;
#ifdef VELMORA_IO_FAULTS
  io_faults::note_sync("datasync", path.c_str());
#else
  (void)path;
#endif
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int sys_ftruncate(int fd, off_t length) {
  if (fault_strikes()) return -1;
  return ::ftruncate(fd, length);
}

int sys_mkdir(const char* path, mode_t mode) {
  if (fault_strikes()) return -1;
  return ::mkdir(path, mode);
}

int sys_unlink(const char* path) {
  if (fault_strikes()) return -1;
  return ::unlink(path);
}

// Large files go to the kernel in moderate pieces: one huge write() into the page cache was
// measured several times slower here than the same bytes in 256 KiB writes.
constexpr std::size_t kWritePiece = std::size_t{256} << 10;

// Creating a temporary file gives up after this many rounds of finding something planted at
// its name, or of losing it to another writer: only a hostile neighbour keeps that going.
constexpr int kMaxTemporaryAttempts = 64;

constexpr std::string_view kTemporarySuffix = ".tmp";

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

VelmoraError nul_in_path() { return io_error_text("file name contained an unexpected NUL byte"); }

// flock, repeated when a signal interrupts the wait.
int lock_exclusive(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Removes the entry at `path` unless it is already gone; a directory is left and reported.
Status remove_entry(const fs::path& path) {
  if (sys_unlink(path.c_str()) == 0 || errno == ENOENT) return Status::ok();
  return io_error(errno);
}

// A regular file with no other name: the only kind of temporary file written into.
bool is_private_regular_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// FNV-1a: a stable hash, so that every process shortens a long name the same way.
std::uint32_t name_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileDescriptor::close() {
  if (fd_ < 0) return Status::ok();
  const int fd = release();
  // The descriptor is gone whatever close reports (POSIX leaves it unspecified on EINTR, Linux
  // always releases it): it is never closed twice.
  if (sys_close(fd) != 0) return io_error(errno);
  return Status::ok();
}

Result<FileDescriptor> open_file(const fs::path& path, int flags, unsigned mode) {
  if (has_nul(path)) return nul_in_path();
  const int fd = sys_open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return io_error(errno);
  return FileDescriptor(fd);
}

Result<FileDescriptor> open_for_reading(const fs::path& path, Devices devices) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  VLM_ASSIGN(FileDescriptor file, open_file(path, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return io_error(errno);
  // Only special files, which could block or never end, are refused by name; a directory goes
  // on to fail as the system reports it when read or mapped.
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return file;
  const bool device = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
  if (device && devices == Devices::kOpen) return file;
  // A device that gives nothing at once is empty; one that gives a byte, would block or fails to
  // read is refused (the byte it gave is of no use to anyone).
  char probe;
  if (device && devices == Devices::kOpenEmpty && ::read(file.fd(), &probe, 1) == 0) return file;
  return io_error_text("not a regular file: " + display(path));
}

Result<std::uint64_t> file_size(const FileDescriptor& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return io_error(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Status read_fully_at(const FileDescriptor& file, std::uint64_t offset, void* out, std::size_t size) {
  auto* destination = static_cast<char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(file.fd(), destination + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (got == 0) return io_error_text("failed to fill whole buffer");  // the file shrank meanwhile
    filled += static_cast<std::size_t>(got);
  }
  return Status::ok();
}

Status write_fully(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t written = sys_write(fd, data, std::min(left, kWritePiece));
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

Result<bool> ends_at(const FileDescriptor& file, std::uint64_t size) {
  // Reading from the last byte on (from 0 for an empty file) gives back exactly that byte.
  char probe[2];
  const std::uint64_t offset = size == 0 ? 0 : size - 1;
  const std::size_t wanted = size == 0 ? 1 : 2;
  for (;;) {
    const ssize_t got = ::pread(file.fd(), probe, wanted, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got) == wanted - 1;
    if (errno != EINTR) return io_error(errno);
  }
}

Result<std::string> read_at_most(const FileDescriptor& file, std::size_t max_bytes) {
  std::string bytes(max_bytes, '\0');
  std::size_t filled = 0;
  while (filled < max_bytes) {
    const ssize_t got = ::read(file.fd(), bytes.data() + filled, max_bytes - filled);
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

Result<std::string> read_to_end(const FileDescriptor& file, std::uint64_t size_hint) {
  // The size is a first guess only (the file may grow meanwhile, or report 0): read to the end,
  // in pieces that double, until one comes back short.
  std::string bytes;
  std::size_t piece = static_cast<std::size_t>(size_hint) + 1;
  for (;;) {
    VLM_ASSIGN(std::string read, read_at_most(file, piece));
    const bool ended = read.size() < piece;
    if (bytes.empty()) {
      bytes = std::move(read);  // the common case, a file read whole at once: no copy
    } else {
      bytes.append(read);
    }
    if (ended) return bytes;
    piece = bytes.size();
  }
}

Result<std::string> read_whole_file(const fs::path& path) {
  VLM_ASSIGN(FileDescriptor file, open_for_reading(path));
  VLM_ASSIGN(std::uint64_t size, file_size(file));
  return read_to_end(file, size);
}

Result<std::string> read_text_file(const fs::path& path) {
  VLM_ASSIGN(std::string text, read_whole_file(path));
  if (!is_valid_utf8(text)) return io_error_text("stream did not contain valid UTF-8");
  return text;
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() { reset(); }

void FileMapping::reset() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<FileMapping> FileMapping::map(const FileDescriptor& file) {
  VLM_ASSIGN(std::uint64_t size, file_size(file));
  FileMapping mapping;
  if (size == 0) return mapping;
  if (size > std::numeric_limits<std::size_t>::max()) return io_error(EFBIG);
  // Readers of a mapping usually checksum it whole right away, so its pages come in up front.
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(), 0);
  if (data == MAP_FAILED) return io_error(errno);
  mapping.data_ = static_cast<const std::uint8_t*>(data);
  mapping.size_ = static_cast<std::size_t>(size);
  return mapping;
}

Result<DirectoryLock> DirectoryLock::acquire(const fs::path& dir) {
  DirectoryLock lock;
  VLM_ASSIGN(lock.directory_, open_file(dir, O_RDONLY | O_DIRECTORY));
  if (lock_exclusive(lock.directory_.fd()) != 0) return io_error(errno);
  return lock;
}

Status make_directories(const fs::path& path) {
  if (has_nul(path)) return nul_in_path();
  if (path.empty()) return io_error(EINVAL);
  // The missing directories, deepest first, found by climbing to the first one that exists; "."
  // and ".." name no directory of their own and are passed over.
  std::vector<fs::path> missing;
  fs::path current = path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return io_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return io_error(errno);
    const fs::path name = current.filename();
    if (name != "." && name != "..") missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
    if (sys_mkdir(directory->c_str(), 0777) == 0) {
      // The new name is flushed with its parent, so that what is written inside survives too.
      const fs::path parent = directory->parent_path();
      VLM_TRY(sync_directory(parent.empty() ? fs::path(".") : parent));
      continue;
    }
    const int error = errno;
    // Another process may create the same directory meanwhile: then it is there, as wanted.
    if (error != EEXIST || !is_dir(*directory)) return io_error(error);
  }
  return Status::ok();
}

Status make_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Status::ok();
  return make_directories(parent);
}

Status remove_file(const fs::path& path) {
  if (has_nul(path)) return nul_in_path();
  return remove_entry(path);
}

fs::path temporary_sibling(const fs::path& path, std::string_view fallback_name) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = std::string(fallback_name);
  if (name.size() + kTemporarySuffix.size() > NAME_MAX) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "~";
    for (int shift = 28; shift >= 0; shift -= 4) tag += kHex[(name_hash(name) >> shift) & 0xF];
    std::size_t keep = NAME_MAX - kTemporarySuffix.size() - tag.size();
    // Cut between characters, not inside one.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + tag;
  }
  return path.parent_path() / (name + std::string(kTemporarySuffix));
}

Result<AtomicFile> AtomicFile::create(const fs::path& path, std::string_view fallback_name) {
  AtomicFile file;
  file.target_ = path;
  file.temporary_ = temporary_sibling(path, fallback_name);
  if (has_nul(file.temporary_)) return nul_in_path();
  const char* temporary = file.temporary_.c_str();
  for (int attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    struct stat named {};
    if (::lstat(temporary, &named) == 0 && !is_private_regular_file(named)) {
      if (S_ISDIR(named.st_mode)) return io_error(EISDIR);
      VLM_TRY(remove_entry(file.temporary_));
    }
    // No O_TRUNC yet: the file may be another writer's until its lock is ours.
    const int fd = sys_open(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A symbolic link (ELOOP) or a FIFO or socket (ENXIO) appeared since the look above.
      if (errno == ELOOP || errno == ENXIO) {
        VLM_TRY(remove_entry(file.temporary_));
        continue;
      }
      return io_error(errno);
    }
    FileDescriptor candidate(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return io_error(errno);
    if (!is_private_regular_file(opened)) {
      VLM_TRY(remove_entry(file.temporary_));
      continue;
    }
    if (lock_exclusive(fd) != 0) return io_error(errno);
    // While this writer waited, another one may have renamed the file over its target (or
    // removed it): then the name holds something else and this round starts over.
    if (::lstat(temporary, &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
        ::fstat(fd, &opened) != 0 || !is_private_regular_file(opened)) {
      continue;
    }
    // Only a file an interrupted writer left behind has bytes to drop. Truncating an empty
    // file is not free: ext4 then flushes the file's data when it is closed (its replace-by-
    // truncate heuristic), which made every append start writeback on the chunk it had just
    // written.
    if (opened.st_size != 0 && sys_ftruncate(fd, 0) != 0) return io_error(errno);
    const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) return io_error(errno);
    file.lock_ = FileDescriptor(lock_fd);
    file.file_ = std::move(candidate);
    return file;
  }
  return io_error_text("could not create temporary file: " + display(file.temporary_));
}

Status AtomicFile::commit() {
  // The bytes first: a crash after the rename must not find the name over data never written.
  if (sys_fdatasync(file_.fd(), temporary_) != 0) return io_error(errno);
  VLM_TRY(file_.close());
  if (sys_rename(temporary_.c_str(), target_.c_str()) != 0) return io_error(errno);
  // The file is in place: the write has happened, and closing the lock's descriptor (nothing
  // was written through it) cannot undo it. Reporting a failure of that close would tell the
  // caller that a write failed whose result everyone already sees.
  lock_ = FileDescriptor();
  // Then the name: until its directory is flushed, a power loss may take the rename back.
  const fs::path parent = target_.parent_path();
  return sync_directory(parent.empty() ? fs::path(".") : parent);
}

Status sync_directory(const fs::path& directory) {
  if (has_nul(directory)) return nul_in_path();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  FileDescriptor held(fd);
#ifdef VELMORA_IO_FAULTS
  io_faults::note_sync("dirsync", directory.c_str());
#endif
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // A file system that cannot flush a directory (EINVAL) keeps its names by other means.
  if (result != 0 && errno != EINVAL) return io_error(errno);
  return Status::ok();
}

Status write_file_atomic(const fs::path& path, std::string_view fallback_name,
                         std::initializer_list<std::string_view> pieces) {
  VLM_ASSIGN(AtomicFile file, AtomicFile::create(path, fallback_name));
  for (std::string_view piece : pieces) VLM_TRY(file.write(piece));
  return file.commit();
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

bool is_link(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace velmora
