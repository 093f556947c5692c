/*
 * Keeps node and edge stores on disk, each a directory holding a JSON manifest and numbered chunk
 * files of Arrow IPC column segments, with an optional ".crc" checksum file beside each chunk. One
 * set of functions serves both kinds: a StoreTraits table supplies the directory, JSON keys,
 * message words and error codes, and its is_edge flag picks the kind-specific parts. Opening loads
 * the manifest or, under the directory lock, creates it. Appending checks the incoming batches,
 * adds an identifier column and two version columns, and writes the chunk, checksum and token
 * files before it commits the new manifest last. Scans read each chunk the held manifest lists,
 * checking it against its checksum, and with a snapshot LSN keep only the rows visible at that
 * LSN.
 */
#include "velmoradb/core/storage.h"

#include <arrow/io/memory.h>
#include <arrow/util/bitmap_ops.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "velmoradb/core/append_tokens.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/json.h"
#include "velmoradb/core/store_rewrite.h"
#include "velmoradb/core/utf8.h"

namespace velmora {

// Node traits: is_edge=false makes the manifest carry a required "schema" member and no endpoint
// IRIs, and adds no endpoint columns to the empty store schema.
const StoreTraits kNodeStoreTraits = {
    .directory = "nodes",
    .iri_key = "class_iri",
    .kind = "class",
    .store_word = "node",
    .batch_kind = "node batch",
    .id_column = "nid",
    .id_article = "a",
    .next_key = "next_nid",
    .start_key = "start_nid",
    .end_key = "end_nid",
    .manifest_record = "struct NodeStoreManifest",
    .chunk_record = "struct NodeChunkRef",
    .name_code = code::kNodeName,
    .append_code = code::kNodeAppend,
    .missing_code = code::kNodeMissing,
    .mismatch_code = code::kNodeMismatch,
    .is_edge = false,
};

// Edge traits: is_edge=true makes the manifest carry optional source and destination class IRIs
// instead of a schema, and makes every append require UInt64 "src" and "dst" columns.
const StoreTraits kEdgeStoreTraits = {
    .directory = "edges",
    .iri_key = "property_iri",
    .kind = "property",
    .store_word = "edge",
    .batch_kind = "edge batch",
    .id_column = "eid",
    .id_article = "an",
    .next_key = "next_eid",
    .start_key = "start_eid",
    .end_key = "end_eid",
    .manifest_record = "struct EdgeStoreManifest",
    .chunk_record = "struct EdgeChunkRef",
    .name_code = code::kEdgeName,
    .append_code = code::kEdgeAppend,
    .missing_code = code::kEdgeMissing,
    .mismatch_code = code::kEdgeMismatch,
    .is_edge = true,
};

namespace {

// Passed as the hint of every error from assert_local_name; the pattern it states is the one that
// function checks byte by byte.
constexpr const char* kLocalNameHint = "local names must match [A-Za-z_][A-Za-z0-9_-]*";

// Plain range checks, so no byte of a non-ASCII UTF-8 sequence ever counts as a letter or a digit.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The manifest sits directly in the store directory, not in the chunks subdirectory.
fs::path manifest_path(const fs::path& dir) { return dir / std::string(kStoreManifestFileName); }

// The manifest's IRI against the one asked for.
Status check_store_iri(const StoreTraits& traits, const StoreManifest& manifest, std::string_view iri,
                       std::string_view local_name) {
  // An exact byte comparison: IRIs that differ only in spelling, case or escaping count as a
  // mismatch.
  if (manifest.iri == iri) return Status::ok();
  return make_error(traits.mismatch_code, std::string(traits.store_word) + " store " + quote_name(local_name) + " " +
                                              traits.kind + " mismatch: expected " + std::string(iri) + ", found " +
                                              manifest.iri);
}

// Decodes manifest text (VLM-9000 for anything malformed).
Result<StoreManifest> parse_store_manifest(const StoreTraits& traits, std::string_view text);

// The chunk an interrupted append left, when the manifest in place lists `listed`: an append
// that completed its files but not the manifest rename leaves a chunk file no manifest lists,
// with its temporary manifest listing it right after the manifest's chunks. Nothing else
// vouches for that file.
std::optional<ChunkRef> interrupted_append_chunk(const Store& store, const std::vector<ChunkRef>& listed) {
  // The manifest's temporary sibling file is the one an interrupted append leaves behind beside
  // the real manifest.
  const fs::path temporary = temporary_sibling(manifest_path(store.dir), kStoreManifestFileName);
  Result<std::string> text = read_text_file(temporary);
  // A missing or unreadable temporary manifest, or one that does not parse, just means there was
  // no interrupted append; its error is dropped, not reported.
  if (!text.is_ok()) return std::nullopt;
  Result<StoreManifest> pending = parse_store_manifest(*store.traits, text.value());
  if (!pending.is_ok()) return std::nullopt;
  const std::vector<ChunkRef>& next = pending.value().chunks;
  // Exactly one more chunk than the manifest in place: with 3 listed chunks the pending manifest
  // must hold 4, the first 3 equal to them field by field.
  if (next.size() != listed.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ChunkRef& a = listed[i];
    const ChunkRef& b = next[i];
    if (a.path != b.path || a.row_count != b.row_count || a.start != b.start || a.end != b.end) return std::nullopt;
    // The extra chunk's path must not also be a listed path, or the file on disk would belong to a
    // chunk the manifest still lists.
    if (a.path == next.back().path) return std::nullopt;
  }
  return next.back();
}

// Rereads the temporary manifest on each call and compares it with the manifest the store holds
// now.
bool is_interrupted_append_chunk(const Store& store, const std::string& relative) {
  const std::optional<ChunkRef> chunk = interrupted_append_chunk(store, store.manifest.chunks);
  return chunk.has_value() && chunk->path == relative;
}

// A chunk file is written only where nothing stands, or where an interrupted append left it:
// anything else there holds rows that some manifest listed once (a store whose manifest went
// missing and was created anew), and replacing it would lose them silently.
Status check_chunk_slot(const Store& store, const std::string& relative, const fs::path& file) {
  // lstat does not follow links, so a symbolic link at the slot is not a regular file and is
  // refused below; any lstat failure counts as an empty slot.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return Status::ok();
  if (S_ISREG(info.st_mode) && is_interrupted_append_chunk(store, relative)) {
    // Gone before this append writes anything: only the temporary manifest vouches for the file,
    // and a failure later in this append may overwrite that manifest, after which the file
    // would block every append to come.
    return remove_file(file);
  }
  // Directories, links and regular files not vouched for by a temporary manifest all end here, and
  // the append writes nothing.
  return make_error(store.traits->append_code, std::string(store.traits->store_word) +
                                                   " chunk file already exists but the store manifest does not list it: " +
                                                   display(file));
}

VelmoraError append_error(const StoreTraits& traits, std::string message) {
  return make_error(traits.append_code, std::move(message));
}

// For {"a", "b"} this gives "[" + quote_name("a") + ", " + quote_name("b") + "]"; an empty list
// gives "[]".
std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quote_name(names[i]);
  }
  return text + "]";
}

