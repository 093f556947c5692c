// Column segments: one Arrow IPC stream per file, stored as is or compressed, behind the
// common header and before a checksummed JSON footer.
//
//   [0, 24)          pack_header()
//   [24, F)          payload: the stream after the footer's codec
//   [F, L-12)        footer: compact JSON (ColumnSegmentFooter)
//   [L-12, L)        trailer: F as u64, then the CRC-32 of the footer bytes (SegmentTrailer)
//
// Every reader goes through the same structural checks, in the same order. Readers that decode
// the stream pull the payload through the codec on demand, so memory follows what the stream
// really holds and not what a compressed payload could inflate to.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/io.h"

namespace velmora {

inline constexpr std::uint64_t kPayloadOffset = kHeaderSize;

struct ColumnSegmentFooter {
  std::uint32_t format_version = 1;
  std::string codec;
  std::uint64_t row_count = 0;
  std::uint64_t batch_count = 0;
  std::string schema;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t payload_size = 0;
};

// The footer's compact JSON, and back (VLM-9000 on either side).
Result<std::string> encode_footer(const ColumnSegmentFooter& footer);
Result<ColumnSegmentFooter> decode_footer(std::string_view text);

// The 12 bytes that end every segment file.
struct SegmentTrailer {
  static constexpr std::size_t kEncodedLength = 12;
  std::uint64_t footer_offset = 0;
  std::uint32_t footer_crc = 0;

  void encode_to(std::uint8_t* out) const;
  static SegmentTrailer decode_from(const std::uint8_t* in);
};

// The length and CRC-32 of a whole segment file, header to trailer. The segment's own checksums
// cover its header and footer only; a store keeps this one beside every chunk it writes, in a
// file of its own, so that the chunk's bytes stay exactly those of any other segment.
//
//   [0, 24)    pack_header()
//   [24, 32)   length of the segment file, u64
//   [32, 36)   CRC-32 of the whole segment file
//   [36, 40)   CRC-32 of bytes [0, 36)
struct SegmentChecksum {
  static constexpr std::size_t kEncodedLength = kHeaderSize + 16;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;

  std::array<std::uint8_t, kEncodedLength> encode() const;
  // VLM-7001 "chunk checksum file is corrupt: {path}" for bytes that are not such a record.
  static Result<SegmentChecksum> decode(std::string_view bytes, const fs::path& path);
};

// Header and trailer around an empty payload and an empty footer.
inline constexpr std::size_t kMinColumnSegmentSize = kHeaderSize + SegmentTrailer::kEncodedLength;

struct ColumnSegmentParts {
  ColumnSegmentFooter footer;
  std::uint64_t payload_offset = kPayloadOffset;
  std::uint64_t payload_length = 0;
  std::uint64_t footer_offset = 0;
  std::string payload;
};

// What the readers report of a segment: its footer and where its parts lie.
struct ColumnSegmentInfo : ColumnSegmentFooter {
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

// The info of a segment after the structural read checks; the payload is not read.
Result<ColumnSegmentInfo> read_column_segment_info(const fs::path& path);

// The contract the stores rest on.
Result<ColumnSegmentInfo> write_column_segment_ipc_stream(const fs::path& path, std::string_view stream,
                                                          std::string_view codec);
// Exactly the bytes given to the writer, whatever the codec.
Result<std::string> read_column_segment_ipc_stream(const fs::path& path);
// Fully verified: structure, payload, the stream and every batch, the footer's counts.
Result<ColumnSegmentDecoded> decode_column_segment(const fs::path& path);

// A stored ("none") segment of record batches the engine holds, encoded once straight into its
// temporary file (the same bytes as writing their stream with write_column_segment_ipc_stream),
// not yet in place: commit() renames it over the target.
class PreparedSegment {
 public:
  Status commit() { return file_.commit(); }
  // The whole file's length and CRC-32, taken as it was written.
  const SegmentChecksum& checksum() const { return checksum_; }

 private:
  friend Result<PreparedSegment> prepare_column_segment_batches(const fs::path& path,
                                                                const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
  PreparedSegment(AtomicFile file, SegmentChecksum checksum) : file_(std::move(file)), checksum_(checksum) {}
  AtomicFile file_;
  SegmentChecksum checksum_;
};

Result<PreparedSegment> prepare_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
// Prepared, committed and read back.
Result<ColumnSegmentInfo> write_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Only the stream's schema (for a stored payload, only the schema message is read).
Result<std::shared_ptr<arrow::Schema>> read_column_segment_schema(const fs::path& path);

// Memory for a stream being read: `size` writable bytes owned by the caller, or nullptr when
// they cannot be had.
using StreamAllocator = std::function<std::uint8_t*(std::size_t size)>;

// The stream bytes of a segment, landing in memory from `allocate`. A stored payload is read
// from the file straight into it and is returned exactly. A compressed payload is decoded
// message by message, each message's framing checked as it comes (VLM-7001 "invalid Arrow IPC
// stream: ..." when it is not a stream), and ends at the stream's end-of-stream marker.
//
// `check` makes sure of the bytes before the call returns them as good: with a checksum, the
// whole file must match it (VLM-7001 "column segment checksum mismatch: {path}"; a stored
// payload is summed as it is read, in no extra pass); with `decode`, every batch of the stream
// is decoded and validated in full and the footer's counts must agree, as decode_column_segment
// checks them. On failure the memory handed out holds nothing to use.
struct SegmentReadCheck {
  std::optional<SegmentChecksum> checksum;
  bool decode = false;
};
Status read_column_segment_ipc_stream_into(const fs::path& path, const StreamAllocator& allocate,
                                           const SegmentReadCheck& check = {});

// The whole file against `checksum`, in one pass of bounded memory.
Status verify_column_segment_checksum(const fs::path& path, const SegmentChecksum& checksum);

}  // namespace velmora
