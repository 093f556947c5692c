/*
 * Reads, writes and rebuilds the bundle's clock file. encode_clock lays out the magic, the lsn and
 * the commit count as little-endian u64 values, followed by a CRC-32 over those 24 bytes.
 * decode_clock checks size, magic and CRC before it uses the numbers. read_clock tells a missing
 * file apart from a dangling link or damaged bytes. current_clock falls back to stored_lsn_ceiling
 * only when a write lock file exists, and that function scans the version columns of every node
 * and edge store. read_snapshot sits on top, and a snapshot that is asked for wins without
 * touching disk.
 */
#include "velmoradb/db/clock.h"

#include <arrow/api.h>

#include <algorithm>

#include "velmoradb/core/header.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/mapped_chunk.h"
#include "velmoradb/core/storage.h"

namespace velmora::db {
namespace {

constexpr std::string_view kClockMagic = "VLMRCLK1";
// The 8 magic bytes plus two 8-byte numbers make 24. The CRC covers these 24 bytes, and its own
// four bytes bring the file to kClockFileSize, 28.
constexpr std::size_t kClockBodySize = 24;

void put_u64(std::string& out, std::uint64_t value) {
  // Least significant byte first, so 5 is written as 05 00 00 00 00 00 00 00.
  for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
}

std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  // Walks from the highest byte down so each shift rebuilds the little-endian value: 05 00 00 00
  // 00 00 00 00 gives 5.
  for (int byte = 7; byte >= 0; --byte) value = (value << 8) | static_cast<unsigned char>(bytes[at + byte]);
  return value;
}

VelmoraError corrupt_clock(const fs::path& path) {
  return io_error_text("bundle clock file is corrupt: " + display(path));
}

// The highest version number in one version column (nulls, rows never deleted, left out).
std::uint64_t column_ceiling(const arrow::Array& column) {
  // A column of any other type adds nothing to the ceiling rather than raising an error.
  if (column.type_id() != arrow::Type::UINT64) return 0;
  const auto& values = static_cast<const arrow::UInt64Array&>(column);
  std::uint64_t ceiling = 0;
  for (std::int64_t row = 0; row < values.length(); ++row) {
    if (values.IsValid(row)) ceiling = std::max(ceiling, values.Value(row));
  }
  return ceiling;
}

Result<std::uint64_t> store_ceiling(const StoreTraits& traits, const fs::path& dir) {
  // A directory without a manifest is a store still being created: it holds no rows.
  if (!path_exists(dir / std::string(kStoreManifestFileName))) return std::uint64_t{0};
  VLM_ASSIGN(StoreManifest manifest, load_store_manifest(traits, dir));
  const Store store{&traits, dir, std::move(manifest)};
  const std::vector<std::string> columns{std::string(kCreatedLsnColumn), std::string(kDeletedLsnColumn)};
  std::uint64_t ceiling = 0;
  for (const ChunkRef& chunk : store.manifest.chunks) {
    // Reads only the two version columns of each chunk and takes the maximum over both, created
    // and deleted alike.
    VLM_ASSIGN(ChunkBatches read, read_chunk_batches(store, chunk, columns, std::nullopt));
    for (const auto& batch : read.batches) {
      for (int column = 0; column < batch->num_columns(); ++column) {
        ceiling = std::max(ceiling, column_ceiling(*batch->column(column)));
      }
    }
  }
  return ceiling;
}

}  // namespace

std::string encode_clock(const ClockState& clock) {
  std::string bytes(kClockMagic);
  put_u64(bytes, clock.lsn);
  put_u64(bytes, clock.commits);
  const std::uint32_t check = crc32(bytes.data(), bytes.size());
  // The CRC is appended little-endian too, in the byte order decode_clock reads back.
  for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<char>((check >> (8 * byte)) & 0xff));
  return bytes;
}

Result<ClockState> decode_clock(std::string_view bytes, const fs::path& path) {
  // The size check comes first so the fixed offsets below stay in range. A file of 27 or 29 bytes
  // is corrupt.
  if (bytes.size() != kClockFileSize || bytes.substr(0, kClockMagic.size()) != kClockMagic) return corrupt_clock(path);
  std::uint32_t stored = 0;
  for (int byte = 3; byte >= 0; --byte) {
    stored = (stored << 8) | static_cast<unsigned char>(bytes[kClockBodySize + byte]);
  }
  if (stored != crc32(bytes.data(), kClockBodySize)) return corrupt_clock(path);
  return ClockState{get_u64(bytes, 8), get_u64(bytes, 16)};
}

Result<std::optional<ClockState>> read_clock(const fs::path& bundle) {
  const fs::path path = bundle / std::string(kClockFileName);
  // is_link is checked as well, so a link whose target is gone is not taken for an absent clock.
  if (!path_exists(path) && !is_link(path)) return std::optional<ClockState>{};
  Result<FileDescriptor> file = open_for_reading(path);
  if (!file.is_ok() && is_link(path)) return io_error_text("bundle clock file is a link to nothing: " + display(path));
  if (!file.is_ok()) return file.error();
  // Reading one byte more than a clock holds lets decode_clock reject an overlong file instead of
  // reading only its first 28 bytes.
  VLM_ASSIGN(std::string bytes, read_at_most(file.value(), kClockFileSize + 1));
  VLM_ASSIGN(ClockState clock, decode_clock(bytes, path));
  return std::optional<ClockState>{clock};
}

Status write_clock(const fs::path& bundle, const ClockState& clock) {
  const std::string bytes = encode_clock(clock);
  return write_file_atomic(bundle / std::string(kClockFileName), "_clock", {bytes});
}

Result<std::uint64_t> stored_lsn_ceiling(const fs::path& bundle) {
  std::uint64_t ceiling = 0;
  for (const StoreTraits* traits : {&kNodeStoreTraits, &kEdgeStoreTraits}) {
    const fs::path directory = bundle / traits->directory;
    VLM_ASSIGN(std::vector<std::string> names, list_store_dirs(directory));
    for (const std::string& name : names) {
      VLM_ASSIGN(std::uint64_t store, store_ceiling(*traits, directory / name));
      ceiling = std::max(ceiling, store);
    }
  }
  return ceiling;
}

Result<std::optional<ClockState>> current_clock(const fs::path& bundle) {
  VLM_ASSIGN(std::optional<ClockState> clock, read_clock(bundle));
  if (clock.has_value()) return clock;
  const fs::path lock = bundle / std::string(kWriteLockFileName);
  // Without a lock file the bundle was never written through transactions, so the result is
  // nullopt and readers see every stored row.
  if (!path_exists(lock) && !is_link(lock)) return clock;
  VLM_ASSIGN(std::uint64_t ceiling, stored_lsn_ceiling(bundle));
  // The commit count cannot be recovered from the stores, so a rebuilt clock carries 0 commits.
  return std::optional<ClockState>{ClockState{ceiling, 0}};
}

Result<std::optional<std::uint64_t>> read_snapshot(const fs::path& bundle, std::optional<std::uint64_t> asked) {
  if (asked.has_value()) return asked;
  VLM_ASSIGN(std::optional<ClockState> clock, current_clock(bundle));
  if (!clock.has_value()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{clock->lsn};
}

}  // namespace velmora::db