// The two columns stored_row_schema adds after the input's fields; they are left out of every
// comparison with an input schema.
bool is_version_column(const std::string& name) { return name == kCreatedLsnColumn || name == kDeletedLsnColumn; }

// The store's chunks share one schema, nullability included, which compatible types leave open:
// `fields` (the input's, by position) take the nullability of the store's columns. Nulls given
// for a column the store keeps non-nullable are stored as they come, in a nullable column.
void take_stored_nullability(const arrow::Schema& expected, const IpcBatchInput& input, arrow::FieldVector& fields) {
  // `next` walks the input fields in step with the stored fields other than the version columns;
  // the caller has already removed the identifier column, so position i pairs up. Example: stored
  // [name non-null, created, deleted], input [name nullable] with no nulls, and the input's name
  // field becomes non-null.
  std::size_t next = 0;
  for (const auto& stored : expected.fields()) {
    if (is_version_column(stored->name())) continue;
    // An input with fewer fields than the store just stops here; the column check before this call
    // has already made the names agree.
    if (next >= fields.size()) break;
    const std::size_t i = next++;
    if (fields[i]->nullable() == stored->nullable()) continue;
    bool nulls = false;
    // One null in column i in any batch keeps the input's nullability for that field.
    for (const auto& batch : input.batches) nulls = nulls || batch->column(static_cast<int>(i))->null_count() > 0;
    if (!nulls) fields[i] = fields[i]->WithNullable(stored->nullable());
  }
}

// Zero-padded to eight digits, so the names sort in numeric order: index 3 gives
// "<chunks>/00000003.col"; indexes past eight digits just grow longer, and 32 bytes hold any
// size_t.
std::string chunk_relative_path(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%08zu.col", index);
  return std::string(kChunksDirectory) + "/" + name;
}

// The name of the next appended chunk: numbered by its place in the manifest, past the names a
// rewrite or merge left behind (still listed, or retired and waiting for vacuum).
std::string next_chunk_slot(const Store& store) {
  std::set<std::string> listed;
  for (const ChunkRef& chunk : store.manifest.chunks) listed.insert(chunk.path);
  // Starts at the chunk count: with 2 listed chunks it tries index 2 first, moving past any name
  // still listed or marked retired. Both sets are finite, so the loop ends.
  for (std::size_t index = store.manifest.chunks.size();; ++index) {
    std::string relative = chunk_relative_path(index);
    if (listed.count(relative) == 0 && !path_exists(retired_marker_file(store.dir / relative))) return relative;
  }
}

// Memory for `length` UInt64 values. A batch without columns may claim any number of rows, so
// the byte size is checked before it is asked for: wrapped around, it would be a small buffer
// then filled far past its end.
Result<std::unique_ptr<arrow::Buffer>> u64_buffer(int64_t length) {
  int64_t size = 0;
  if (__builtin_mul_overflow(length, static_cast<int64_t>(sizeof(std::uint64_t)), &size)) {
    return make_error(code::kArrow, "record batch construction failed: " +
                                        arrow::Status::OutOfMemory("cannot allocate ", length, " UInt64 values").ToString());
  }
  // The buffer is left uninitialised; both callers fill every one of its `length` values.
  auto buffer = arrow::AllocateBuffer(size);
  if (!buffer.ok()) return make_error(code::kArrow, "record batch construction failed: " + buffer.status().ToString());
  return std::move(*buffer);
}

// A UInt64 column of `length` values start, start+1, ...
Result<std::shared_ptr<arrow::Array>> identifier_column(std::uint64_t start, int64_t length) {
  // With start=10 and length=3 this gives 10, 11, 12; append_batches has already made sure start
  // plus all rows does not pass the UInt64 maximum.
  VLM_ASSIGN(std::unique_ptr<arrow::Buffer> buffer, u64_buffer(length));
  auto* values = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  for (int64_t i = 0; i < length; ++i) values[i] = start + static_cast<std::uint64_t>(i);
  // No validity bitmap is given, so every value counts as valid.
  return std::static_pointer_cast<arrow::Array>(
      std::make_shared<arrow::UInt64Array>(length, std::shared_ptr<arrow::Buffer>(std::move(buffer))));
}

// Every row gets `value`; appends use it for the created LSN.
Result<std::shared_ptr<arrow::Array>> constant_column(std::uint64_t value, int64_t length) {
  VLM_ASSIGN(std::unique_ptr<arrow::Buffer> buffer, u64_buffer(length));
  auto* values = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  std::fill(values, values + length, value);
  return std::static_pointer_cast<arrow::Array>(
      std::make_shared<arrow::UInt64Array>(length, std::shared_ptr<arrow::Buffer>(std::move(buffer))));
}

// The deleted-LSN column starts all null: a freshly appended row is not deleted at any LSN.
Result<std::shared_ptr<arrow::Array>> null_column(int64_t length) {
  auto nulls = arrow::MakeArrayOfNull(arrow::uint64(), length);
  if (!nulls.ok()) return make_error(code::kArrow, "record batch construction failed: " + nulls.status().ToString());
  return *nulls;
}

