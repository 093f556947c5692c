#include "velmoradb/core/mapped_chunk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>
#include <utility>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/codec.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/guarded_mapping.h"
#include "velmoradb/core/header.h"

namespace velmora {
namespace {

// Files up to this size are read whole with one read: mapping and unmapping them costs more
// than copying them, and a small chunk's batches are few bytes.
constexpr std::uint64_t kMappedChunkMinimum = std::uint64_t{64} << 10;

// Consecutive batches smaller than this are joined into one (a copy of few bytes): a consumer
// pays for every batch it takes over, whatever its size, and a store of many small appends
// would otherwise cost that once per chunk.
constexpr int64_t kSmallBatchRows = 4096;

VelmoraError corrupt(const char* prefix, const fs::path& path) {
  return make_error(code::kArrow, prefix + display(path));
}

// The whole mapped file as an Arrow buffer. Every slice of it (the payload, and every buffer a
// batch decodes to) holds it as its parent, and it holds the mapping: the pages stay mapped
// while anything reads them, after the file is unlinked or its bundle closed.
class MappedFileBuffer final : public arrow::Buffer {
 public:
  explicit MappedFileBuffer(std::shared_ptr<const GuardedMapping> mapping)
      : arrow::Buffer(mapping->bytes().data(), static_cast<int64_t>(mapping->bytes().size())),
        mapping_(std::move(mapping)) {}

 private:
  std::shared_ptr<const GuardedMapping> mapping_;
};

// Where a chunk's files are opened from: the store directory opened once for a whole scan (a
// chunk's relative path then walks two names, not the bundle's whole path), or nothing.
struct ChunkDirectory {
  int fd = -1;
};

// Opens the file at `relative` in `directory` (else at `path`) for reading without blocking on
// a FIFO; -1 with errno on failure.
int open_read_only(ChunkDirectory directory, const fs::path& relative, const fs::path& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  return directory.fd >= 0 ? ::openat(directory.fd, relative.c_str(), kFlags) : ::open(path.c_str(), kFlags);
}

// load_chunk_checksum in one open, one stat and one read, with the same outcomes.
Result<std::optional<SegmentChecksum>> read_chunk_checksum(ChunkDirectory directory, const fs::path& relative_chunk,
                                                           const fs::path& chunk_path) {
  const fs::path path = chunk_checksum_file(chunk_path);
  const int fd = open_read_only(directory, chunk_checksum_file(relative_chunk), path);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SegmentChecksum>();
    return io_error(errno);
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return io_error(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != SegmentChecksum::kEncodedLength) {
    return corrupt("chunk checksum file is corrupt: ", path);
  }
  std::uint8_t bytes[SegmentChecksum::kEncodedLength];
  VLM_TRY(read_fully_at(file, 0, bytes, sizeof bytes));
  VLM_ASSIGN(SegmentChecksum checksum,
             SegmentChecksum::decode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), path));
  return std::optional<SegmentChecksum>(checksum);
}

// The structural checks of every segment reader, in their order, over the file's bytes.
Result<ColumnSegmentInfo> check_segment_bytes(std::span<const std::uint8_t> bytes, const fs::path& path) {
  const std::uint64_t length = bytes.size();
  if (length < kMinColumnSegmentSize) return corrupt("column segment is too small: ", path);
  if (!has_magic(bytes.first(kHeaderSize))) return corrupt("invalid column segment magic: ", path);
  const SegmentTrailer trailer = SegmentTrailer::decode_from(bytes.data() + length - SegmentTrailer::kEncodedLength);
  // F comes from the file itself: bound it before it is used to slice anything.
  if (trailer.footer_offset < kPayloadOffset || trailer.footer_offset > length - SegmentTrailer::kEncodedLength) {
    return corrupt("invalid column footer offset: ", path);
  }
  const auto footer_length = static_cast<std::size_t>(length - SegmentTrailer::kEncodedLength - trailer.footer_offset);
  const auto footer_bytes = bytes.subspan(static_cast<std::size_t>(trailer.footer_offset), footer_length);
  if (crc32(footer_bytes) != trailer.footer_crc) return corrupt("column footer checksum mismatch: ", path);
  ColumnSegmentInfo info;
  VLM_ASSIGN(ColumnSegmentFooter footer,
             decode_footer(std::string_view(reinterpret_cast<const char*>(footer_bytes.data()), footer_length)));
  static_cast<ColumnSegmentFooter&>(info) = std::move(footer);
  if (trailer.footer_offset - kPayloadOffset != info.payload_size) {
    return corrupt("column payload size mismatch: ", path);
  }
  VLM_TRY(validate_codec(info.codec));
  info.payload_offset = kPayloadOffset;
  info.payload_length = trailer.footer_offset - kPayloadOffset;
  info.footer_offset = trailer.footer_offset;
  return info;
}

