/*
 * Handles a bundle's on-disk layout and its MANIFEST, which is JSON. create_bundle and open_bundle
 * both start by passing the path through normalize_bundle_path. Creation takes a directory lock,
 * makes any missing subdirectory, then writes a fresh manifest or reads the one already there.
 * Opening writes nothing: it fails unless the root, the manifest and every required subdirectory
 * are present, and only then reads the manifest. Manifest::read and write_atomic mirror each other
 * field by field, so a written manifest reads back the same.
 */
#include "velmoradb/core/bundle.h"

#include <ctime>

#include "velmoradb/core/json.h"

namespace velmora {
namespace {

// Gives UTC time to the second with a "Z" suffix; the 20 characters plus the terminator fit in 32
// bytes.
std::string utc_now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r fills the caller's struct, unlike gmtime, which returns shared static storage.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The byte range of the last normal component of `path`, or nothing when the path ends in
// "..", is a root, is empty or is only ".": trailing separators and "." components are skipped.
std::optional<std::pair<std::size_t, std::size_t>> file_name_range(std::string_view path) {
  // Walks back from the end one component at a time. For "a/b/./", the trailing "/" is skipped,
  // the "." component is dropped, and the result is (2, 3), the range of "b".
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    const std::string_view component = path.substr(start, end - start);
    if (component == ".") {
      if (start == 0) return std::nullopt;  // a leading "." is the current directory itself
      end = start;
      continue;
    }
    // Empty here means nothing but separators was left, as in "/" or "a/../" trimmed down to "..".
    if (component.empty() || component == "..") return std::nullopt;
    return std::make_pair(start, end);
  }
  // Reached only when the path is empty.
  return std::nullopt;
}

// Each of the three fields is required, so one incomplete file entry fails the whole manifest
// read.
Result<ManifestFile> read_manifest_file(const RecordReader& parent, const JsonValue& value) {
  VLM_ASSIGN(RecordReader reader, RecordReader::open(parent.text(), value, "struct ManifestFile"));
  ManifestFile file;
  VLM_ASSIGN(file.path, reader.required_string("path"));
  VLM_ASSIGN(file.size, reader.required_u64("size"));
  VLM_ASSIGN(file.crc32, reader.required_u32("crc32"));
  return file;
}

}  // namespace

std::string default_catalog_file() { return "catalog.fb"; }

Manifest Manifest::empty() {
  Manifest manifest;
  manifest.format_version = 1;
  manifest.created_at = utc_now_rfc3339();
  manifest.catalog_file = default_catalog_file();
  return manifest;
}

Result<Manifest> Manifest::read(const fs::path& path) {
  VLM_ASSIGN(std::string text, read_text_file(path));
  VLM_ASSIGN(JsonValue document, parse_json(text));
  VLM_ASSIGN(RecordReader reader, RecordReader::open(text, document, "struct Manifest"));
  Manifest manifest;
  // Only format_version and created_at must be present. The LSNs default to 0, catalog_file
  // defaults to "catalog.fb", and current_snapshot may be absent.
  VLM_ASSIGN(manifest.format_version, reader.required_u32("format_version"));
  VLM_ASSIGN(manifest.created_at, reader.required_string("created_at"));
  VLM_ASSIGN(manifest.last_lsn, reader.u64_or("last_lsn", 0));
  VLM_ASSIGN(manifest.checkpoint_lsn, reader.u64_or("checkpoint_lsn", 0));
  VLM_ASSIGN(manifest.current_snapshot, reader.optional_string("current_snapshot"));
  VLM_ASSIGN(manifest.catalog_file, reader.string_or("catalog_file", default_catalog_file()));
  VLM_ASSIGN(std::vector<const JsonValue*> files, reader.array("files", false));
  for (const JsonValue* item : files) {
    VLM_ASSIGN(ManifestFile file, read_manifest_file(reader, *item));
    manifest.files.push_back(std::move(file));
  }
  VLM_ASSIGN(std::vector<const JsonValue*> snapshots, reader.array("snapshots", false));
  for (const JsonValue* item : snapshots) {
    VLM_ASSIGN(std::string snapshot, reader.to_string(*item));
    manifest.snapshots.push_back(std::move(snapshot));
  }
  return manifest;
}