// Each chunk entry is opened as its own record under traits.chunk_record, so errors name the chunk
// record; all four members are required, and the range keys depend on the store kind.
Result<ChunkRef> read_chunk_ref(const StoreTraits& traits, const RecordReader& parent, const JsonValue& value) {
  VLM_ASSIGN(RecordReader reader, RecordReader::open(parent.text(), value, traits.chunk_record));
  ChunkRef chunk;
  VLM_ASSIGN(chunk.path, reader.required_string("path"));
  VLM_ASSIGN(chunk.row_count, reader.required_u64("row_count"));
  VLM_ASSIGN(chunk.start, reader.required_u64(traits.start_key));
  VLM_ASSIGN(chunk.end, reader.required_u64(traits.end_key));
  return chunk;
}

}  // namespace

// "Person_1" and "_x-2" pass; "1Person" fails on its first byte, "a.b" on the dot and "" on
// emptiness. With no '/' or '.' allowed, the name always stays a single path component under the
// store kind's directory.
Status assert_local_name(std::string_view local_name, const char* error_code, const char* kind) {
  bool valid = !local_name.empty() && (is_ascii_letter(local_name[0]) || local_name[0] == '_');
  for (std::size_t i = 1; valid && i < local_name.size(); ++i) {
    const char c = local_name[i];
    valid = is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
  }
  if (valid) return Status::ok();
  return make_error(error_code, std::string("invalid ") + kind + " local name: " + quote_name(local_name), kLocalNameHint);
}

// Works against the manifest passed in, not necessarily the one the store holds. The chunk path
// goes through chunk_file, so a path leaving the store directory is an error here too.
Status remove_interrupted_append_chunk(const Store& store, const StoreManifest& listed) {
  const std::optional<ChunkRef> chunk = interrupted_append_chunk(store, listed.chunks);
  if (!chunk.has_value()) return Status::ok();
  VLM_ASSIGN(fs::path file, chunk_file(store, *chunk));
  struct stat info {};
  // Only a regular file is removed; a missing file, a link or a directory leaves nothing to do.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Status::ok();
  VLM_TRY(remove_file(file));
  // The checksum file goes after the chunk it describes.
  return remove_file(chunk_checksum_file(file));
}

// A missing manifest gives traits.missing_code; one that exists but is malformed gives the errors
// of parse_store_manifest.
Result<StoreManifest> load_store_manifest(const StoreTraits& traits, const fs::path& dir) {
  const fs::path path = manifest_path(dir);
  if (!is_file(path)) {
    return make_error(traits.missing_code, std::string(traits.store_word) + " store manifest missing: " + display(path));
  }
  VLM_ASSIGN(std::string text, read_text_file(path));
  return parse_store_manifest(traits, text);
}

namespace {

// Members are read in a fixed order: the IRI key, local_name, then the kind's own members, the
// next identifier and the chunk list. The first failing member stops decoding.
Result<StoreManifest> parse_store_manifest(const StoreTraits& traits, std::string_view text) {
  VLM_ASSIGN(JsonValue document, parse_json(text));
  VLM_ASSIGN(RecordReader reader, RecordReader::open(text, document, traits.manifest_record));
  StoreManifest manifest;
  VLM_ASSIGN(manifest.iri, reader.required_string(traits.iri_key));
  VLM_ASSIGN(manifest.local_name, reader.required_string("local_name"));
  if (traits.is_edge) {
    VLM_ASSIGN(manifest.src_class_iri, reader.optional_string("src_class_iri"));
    VLM_ASSIGN(manifest.dst_class_iri, reader.optional_string("dst_class_iri"));
  } else {
    VLM_ASSIGN(manifest.schema, reader.required_string("schema"));
  }
  // A manifest without the next-identifier key starts numbering at 0.
  VLM_ASSIGN(manifest.next_id, reader.u64_or(traits.next_key, 0));
  VLM_ASSIGN(std::vector<const JsonValue*> chunks, reader.array("chunks", false));
  manifest.chunks.reserve(chunks.size());
  // Each entry is decoded as it stands; the chunk ranges are not checked for order or overlap
  // here.
  for (const JsonValue* item : chunks) {
    VLM_ASSIGN(ChunkRef chunk, read_chunk_ref(traits, reader, *item));
    manifest.chunks.push_back(std::move(chunk));
  }
  return manifest;
}

}  // namespace

// Writes the same members that parse_store_manifest reads, so a saved manifest loads back. It
// returns the file written but not committed, so the caller chooses when the new manifest takes
// effect.
Result<AtomicFile> prepare_store_manifest(const StoreTraits& traits, const fs::path& dir, const StoreManifest& manifest) {
  VLM_TRY(make_directories(dir));
  JsonWriter writer(JsonWriter::Style::kPretty);
  writer.begin_object();
  writer.key(traits.iri_key).string(manifest.iri);
  writer.key("local_name").string(manifest.local_name);
  if (traits.is_edge) {
    writer.key("src_class_iri").optional_string(manifest.src_class_iri);
    writer.key("dst_class_iri").optional_string(manifest.dst_class_iri);
  } else {
    writer.key("schema").string(manifest.schema);
  }
  writer.key(traits.next_key).u64(manifest.next_id);
  writer.key("chunks").begin_array();
  for (const ChunkRef& chunk : manifest.chunks) {
    writer.begin_object();
    writer.key("path").string(chunk.path);
    writer.key("row_count").u64(chunk.row_count);
    writer.key(traits.start_key).u64(chunk.start);
    writer.key(traits.end_key).u64(chunk.end);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  VLM_ASSIGN(std::string text, writer.finish());
  // The manifest text ends with a newline.
  text.push_back('\n');
  VLM_ASSIGN(AtomicFile file, AtomicFile::create(manifest_path(dir), kStoreManifestFileName));
  VLM_TRY(file.write(text));
  return file;
}

Status save_store_manifest(const StoreTraits& traits, const fs::path& dir, const StoreManifest& manifest) {
  // Prepare and commit at once, for callers with no other files to put in place first.
  VLM_ASSIGN(AtomicFile file, prepare_store_manifest(traits, dir, manifest));
  return file.commit();
}

Result<Store> open_store(const StoreTraits& traits, const Bundle& bundle, std::string_view iri,
                         std::string_view local_name, const std::optional<std::string>& src_class_iri,
                         const std::optional<std::string>& dst_class_iri, bool create) {
  // The name is checked before it becomes part of the store's path.
  VLM_TRY(assert_local_name(local_name, traits.name_code, traits.kind));
  // The store directory is <bundle>/<traits.directory>/<local_name>; the manifest starts empty.
  Store store{&traits, bundle.child({traits.directory, local_name}), {}};
  // Opening takes no lock: a manifest is always replaced whole, never seen half-written.
  if (is_file(manifest_path(store.dir))) {
    VLM_ASSIGN(store.manifest, load_store_manifest(traits, store.dir));
    VLM_TRY(check_store_iri(traits, store.manifest, iri, local_name));
    return store;
  }
  // Without create, a missing manifest is an error that carries a hint on how to create the store.
  if (!create) {
    return make_error(traits.missing_code,
                      std::string(traits.store_word) + " store not found for " + traits.kind + " " + quote_name(iri),
                      std::string("pass create=True to initialise a fresh ") + traits.store_word + " store");
  }
  // Creates the store directory and its chunks subdirectory before the lock is taken.
  VLM_TRY(make_directories(store.dir / std::string(kChunksDirectory)));
  // Creation runs under the store lock, so that it cannot replace a manifest that a
  // concurrent creator or appender has just written.
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(store.dir));
  // Checked a second time under the lock: another creator may have written the manifest between
  // the first check and the lock. That manifest is kept, provided its IRI matches.
  if (is_file(manifest_path(store.dir))) {
    VLM_ASSIGN(store.manifest, load_store_manifest(traits, store.dir));
    VLM_TRY(check_store_iri(traits, store.manifest, iri, local_name));
    return store;
  }
  // The new manifest has no chunks, starts numbering at 0 and, for nodes, leaves the schema empty
  // until the first append records one.
  store.manifest.iri = std::string(iri);
  store.manifest.local_name = std::string(local_name);
  store.manifest.src_class_iri = src_class_iri;
  store.manifest.dst_class_iri = dst_class_iri;
  VLM_TRY(save_store_manifest(traits, store.dir, store.manifest));
  return store;
}