Status check_counts(const ChunkStream& stream, std::uint64_t rows, std::uint64_t batches) {
  if (rows != stream.row_count) {
    return make_error(code::kArrow, "column row count mismatch: footer=" + std::to_string(stream.row_count) +
                                        ", decoded=" + std::to_string(rows));
  }
  if (batches != stream.batch_count) {
    return make_error(code::kArrow, "column batch count mismatch: footer=" + std::to_string(stream.batch_count) +
                                        ", decoded=" + std::to_string(batches));
  }
  return Status::ok();
}

// The chunk read by the file readers, for what a mapping does not serve: files that are not
// regular, or too small to be a segment (their error is the file readers' own), and
// compressed payloads. The footer's counts come from a structural read of their own.
Result<ChunkStream> read_chunk_unmapped(const Store& store, const ChunkRef& chunk, const fs::path& path) {
  ChunkStream stream;
  VLM_ASSIGN(stream.bytes, read_chunk_ipc_stream(store, chunk, ChunkUse::kDecodedByCaller));
  VLM_ASSIGN(std::optional<SegmentChecksum> checksum, load_chunk_checksum(path));
  stream.checksummed = checksum.has_value();
  if (!stream.checksummed) {
    VLM_ASSIGN(ColumnSegmentInfo info, read_column_segment_info(path));
    stream.row_count = info.row_count;
    stream.batch_count = info.batch_count;
  }
  return stream;
}

bool same_names_and_types(const arrow::Schema& left, const arrow::Schema& right) {
  if (left.num_fields() != right.num_fields()) return false;
  for (int i = 0; i < left.num_fields(); ++i) {
    if (left.field(i)->name() != right.field(i)->name() || !left.field(i)->type()->Equals(*right.field(i)->type())) {
      return false;
    }
  }
  return true;
}

// Whether every row of `batch` is visible at `snapshot_lsn` in the common case: no row deleted
// and none created after the snapshot, told by one pass over the creation numbers instead of
// the filter's row-by-row mask. False also for anything else (deletes, nulls, other types), for
// filter_batch_visible to decide and check.
bool visible_whole(const arrow::RecordBatch& batch, std::uint64_t snapshot_lsn) {
  const arrow::Schema& schema = *batch.schema();
  const int created_index = first_field_index(schema, kCreatedLsnColumn);
  if (created_index < 0 || schema.field(created_index)->type()->id() != arrow::Type::UINT64) return false;
  const int deleted_index = first_field_index(schema, kDeletedLsnColumn);
  if (deleted_index >= 0 && (schema.field(deleted_index)->type()->id() != arrow::Type::UINT64 ||
                             batch.column(deleted_index)->null_count() != batch.num_rows())) {
    return false;
  }
  const auto& created = static_cast<const arrow::UInt64Array&>(*batch.column(created_index));
  if (created.null_count() != 0) return false;
  const std::uint64_t* values = created.raw_values();
  std::uint64_t latest = 0;
  for (int64_t i = 0; i < created.length(); ++i) latest = std::max(latest, values[i]);
  return latest <= snapshot_lsn;
}

// Schema::Equals with metadata, without the fingerprints it would compute (and keep) for every
// chunk's new schema: field by field, then the schema's own metadata.
bool same_schema(const arrow::Schema& left, const arrow::Schema& right) {
  if (left.num_fields() != right.num_fields()) return false;
  for (int i = 0; i < left.num_fields(); ++i) {
    if (!left.field(i)->Equals(*right.field(i), /*check_metadata=*/true)) return false;
  }
  const auto& left_metadata = left.metadata();
  const auto& right_metadata = right.metadata();
  const bool left_empty = left_metadata == nullptr || left_metadata->size() == 0;
  const bool right_empty = right_metadata == nullptr || right_metadata->size() == 0;
  if (left_empty || right_empty) return left_empty == right_empty;
  return left_metadata->Equals(*right_metadata);
}


