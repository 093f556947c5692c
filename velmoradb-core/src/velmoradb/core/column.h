// Column segments: one Arrow IPC stream per file, stored as is or compressed, behind the
// common header and before a checksummed JSON footer.
//
//   [0, 24)          pack_header()
//   [24, F)          payload: the stream after the footer's codec
//   [F, L-12)        footer: compact JSON (ColumnSegmentFooter)
//   [L-12, L-4)      F as u64
//   [L-4, L)         CRC-32 of the footer bytes
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/io.h"

namespace velmora {

inline constexpr std::size_t kMinColumnSegmentSize = 36;
inline constexpr std::uint64_t kPayloadOffset = 24;

// Codecs: "none", "lz4", "zstd"; names are exact and case-sensitive.
Status validate_codec(std::string_view codec);
Result<std::string> compress_payload(std::string_view stream, std::string_view codec);
Result<std::string> decompress_payload(std::string_view payload, std::string_view codec);

struct ColumnSegmentFooter {
  std::uint32_t format_version = 1;
  std::string codec;
  std::uint64_t row_count = 0;
  std::uint64_t batch_count = 0;
  std::string schema;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t payload_size = 0;
};

struct ColumnSegmentParts {
  ColumnSegmentFooter footer;
  std::uint64_t payload_offset = kPayloadOffset;
  std::uint64_t payload_length = 0;
  std::uint64_t footer_offset = 0;
  std::string payload;
};

struct ColumnSegmentInfo {
  std::uint32_t format_version = 1;
  std::string codec;
  std::uint64_t row_count = 0;
  std::uint64_t batch_count = 0;
  std::string schema;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t payload_offset = kPayloadOffset;
  std::uint64_t payload_length = 0;
  std::uint64_t footer_offset = 0;
};

struct ColumnBatchShape {
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
};

struct ColumnSegmentDecoded {
  ColumnSegmentInfo info;
  std::vector<std::string> field_names;
  std::vector<ColumnBatchShape> batches;
};

// File primitives.
Status write_column_segment_parts(const fs::path& path, std::string_view payload, const ColumnSegmentFooter& footer);
Result<ColumnSegmentParts> read_column_segment_parts(const fs::path& path);

// The info of a segment after the structural read checks; the payload is not decompressed.
Result<ColumnSegmentInfo> read_column_segment_info(const fs::path& path);

// The contract the stores rest on.
Result<ColumnSegmentInfo> write_column_segment_ipc_stream(const fs::path& path, std::string_view stream,
                                                          std::string_view codec);
// Writes record batches the engine holds as one stream into a stored ("none") segment at
// `path`: the same file as write_column_segment_ipc_stream(path, stream of `batches`, "none")
// would write, but encoded once, straight into the file, with no stream buffer in between.
Result<ColumnSegmentInfo> write_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Exactly the bytes given to the writer, whatever the codec.
Result<std::string> read_column_segment_ipc_stream(const fs::path& path);
// Memory for a stream being read: `size` writable bytes owned by the caller, or nullptr when
// they cannot be had.
using StreamAllocator = std::function<std::uint8_t*(std::size_t size)>;

// As read_column_segment_ipc_stream, with the stream landing in memory from `allocate`: for
// "none" the payload is read from the file straight into it, with no buffer in between.
Status read_column_segment_ipc_stream_into(const fs::path& path, const StreamAllocator& allocate);

// The leading bytes of a segment's stream that hold its schema message (for "none" only that
// much is read from the file), after the same structural checks as every read.
Result<std::string> read_column_segment_stream_head(const fs::path& path);

// Fully verified: structure, payload, the stream and every batch, the footer's counts.
Result<ColumnSegmentDecoded> decode_column_segment(const fs::path& path);

}  // namespace velmora