Result<Store> open_store_at(const StoreTraits& traits, std::string_view bundle_path, std::string_view iri,
                            std::string_view local_name, bool create) {
  VLM_ASSIGN(Bundle bundle, open_bundle(bundle_path));
  return open_store(traits, bundle, iri, local_name, std::nullopt, std::nullopt, create);
}

Result<NodeStore> open_node_store(const Bundle& bundle, std::string_view class_iri, std::string_view local_name,
                                  bool create) {
  return open_store(kNodeStoreTraits, bundle, class_iri, local_name, std::nullopt, std::nullopt, create);
}

Result<EdgeStore> open_edge_store(const Bundle& bundle, std::string_view property_iri, std::string_view local_name,
                                  const std::optional<std::string>& src_class_iri,
                                  const std::optional<std::string>& dst_class_iri, bool create) {
  return open_store(kEdgeStoreTraits, bundle, property_iri, local_name, src_class_iri, dst_class_iri, create);
}

// Gives the sorted names of the path's subdirectories; a path that is missing or not a directory
// gives an empty list, not an error.
Result<std::vector<std::string>> list_store_dirs(const fs::path& path) {
  std::vector<std::string> names;
  if (!is_dir(path)) return names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return io_error(errno);
  // Closes the directory on every return, including the error returns inside the loop.
  struct Closer {
    DIR* directory;
    ~Closer() { ::closedir(directory); }
  } closer{directory};
  for (;;) {
    // readdir returns nullptr both at the end of the listing and on failure; only errno, cleared
    // before each call, tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) return io_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory_entry = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not report the kind in the listing; ask without following links.
      struct stat info {};
      if (::lstat((path / std::string(name)).c_str(), &info) != 0) return io_error(errno);
      directory_entry = S_ISDIR(info.st_mode);
    }
    // Entries that are files or links are left out.
    if (directory_entry) names.push_back(utf8_lossy(name));
  }
  // readdir gives no fixed order; sorting makes the listing the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> list_node_stores(const Bundle& bundle) {
  return list_store_dirs(bundle.child({kNodeStoreTraits.directory}));
}

Result<std::vector<std::string>> list_edge_stores(const Bundle& bundle) {
  return list_store_dirs(bundle.child({kEdgeStoreTraits.directory}));
}

// A compact JSON array with one {name, nullable, type} object per field, in field order, the type
// shown by type_display_name.
Result<std::string> schema_to_manifest_json(const arrow::FieldVector& fields) {
  JsonWriter writer(JsonWriter::Style::kCompact);
  writer.begin_array();
  for (const auto& field : fields) {
    writer.begin_object();
    writer.key("name").string(field->name());
    writer.key("nullable").boolean(field->nullable());
    writer.key("type").string(type_display_name(*field->type()));
    writer.end_object();
  }
  writer.end_array();
  return writer.finish();
}

// Refuses an empty path, an absolute or rooted one and any ".." component: "chunks/00000000.col"
// passes, while "../x" and "chunks/../../x" are refused.
Result<fs::path> chunk_file(const Store& store, const ChunkRef& chunk) {
  const fs::path relative(chunk.path);
  bool escapes = relative.empty() || relative.is_absolute() || relative.has_root_name();
  for (const fs::path& part : relative) escapes = escapes || part == "..";
  if (escapes) {
    return make_error(code::kArrow, "store manifest lists a chunk outside the store directory: " + quote_name(chunk.path));
  }
  return store.dir / relative;
}

// Appends to the whole file name: "00000000.col" becomes "00000000.col.crc".
fs::path chunk_checksum_file(const fs::path& chunk_file) {
  fs::path path = chunk_file;
  path += ".crc";
  return path;
}

// No checksum file gives an empty optional, and the chunk is still read unchecked; any other stat
// failure is an I/O error.
Result<std::optional<SegmentChecksum>> load_chunk_checksum(const fs::path& chunk_file) {
  const fs::path path = chunk_checksum_file(chunk_file);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<SegmentChecksum>();
    return io_error(errno);
  }
  // Anything but a file of the record's size is not one, and is not read further.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != SegmentChecksum::kEncodedLength) {
    return make_error(code::kArrow, "chunk checksum file is corrupt: " + display(path));
  }
  VLM_ASSIGN(std::string bytes, read_whole_file(path));
  VLM_ASSIGN(SegmentChecksum checksum, SegmentChecksum::decode(bytes, path));
  return std::optional<SegmentChecksum>(checksum);
}