Result<ChunkStream> map_chunk_at(const Store& store, const ChunkRef& chunk, ChunkDirectory directory) {
  VLM_ASSIGN(fs::path path, chunk_file(store, chunk));
  const fs::path relative(chunk.path);
  // A path the system cannot be given whole goes to the file readers, which refuse it.
  if (chunk.path.find('\0') != std::string::npos) return read_chunk_unmapped(store, chunk, path);
  const int fd = open_read_only(directory, relative, path);
  if (fd < 0) return read_chunk_unmapped(store, chunk, path);
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) < kMinColumnSegmentSize) {
    return read_chunk_unmapped(store, chunk, path);
  }
  std::shared_ptr<arrow::Buffer> whole;
  std::shared_ptr<const GuardedMapping> mapping;
  if (static_cast<std::uint64_t>(info.st_size) < kMappedChunkMinimum) {
    auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(info.st_size));
    if (!allocated.ok()) throw std::bad_alloc();
    VLM_TRY(read_fully_at(file, 0, (*allocated)->mutable_data(), static_cast<std::size_t>(info.st_size)));
    whole = std::move(*allocated);
  } else {
    VLM_ASSIGN(GuardedMapping mapped, GuardedMapping::map(file));
    mapping = std::make_shared<const GuardedMapping>(std::move(mapped));
    whole = std::make_shared<MappedFileBuffer>(mapping);
  }
  const std::span<const std::uint8_t> bytes(whole->data(), static_cast<std::size_t>(whole->size()));
  VLM_ASSIGN(ColumnSegmentInfo segment, check_segment_bytes(bytes, path));
  VLM_ASSIGN(std::optional<SegmentChecksum> checksum, read_chunk_checksum(directory, relative, path));
  if (checksum.has_value() && (bytes.size() != checksum->length || crc32(bytes) != checksum->crc)) {
    return corrupt("column segment checksum mismatch: ", path);
  }
  // The file shrank under the mapping while it was read: what was read is zeros.
  if (mapping != nullptr && mapping->changed()) return io_error_text("failed to fill whole buffer");
  if (segment.codec != kCodecNone) return read_chunk_unmapped(store, chunk, path);
  ChunkStream stream;
  stream.checksummed = checksum.has_value();
  stream.row_count = segment.row_count;
  stream.batch_count = segment.batch_count;
  stream.bytes = arrow::SliceBuffer(std::move(whole), static_cast<int64_t>(segment.payload_offset),
                                    static_cast<int64_t>(segment.payload_length));
  return stream;
}

Result<ChunkBatches> read_chunk_batches_at(const Store& store, const ChunkRef& chunk,
                                           const std::optional<std::vector<std::string>>& columns,
                                           std::optional<std::uint64_t> snapshot_lsn, ChunkDirectory directory) {
  VLM_ASSIGN(ChunkStream stream, map_chunk_at(store, chunk, directory));
  std::optional<IpcStreamReader> opened;
  if (columns.has_value()) {
    std::vector<std::string> names = *columns;
    if (snapshot_lsn.has_value()) {
      names.push_back(std::string(kCreatedLsnColumn));
      names.push_back(std::string(kDeletedLsnColumn));
    }
    VLM_ASSIGN(opened, IpcStreamReader::open_fields(stream.bytes, names));
  } else {
    VLM_ASSIGN(opened, IpcStreamReader::open(stream.bytes));
  }
  IpcStreamReader& reader = *opened;
  VLM_TRY(check_schema_text(*reader.schema()));

  ChunkBatches result;
  std::vector<int> order;
  if (columns.has_value()) {
    arrow::FieldVector fields;
    for (const std::string& name : *columns) {
      const int at = first_field_index(*reader.schema(), name);
      if (at < 0) {
        return make_error(code::kArrow, std::string(store.traits->store_word) + " store " +
                                            quote_name(store.manifest.local_name) + " has no column " +
                                            quote_name(name));
      }
      order.push_back(at);
      fields.push_back(reader.schema()->field(at));
    }
    result.schema = arrow::schema(std::move(fields));
  } else {
    result.schema = reader.schema();
  }

  std::uint64_t rows = 0;
  std::uint64_t batches = 0;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) break;
    // Nor does a checksum vouch for what the schema declares of nulls.
    if (!stream.checksummed) VLM_TRY(check_declared_nulls(*batch));
    ++batches;
    rows += static_cast<std::uint64_t>(batch->num_rows());
    if (snapshot_lsn.has_value() && !visible_whole(*batch, *snapshot_lsn)) {
      VLM_ASSIGN(batch, filter_batch_visible(batch, *snapshot_lsn));
      VLM_ASSIGN(batch, hide_later_deletes(batch, *snapshot_lsn));
    }
    if (batch->num_rows() == 0) continue;
    if (columns.has_value()) {
      arrow::ArrayVector picked;
      picked.reserve(order.size());
      for (const int at : order) picked.push_back(batch->column(at));
      batch = arrow::RecordBatch::Make(result.schema, batch->num_rows(), std::move(picked));
    }
    result.batches.push_back(std::move(batch));
  }
  // Bytes no checksum vouches for are held to the footer's account of them.
  if (!stream.checksummed) VLM_TRY(check_counts(stream, rows, batches));
  return result;
}

}  // namespace