Status Manifest::write_atomic(const fs::path& path) const {
  VLM_TRY(make_parent_directories(path));
  JsonWriter writer(JsonWriter::Style::kPretty);
  writer.begin_object();
  writer.key("format_version").u64(format_version);
  writer.key("created_at").string(created_at);
  writer.key("last_lsn").u64(last_lsn);
  writer.key("checkpoint_lsn").u64(checkpoint_lsn);
  // An unset snapshot is left out of the JSON entirely, and read gives it back as nullopt.
  if (current_snapshot.has_value()) writer.key("current_snapshot").string(*current_snapshot);
  writer.key("catalog_file").string(catalog_file);
  writer.key("files").begin_array();
  for (const ManifestFile& file : files) {
    writer.begin_object();
    writer.key("path").string(file.path);
    writer.key("size").u64(file.size);
    // Written through the u64 writer but read back with required_u32, so the stored value always
    // stays within 32 bits.
    writer.key("crc32").u64(file.crc32);
    writer.end_object();
  }
  writer.end_array();
  writer.key("snapshots").begin_array();
  for (const std::string& snapshot : snapshots) writer.string(snapshot);
  writer.end_array();
  writer.end_object();
  VLM_ASSIGN(std::string text, writer.finish());
  // The text ends in a newline.
  text.push_back('\n');
  return write_file_atomic(path, kManifestFileName, {text});
}

fs::path Bundle::child(std::initializer_list<std::string_view> parts) const {
  fs::path path = root;
  for (std::string_view part : parts) path /= fs::path(std::string(part));
  return path;
}

fs::path normalize_bundle_path(std::string_view path) {
  const auto range = file_name_range(path);
  // Paths with no usable name are returned unchanged: "", "/", "." and "x/..".
  if (!range.has_value()) return fs::path(std::string(path));
  const auto [start, end] = *range;
  const std::string_view name = path.substr(start, end - start);
  // The extension follows the last dot, unless that dot starts the name (".hidden").
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  // Examples: "db.vlmr" is kept as it is, "db" becomes "db.vlmr", "db.sqlite" becomes "db.vlmr",
  // and ".hidden" becomes ".hidden.vlmr".
  if (has_extension && name.substr(dot + 1) == kBundleExtension) return fs::path(std::string(path));
  // Anything after the name, such as trailing separators, is dropped, so "db/" becomes "db.vlmr".
  const std::size_t stem_end = start + (has_extension ? dot : name.size());
  std::string normalized(path.substr(0, stem_end));
  normalized += '.';
  normalized += kBundleExtension;
  return fs::path(normalized);
}

Result<Bundle> create_bundle(std::string_view path, bool exist_ok) {
  const fs::path root = normalize_bundle_path(path);
  // A directory that already exists is reused only with exist_ok; a file at that path is refused
  // either way.
  if (path_exists(root)) {
    if (!exist_ok) {
      return make_error(code::kBundleExists, "bundle already exists: " + display(root),
                        "pass exist_ok=True to open or reuse an existing bundle");
    }
    if (!is_dir(root)) return make_error(code::kBundleNotDir, "bundle path is not a directory: " + display(root));
  }
  // The root is created before the lock is taken; the lock is acquired on the root directory.
  VLM_TRY(make_directories(root));
  // Creation and repair of one bundle run one at a time, so that two of them never both decide
  // that the manifest is missing and write one each.
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(root));
  // Subdirectories are created on every call, so a bundle missing some of them is filled in again.
  for (std::string_view directory : kBundleDirectories) VLM_TRY(make_directories(root / std::string(directory)));
  const fs::path manifest_path = root / std::string(kManifestFileName);
  Bundle bundle{root, {}};
  if (!path_exists(manifest_path)) {
    bundle.manifest = Manifest::empty();
    VLM_TRY(bundle.manifest.write_atomic(manifest_path));
  } else {
    // An existing manifest is read, never overwritten, so reusing a bundle keeps its LSNs and file
    // list.
    VLM_ASSIGN(bundle.manifest, Manifest::read(manifest_path));
  }
  return bundle;
}

Result<Bundle> open_bundle(std::string_view path) {
  const fs::path root = normalize_bundle_path(path);
  if (!is_dir(root)) return make_error(code::kBundleMissing, "bundle directory not found: " + display(root));
  const fs::path manifest_path = root / std::string(kManifestFileName);
  if (!is_file(manifest_path)) {
    return make_error(code::kManifestMissing, "manifest not found: " + display(manifest_path));
  }
  // Every missing directory is gathered, in kBundleDirectories order, so a single error names them
  // all.
  std::string missing;
  for (std::string_view directory : kBundleDirectories) {
    if (is_dir(root / std::string(directory))) continue;
    if (!missing.empty()) missing += ", ";
    missing += directory;
  }
  if (!missing.empty()) return make_error(code::kBundleIncomplete, "bundle is missing required directories: " + missing);
  Bundle bundle{root, {}};
  VLM_ASSIGN(bundle.manifest, Manifest::read(manifest_path));
  return bundle;
}

}  // namespace velmora