// Decoding on read is asked for only when there is no checksum and the bytes are handed on as they
// are; with kDecodedByCaller the caller decodes them itself.
Status read_checked_chunk_into(const Store& store, const ChunkRef& chunk, const StreamAllocator& allocate,
                               ChunkUse use) {
  VLM_ASSIGN(fs::path path, chunk_file(store, chunk));
  SegmentReadCheck check;
  VLM_ASSIGN(check.checksum, load_chunk_checksum(path));
  check.decode = !check.checksum.has_value() && use == ChunkUse::kHandedOver;
  return read_column_segment_ipc_stream_into(path, allocate, check);
}

// The allocator keeps the buffer it makes in `stream`, so the bytes outlive the read; returning
// nullptr reports a failed allocation to the reader.
Result<std::shared_ptr<arrow::Buffer>> read_chunk_ipc_stream(const Store& store, const ChunkRef& chunk, ChunkUse use) {
  std::shared_ptr<arrow::Buffer> stream;
  VLM_TRY(read_checked_chunk_into(store, chunk, [&stream](std::size_t size) -> std::uint8_t* {
    auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(size));
    if (!allocated.ok()) return nullptr;
    std::uint8_t* data = (*allocated)->mutable_data();
    stream = std::move(*allocated);
    return data;
  }, use));
  return stream;
}

Result<IpcBatchInput> read_ipc_batches(std::string_view bytes) {
  // The caller keeps the bytes alive for the whole append, so the batches may borrow them.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                static_cast<int64_t>(bytes.size()));
  VLM_ASSIGN(IpcStream stream, read_ipc_stream(std::move(buffer)));
  // Schema text and each batch's declared nulls are checked before any append step runs.
  VLM_TRY(check_schema_text(*stream.schema));
  for (const BatchPtr& batch : stream.batches) VLM_TRY(check_declared_nulls(*batch));
  return IpcBatchInput{std::move(stream.schema), std::move(stream.batches), stream.total_rows};
}

// Stored rows are laid out as the identifier (non-null UInt64), the input's fields in order, the
// created LSN (non-null UInt64) and the deleted LSN (nullable UInt64). Example: input [name] on a
// node store gives [nid, name, created, deleted].
std::shared_ptr<arrow::Schema> stored_row_schema(const StoreTraits& traits, const arrow::FieldVector& fields) {
  arrow::FieldVector stored;
  stored.reserve(fields.size() + 3);
  stored.push_back(arrow::field(traits.id_column, arrow::uint64(), false));
  stored.insert(stored.end(), fields.begin(), fields.end());
  stored.push_back(arrow::field(std::string(kCreatedLsnColumn), arrow::uint64(), false));
  stored.push_back(arrow::field(std::string(kDeletedLsnColumn), arrow::uint64(), true));
  return arrow::schema(std::move(stored));  // no schema-level metadata
}

// The schema a store has before any chunk: edge stores add "src" and "dst" as UInt64 fields,
// nullable as arrow::field makes them by default.
std::shared_ptr<arrow::Schema> empty_store_schema(const StoreTraits& traits) {
  arrow::FieldVector endpoints;
  if (traits.is_edge) endpoints = {arrow::field("src", arrow::uint64()), arrow::field("dst", arrow::uint64())};
  return stored_row_schema(traits, endpoints);
}

// A null pointer means the store has no chunks; the next append then takes its input's schema as
// it is.
Result<std::shared_ptr<arrow::Schema>> first_chunk_schema(const Store& store) {
  if (store.manifest.chunks.empty()) return std::shared_ptr<arrow::Schema>();
  // Only the schema message is needed, not the chunk's rows.
  VLM_ASSIGN(fs::path path, chunk_file(store, store.manifest.chunks.front()));
  return read_column_segment_schema(path);
}

// Drops every field with that name, not only the first.
std::shared_ptr<arrow::Schema> schema_without_field(const arrow::Schema& schema, std::string_view name) {
  arrow::FieldVector kept;
  for (const auto& field : schema.fields()) {
    if (field->name() != name) kept.push_back(field);
  }
  return arrow::schema(std::move(kept));
}

// Compares in order after dropping the version columns on both sides: first the count and names,
// then each type with Equals. Nullability is not compared. Example: expected [a, b], got [b, a] is
// reported as drift listing both name lists.
Status ensure_public_schema_compatible(const arrow::FieldVector& expected_fields, const arrow::Schema& input_schema,
                                       const char* error_code, const char* kind) {
  auto public_fields = [](const arrow::FieldVector& fields) {
    arrow::FieldVector kept;
    for (const auto& field : fields) {
      if (!is_version_column(field->name())) kept.push_back(field);
    }
    return kept;
  };
  const arrow::FieldVector expected = public_fields(expected_fields);
  const arrow::FieldVector got = public_fields(input_schema.fields());
  bool same_names = expected.size() == got.size();
  for (std::size_t i = 0; same_names && i < expected.size(); ++i) same_names = expected[i]->name() == got[i]->name();
  if (!same_names) {
    std::vector<std::string> expected_names, got_names;
    for (const auto& field : expected) expected_names.push_back(field->name());
    for (const auto& field : got) got_names.push_back(field->name());
    return make_error(error_code, std::string(kind) + " column drift: expected " + name_list(expected_names) +
                                      ", got " + name_list(got_names));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i]->type()->Equals(*got[i]->type())) continue;
    return make_error(error_code, std::string(kind) + " column " + quote_name(expected[i]->name()) + " type mismatch: " +
                                      type_display_name(*expected[i]->type()) + " vs " +
                                      type_display_name(*got[i]->type()));
  }
  return Status::ok();
}

Result<std::shared_ptr<arrow::Buffer>> record_batches_to_ipc_stream(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // Reserve about what the stream will take so the output is not regrown and copied.
  int64_t expected_size = 4096;
  for (const auto& batch : batches) {
    for (const auto& column : batch->columns()) {
      for (const auto& buffer : column->data()->buffers) expected_size += buffer != nullptr ? buffer->size() : 0;
    }
  }
  auto sink = arrow::io::BufferOutputStream::Create(expected_size);
  if (!sink.ok()) throw std::bad_alloc();
  VLM_TRY(write_ipc_stream(batches, *sink));
  auto stream = (*sink)->Finish();
  if (!stream.ok()) return make_error(code::kArrow, "Arrow IPC write failed: " + stream.status().ToString());
  return std::move(*stream);
}

