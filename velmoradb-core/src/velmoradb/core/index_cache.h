// A process-wide cache of the indexes the engine keeps in store directories ("_adjacency.idx",
// "_rows.idx"). An entry answers only while the store's manifest has the coverage it was loaded
// for and the file on disk is the one it was loaded from (same device, inode, size and mtime):
// a writer in another process that replaces the file, or an append that changes the manifest,
// makes the next load read again. A few recently used stores are kept; the oldest goes first.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/adjacency_index.h"

namespace velmora {

// What identifies one index file on disk: rewritten or replaced, it differs.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;

  static std::optional<FileIdentity> of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
  }
};

// `Index` is what is cached; `variant` tells apart indexes of one directory built differently
// (the key column of a row index), none for the adjacency.
template <typename Index>
class IndexFileCache {
 public:
  std::shared_ptr<const Index> find(const std::filesystem::path& dir, const std::optional<std::string>& variant,
                                    const AdjacencyCoverage& coverage, const std::filesystem::path& file) {
    const std::optional<FileIdentity> identity = FileIdentity::of(file);
    if (!identity.has_value()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.dir == dir.string() && entry.variant == variant && entry.coverage == coverage &&
          entry.file == *identity) {
        return entry.index;
      }
    }
    return nullptr;
  }

  // Keeps `index` only when backed by `file`: an index that could not be stored is not known to
  // be current for the next caller.
  void keep(const std::filesystem::path& dir, const std::optional<std::string>& variant,
            const AdjacencyCoverage& coverage, const std::filesystem::path& file,
            std::shared_ptr<const Index> index) {
    const std::optional<FileIdentity> identity = FileIdentity::of(file);
    if (!identity.has_value()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = dir.string();
    std::erase_if(entries_, [&key](const Entry& entry) { return entry.dir == key; });
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{key, variant, coverage, *identity, std::move(index)});
  }

 private:
  struct Entry {
    std::string dir;
    std::optional<std::string> variant;
    AdjacencyCoverage coverage;
    FileIdentity file;
    std::shared_ptr<const Index> index;
  };
  static constexpr std::size_t kEntries = 8;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace velmora