Result<ChunkStream> map_chunk_ipc_stream(const Store& store, const ChunkRef& chunk) {
  return map_chunk_at(store, chunk, ChunkDirectory{});
}

Result<ChunkBatches> read_chunk_batches(const Store& store, const ChunkRef& chunk,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::optional<std::uint64_t> snapshot_lsn) {
  return read_chunk_batches_at(store, chunk, columns, snapshot_lsn, ChunkDirectory{});
}

Result<std::optional<ChunkBatches>> read_store_batches(const Store& store, std::optional<std::uint64_t> snapshot_lsn,
                                                       bool join_small,
                                                       const std::optional<std::vector<std::string>>& columns) {
  if (store.manifest.chunks.empty()) return std::optional<ChunkBatches>();
  // Not opened (gone, not a directory): every chunk is opened by its whole path, and fails so.
  const FileDescriptor directory(::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<ChunkBatches> chunks;
  chunks.reserve(store.manifest.chunks.size());
  bool equal = true;
  for (const ChunkRef& chunk : store.manifest.chunks) {
    VLM_ASSIGN(ChunkBatches read, read_chunk_batches_at(store, chunk, columns, snapshot_lsn, ChunkDirectory{directory.fd()}));
    if (!chunks.empty()) {
      const arrow::Schema& first = *chunks.front().schema;
      if (!same_names_and_types(first, *read.schema)) {
        return make_error(code::kArrow, "column segment schema drift while scanning store");
      }
      equal = equal && same_schema(first, *read.schema);
    }
    chunks.push_back(std::move(read));
  }
  ChunkBatches all;
  all.schema = chunks.front().schema;
  if (!equal) {
    arrow::FieldVector relaxed;
    for (const auto& field : all.schema->fields()) relaxed.push_back(arrow::field(field->name(), field->type()));
    all.schema = arrow::schema(std::move(relaxed));
  }
  std::vector<BatchPtr> small;  // a run of consecutive small batches, not yet joined
  auto join_run = [&]() -> Status {
    if (small.size() == 1) all.batches.push_back(std::move(small.front()));
    if (small.size() > 1) {
      auto joined = arrow::ConcatenateRecordBatches(small);
      if (!joined.ok()) return make_error(code::kArrow, "Arrow concatenation failed: " + joined.status().ToString());
      all.batches.push_back(std::move(*joined));
    }
    small.clear();
    return Status::ok();
  };
  int64_t small_rows = 0;
  for (ChunkBatches& chunk : chunks) {
    for (BatchPtr& batch : chunk.batches) {
      // Relabelled, not copied: the columns are the decoded ones. Under the one schema object
      // the joins below compare schemas by identity, not field by field.
      const bool small_one = join_small && batch->num_rows() < kSmallBatchRows;
      if (!equal || small_one) {
        batch = arrow::RecordBatch::Make(all.schema, batch->num_rows(), batch->columns());
      }
      if (!small_one || small_rows + batch->num_rows() > kSmallBatchRows * 16) {
        VLM_TRY(join_run());
        small_rows = 0;
      }
      if (!small_one) {
        all.batches.push_back(std::move(batch));
        continue;
      }
      small_rows += batch->num_rows();
      small.push_back(std::move(batch));
    }
  }
  VLM_TRY(join_run());
  return std::optional<ChunkBatches>(std::move(all));
}

}  // namespace velmora