Result<AppendResult> append_batch_ipc_stream(Store& store, std::string_view ipc_stream, std::uint64_t created_lsn,
                                             std::optional<std::string_view> token) {
  // The token is checked before the stream is decoded; append_batches checks it again, since it
  // can also be called directly.
  if (token.has_value()) VLM_TRY(check_append_token(*store.traits, *token));
  VLM_ASSIGN(IpcBatchInput input, read_ipc_batches(ipc_stream));
  return append_batches(store, input, created_lsn, token);
}

Result<AppendResult> append_batches(Store& store, const IpcBatchInput& input, std::uint64_t created_lsn,
                                    std::optional<std::string_view> token, const AppendCheck& check) {
  const StoreTraits& traits = *store.traits;
  if (token.has_value()) VLM_TRY(check_append_token(traits, *token));
  const arrow::Schema& schema = *input.schema;
  // Counted over all batches: several batches of zero rows are refused as well.
  if (input.total_rows == 0) return append_error(traits, std::string("cannot append empty ") + traits.batch_kind);
  // Inputs never carry the identifier or version columns; the store assigns all three.
  if (first_field_index(schema, traits.id_column) >= 0) {
    return append_error(traits, std::string(traits.store_word) + " batches must not include " + traits.id_article +
                                    " '" + traits.id_column + "' column; it is assigned by the store");
  }
  for (std::string_view reserved : {kCreatedLsnColumn, kDeletedLsnColumn}) {
    if (first_field_index(schema, reserved) >= 0) {
      return append_error(traits, std::string(traits.store_word) + " batches must not include reserved column '" +
                                      std::string(reserved) + "'");
    }
  }
  if (traits.is_edge) {
    // Both endpoints must be present and UInt64; the message names both, whichever one failed.
    for (std::string_view endpoint : {"src", "dst"}) {
      const int index = first_field_index(schema, endpoint);
      if (index < 0) return append_error(traits, "edge batch is missing required column " + quote_name(endpoint));
      if (schema.field(index)->type()->id() != arrow::Type::UINT64) {
        return append_error(traits, "edge 'src' and 'dst' must be UInt64 (nid) columns");
      }
    }
  }
  // From here to the new manifest being in place this append is the store's only writer; the
  // manifest it builds on is the one in place now, not the one read when the store was opened.
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(store.dir));
  VLM_ASSIGN(StoreManifest current, load_store_manifest(traits, store.dir));
  // The manifest now in the directory must still be for the IRI the store was opened with.
  VLM_TRY(check_store_iri(traits, current, store.manifest.iri, store.manifest.local_name));
  store.manifest = std::move(current);
  // A manifest the readers refuse is refused here too, before anything is written: rows added
  // to such a store could never be read.
  for (const ChunkRef& listed : store.manifest.chunks) VLM_TRY(chunk_file(store, listed).status());
  AppendTokens tokens;
  if (token.has_value()) {
    VLM_ASSIGN(tokens, load_append_tokens(store.dir));
    // A token already committed for this manifest returns the earlier result and writes nothing,
    // so repeating an append with its token does not add the rows twice.
    if (std::optional<ChunkRef> done = tokens.committed(*token, store.manifest)) {
      return AppendResult{done->path, done->row_count, done->start, done->end};
    }
  }
  // The first chunk's schema is the reference for every later chunk; the identifier column is
  // stripped because inputs never carry it.
  VLM_ASSIGN(std::shared_ptr<arrow::Schema> reference, first_chunk_schema(store));
  arrow::FieldVector fields = schema.fields();
  if (reference != nullptr) {
    const auto expected = schema_without_field(*reference, traits.id_column);
    VLM_TRY(ensure_public_schema_compatible(expected->fields(), schema, traits.append_code, traits.batch_kind));
    take_stored_nullability(*expected, input, fields);
  }
  // The caller's own check runs after the schema checks and before any stored row is built.
  if (check) VLM_TRY(check(store, input));

  const std::uint64_t start = store.manifest.next_id;
  // Example: start = max - 5 and 10 rows is refused; rows up to exactly max - start are accepted,
  // so `end` never wraps.
  if (input.total_rows > std::numeric_limits<std::uint64_t>::max() - start) {
    // Wrapping around would hand out identifiers that are already taken.
    return append_error(traits, std::string(traits.store_word) + " identifiers exhausted: " + traits.next_key + "=" +
                                    std::to_string(start) + ", rows=" + std::to_string(input.total_rows));
  }
  const auto stored_schema = stored_row_schema(traits, fields);
  const arrow::FieldVector& stored_fields = stored_schema->fields();

  std::vector<std::shared_ptr<arrow::RecordBatch>> stored;
  stored.reserve(input.batches.size());
  std::uint64_t next = start;
  // Identifiers run on across batches: batches of 3 and 2 rows starting at 10 get 10..12 and
  // 13..14, and `next` ends at 15.
  for (const auto& batch : input.batches) {
    const int64_t rows = batch->num_rows();
    arrow::ArrayVector columns;
    columns.reserve(stored_fields.size());
    VLM_ASSIGN(auto ids, identifier_column(next, rows));
    columns.push_back(std::move(ids));
    // The input's columns are reused as they are, in input order, which is the order of `fields`.
    for (const auto& column : batch->columns()) columns.push_back(column);
    VLM_ASSIGN(auto created, constant_column(created_lsn, rows));
    columns.push_back(std::move(created));
    VLM_ASSIGN(auto deleted, null_column(rows));
    columns.push_back(std::move(deleted));
    auto assembled = arrow::RecordBatch::Make(stored_schema, rows, std::move(columns));
    // Validation catches a column of the wrong length or type against the stored schema before any
    // file is written.
    const arrow::Status valid = assembled->Validate();
    if (!valid.ok()) return make_error(code::kArrow, "record batch construction failed: " + valid.ToString());
    stored.push_back(std::move(assembled));
    next += static_cast<std::uint64_t>(rows);
  }

  const std::string relative = next_chunk_slot(store);
  const fs::path file = store.dir / relative;
  // The batches are encoded once, straight into the chunk file; the segment writer knows what
  // they hold and need not decode its own stream again.
  VLM_TRY(check_chunk_slot(store, relative, file));
  // The chunk file is written here but not yet committed.
  VLM_ASSIGN(PreparedSegment chunk, prepare_column_segment_batches(file, stored));

  // `end` is exclusive: start 10 with 5 rows gives the range [10, 15), and the next append starts
  // at 15.
  const std::uint64_t end = start + input.total_rows;
  StoreManifest next_manifest = store.manifest;
  next_manifest.chunks.push_back(ChunkRef{relative, input.total_rows, start, end});
  next_manifest.next_id = end;
  // A node store records its schema once, on the first append into an empty schema, and the record
  // includes the identifier and version columns; edge manifests keep none.
  if (!traits.is_edge && next_manifest.schema.empty()) {
    VLM_ASSIGN(next_manifest.schema, schema_to_manifest_json(stored_fields));
  }
  // Every file is complete before any is put in place, the new manifest last: a chunk file in
  // place that the manifest does not list always has that manifest waiting beside it, and a
  // chunk the manifest lists has its checksum file and its token recorded.
  VLM_ASSIGN(AtomicFile manifest_file, prepare_store_manifest(traits, store.dir, next_manifest));
  const auto checksum = chunk.checksum().encode();
  VLM_ASSIGN(AtomicFile checksum_file, AtomicFile::create(chunk_checksum_file(file), "column.crc"));
  VLM_TRY(checksum_file.write(checksum.data(), checksum.size()));
  std::optional<AtomicFile> tokens_file;
  if (token.has_value()) {
    // The token is recorded with the chunk entry just built, the same entry a later retry gets
    // back through committed.
    tokens.record(*token, next_manifest.chunks.back());
    VLM_ASSIGN(tokens_file, prepare_append_tokens(store.dir, tokens));
  }
  // Commits run chunk, checksum, tokens, manifest. A failure before the last one leaves files that
  // no manifest lists, with the temporary manifest beside them naming the chunk, the case
  // check_chunk_slot and remove_interrupted_append_chunk recognise.
  VLM_TRY(chunk.commit());
  VLM_TRY(checksum_file.commit());
  if (tokens_file.has_value()) VLM_TRY(tokens_file->commit());
  VLM_TRY(manifest_file.commit());
  // The held manifest changes only once the new one is on disk.
  store.manifest = std::move(next_manifest);
  return AppendResult{relative, input.total_rows, start, end};
}

