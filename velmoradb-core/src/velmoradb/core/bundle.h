// A database bundle: a directory named *.vlmr holding seven fixed subdirectories and a JSON
// MANIFEST. create_bundle makes or repairs one, open_bundle checks one, Bundle::child builds
// paths inside it for the other areas.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/io.h"

namespace velmora {

inline constexpr std::string_view kBundleExtension = "vlmr";
inline constexpr std::string_view kManifestFileName = "MANIFEST";
inline constexpr std::array<std::string_view, 7> kBundleDirectories = {
    "dict", "nodes", "edges", "vec", "closure", "wal", "snapshots"};

struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct Manifest {
  std::uint32_t format_version = 1;
  std::string created_at;
  std::uint64_t last_lsn = 0;
  std::uint64_t checkpoint_lsn = 0;
  std::optional<std::string> current_snapshot;
  std::string catalog_file;
  std::vector<ManifestFile> files;
  std::vector<std::string> snapshots;

  // A fresh manifest stamped with the current UTC time.
  static Manifest empty();
  static Result<Manifest> read(const fs::path& path);
  // Pretty JSON written to "<name>.tmp" and renamed over `path`.
  Status write_atomic(const fs::path& path) const;
};

struct Bundle {
  fs::path root;
  Manifest manifest;

  // root/part1/part2/...; no check, no file touched: callers pass validated relative names.
  fs::path child(std::initializer_list<std::string_view> parts) const;
};

std::string default_catalog_file();

// Gives the path the "vlmr" extension unless it already has exactly that one.
fs::path normalize_bundle_path(std::string_view path);

Result<Bundle> create_bundle(std::string_view path, bool exist_ok);
Result<Bundle> open_bundle(std::string_view path);

}  // namespace velmora