Result<AppendResult> append_node_batch_ipc_stream(NodeStore& store, std::string_view ipc_stream,
                                                  std::uint64_t created_lsn) {
  // Called without a token, so every call appends.
  return append_batch_ipc_stream(store, ipc_stream, created_lsn);
}

Result<AppendResult> append_edge_batch_ipc_stream(EdgeStore& store, std::string_view ipc_stream,
                                                  std::uint64_t created_lsn) {
  return append_batch_ipc_stream(store, ipc_stream, created_lsn);
}

// A row is visible when its created LSN is valid and ≤ snapshot, and its deleted LSN is null or >
// snapshot. With snapshot 10: created 5 and deleted null is visible, created 5 and deleted 10
// hidden, created 5 and deleted 11 visible, created 12 hidden.
Result<std::shared_ptr<arrow::RecordBatch>> filter_batch_visible(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                 std::uint64_t snapshot_lsn) {
  const arrow::Schema& schema = *batch->schema();
  const int created_index = first_field_index(schema, kCreatedLsnColumn);
  // A batch without a created-LSN column is returned unchanged, with every row kept.
  if (created_index < 0) return batch;
  if (schema.field(created_index)->type()->id() != arrow::Type::UINT64) {
    return make_error(code::kArrow, "_created_lsn must be UInt64");
  }
  const int deleted_index = first_field_index(schema, kDeletedLsnColumn);
  if (deleted_index >= 0 && schema.field(deleted_index)->type()->id() != arrow::Type::UINT64) {
    return make_error(code::kArrow, "_deleted_lsn must be UInt64");
  }
  // Safe to cast only because the types were checked just above.
  const auto& created = static_cast<const arrow::UInt64Array&>(*batch->column(created_index));
  const arrow::UInt64Array* deleted =
      deleted_index >= 0 ? static_cast<const arrow::UInt64Array*>(batch->column(deleted_index).get()) : nullptr;

  const int64_t rows = batch->num_rows();
  // The bitmap starts zeroed, so each row is hidden unless the loop sets its bit.
  auto bitmap = arrow::AllocateEmptyBitmap(rows);
  if (!bitmap.ok()) return make_error(code::kArrow, "Arrow visibility filter failed: " + bitmap.status().ToString());
  std::uint8_t* bits = (*bitmap)->mutable_data();
  const std::uint64_t* created_values = created.raw_values();
  const std::uint64_t* deleted_values = deleted != nullptr ? deleted->raw_values() : nullptr;
  for (int64_t i = 0; i < rows; ++i) {
    bool visible = created.IsValid(i) && created_values[i] <= snapshot_lsn;
    if (visible && deleted != nullptr && deleted->IsValid(i)) visible = snapshot_lsn < deleted_values[i];
    if (visible) arrow::bit_util::SetBit(bits, i);
  }
  // A batch visible whole is the batch itself, not a copy.
  if (arrow::internal::CountSetBits(bits, 0, rows) == rows) return batch;
  // The mask has no validity bitmap, so none of its values is null.
  auto mask = std::make_shared<arrow::BooleanArray>(rows, std::shared_ptr<arrow::Buffer>(std::move(*bitmap)));
  auto filtered = filter_rows(batch, mask);
  if (!filtered.ok()) return make_error(code::kArrow, "Arrow visibility filter failed: " + filtered.status().ToString());
  return std::move(*filtered);
}

// Keeps every row but nulls deleted LSNs later than the snapshot, so such rows read as undeleted
// at it: with snapshot 10, deleted [5, 12, null] becomes [5, null, null]. With no such value, or
// no UInt64 deleted column, the batch is returned as it is.
Result<std::shared_ptr<arrow::RecordBatch>> hide_later_deletes(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                               std::uint64_t snapshot_lsn) {
  const int index = first_field_index(*batch->schema(), kDeletedLsnColumn);
  if (index < 0 || batch->column(index)->type_id() != arrow::Type::UINT64) return batch;
  const auto& deleted = static_cast<const arrow::UInt64Array&>(*batch->column(index));
  // An all-null column has nothing later than the snapshot.
  if (deleted.null_count() == deleted.length()) return batch;
  const int64_t rows = deleted.length();
  bool later = false;
  for (int64_t i = 0; i < rows && !later; ++i) later = deleted.IsValid(i) && deleted.Value(i) > snapshot_lsn;
  if (!later) return batch;
  arrow::UInt64Builder builder;
  // Reserving all rows up front is what lets the Unsafe appends below skip their capacity checks.
  if (!builder.Reserve(rows).ok()) return make_error(code::kArrow, "Arrow visibility filter failed: out of memory");
  for (int64_t i = 0; i < rows; ++i) {
    if (deleted.IsValid(i) && deleted.Value(i) <= snapshot_lsn) {
      builder.UnsafeAppend(deleted.Value(i));
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> hidden;
  if (const arrow::Status done = builder.Finish(&hidden); !done.ok()) {
    return make_error(code::kArrow, "Arrow visibility filter failed: " + done.ToString());
  }
  auto replaced = batch->SetColumn(index, batch->schema()->field(index), std::move(hidden));
  if (!replaced.ok()) return make_error(code::kArrow, "Arrow visibility filter failed: " + replaced.status().ToString());
  return std::move(*replaced);
}

Result<std::shared_ptr<arrow::Buffer>> filter_ipc_stream_visible(std::shared_ptr<arrow::Buffer> ipc_stream,
                                                                 std::uint64_t snapshot_lsn, bool declared_nulls) {
  // One batch at a time: read, check, filter, write, so the first problem in stream order is
  // the one reported.
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(ipc_stream)));
  // Names that are not UTF-8 would be encoded again into a stream that no reader takes back.
  VLM_TRY(check_schema_text(*reader.schema()));
  // The filtered stream keeps the input's schema unchanged.
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) throw std::bad_alloc();
  VLM_ASSIGN(IpcStreamWriter writer, IpcStreamWriter::open(reader.schema(), *sink));
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    // A null batch marks the end of the stream.
    if (batch == nullptr) break;
    if (declared_nulls) VLM_TRY(check_declared_nulls(*batch));
    VLM_ASSIGN(BatchPtr visible, filter_batch_visible(batch, snapshot_lsn));
    // A batch filtered down to zero rows is still written, so each input batch has one output
    // batch.
    VLM_TRY(writer.write(*visible));
  }
  VLM_TRY(writer.finish());
  auto stream = (*sink)->Finish();
  if (!stream.ok()) return make_error(code::kArrow, "Arrow IPC write failed: " + stream.status().ToString());
  return std::move(*stream);
}

// Without a snapshot, each chunk's bytes go straight into memory the sink allocates; with one,
// each chunk is read, filtered and handed to the sink as a new stream. Either way there is one
// stream per chunk, in manifest order, taken from the manifest the store holds, without reloading
// it or taking the lock.
Status scan_store_ipc_streams_into(const Store& store, std::optional<std::uint64_t> snapshot_lsn, StreamSink& sink) {
  for (const ChunkRef& chunk : store.manifest.chunks) {
    if (!snapshot_lsn.has_value()) {
      VLM_TRY(read_checked_chunk_into(store, chunk, [&sink](std::size_t size) { return sink.allocate(size); }));
      continue;
    }
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stored, read_chunk_ipc_stream(store, chunk, ChunkUse::kDecodedByCaller));
    // Bytes no checksum vouches for are held to what their schema declares of nulls too.
    VLM_ASSIGN(fs::path file, chunk_file(store, chunk));
    // Read again here only to learn whether a checksum exists: with none, the filter also checks
    // each batch's declared nulls.
    VLM_ASSIGN(std::optional<SegmentChecksum> checksum, load_chunk_checksum(file));
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> visible,
               filter_ipc_stream_visible(std::move(stored), *snapshot_lsn, !checksum.has_value()));
    VLM_TRY(sink.take(std::move(visible)));
  }
  return Status::ok();
}

Result<std::vector<std::shared_ptr<arrow::Buffer>>> scan_store_ipc_streams(const Store& store,
                                                                           std::optional<std::uint64_t> snapshot_lsn) {
  // Keeps each stream as its own buffer, in the order the scan produces them.
  class BufferSink final : public StreamSink {
   public:
    std::uint8_t* allocate(std::size_t size) override {
      auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(size));
      if (!allocated.ok()) return nullptr;
      std::uint8_t* data = (*allocated)->mutable_data();
      streams.push_back(std::move(*allocated));
      return data;
    }
    Status take(std::shared_ptr<arrow::Buffer> stream) override {
      streams.push_back(std::move(stream));
      return Status::ok();
    }
    std::vector<std::shared_ptr<arrow::Buffer>> streams;
  } sink;
  VLM_TRY(scan_store_ipc_streams_into(store, snapshot_lsn, sink));
  return std::move(sink.streams);
}

// Reads every listed chunk: verifies it against its checksum when one exists, decodes it and
// requires the same field names in each. chunk_count comes from the manifest, while batches and
// rows are summed over the decoded chunks.
Result<StoreSummary> scan_store_summary(const Store& store) {
  StoreSummary summary;
  summary.chunk_count = store.manifest.chunks.size();
  bool first = true;
  for (const ChunkRef& chunk : store.manifest.chunks) {
    VLM_ASSIGN(fs::path path, chunk_file(store, chunk));
    VLM_ASSIGN(std::optional<SegmentChecksum> checksum, load_chunk_checksum(path));
    if (checksum.has_value()) VLM_TRY(verify_column_segment_checksum(path, *checksum));
    VLM_ASSIGN(ColumnSegmentDecoded decoded, decode_column_segment(path));
    if (first) {
      summary.field_names = decoded.field_names;
      first = false;
    } else if (decoded.field_names != summary.field_names) {
      return make_error(code::kArrow, "column segment schema drift while scanning store");
    }
    summary.batch_count += decoded.batches.size();
    for (const ColumnBatchShape& batch : decoded.batches) summary.row_count += batch.row_count;
  }
  return summary;
}

}  // namespace velmora
