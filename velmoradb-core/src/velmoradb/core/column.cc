#include "velmoradb/core/column.h"

#include <arrow/io/buffered.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/codec.h"
#include "velmoradb/core/json.h"

namespace velmora {
namespace {

// Stream pieces decoded from a compressed payload are handed out in growing steps, never
// more than the payload has produced so far plus one step: a length the stream only claims
// costs nothing until the bytes are there.
constexpr std::int64_t kDecodeStep = std::int64_t{1} << 20;

// Stored payloads are read from the file through a buffer of this size.
constexpr std::int64_t kFileReadBuffer = std::int64_t{256} << 10;

VelmoraError corrupt(const char* prefix, const fs::path& path) {
  return make_error(code::kArrow, prefix + display(path));
}

VelmoraError arrow_failure(const char* prefix, const arrow::Status& status) {
  return make_error(code::kArrow, prefix + status.ToString());
}

// An open segment file and its length, found by reading. A file that ends where its size says
// is read in place; one that does not (the files of /proc and /sys report 0 or a page) is read
// to its end once and served from memory. An empty device (/dev/null) is an empty file.
struct SegmentFile {
  FileDescriptor file;
  std::uint64_t length = 0;
  std::optional<std::string> contents;  // the whole file, when it is not read in place

  static Result<SegmentFile> open(const fs::path& path) {
    SegmentFile segment;
    VLM_ASSIGN(segment.file, open_for_reading(path, Devices::kOpenEmpty));
    VLM_ASSIGN(segment.length, file_size(segment.file));
    VLM_ASSIGN(const bool in_place, ends_at(segment.file, segment.length));
    if (!in_place) {
      VLM_ASSIGN(segment.contents, read_to_end(segment.file, segment.length));
      segment.length = segment.contents->size();
    }
    return segment;
  }

  // Exactly `size` bytes at `offset`; a file that ends first fails ("failed to fill whole buffer").
  Status read_into(std::uint64_t offset, void* out, std::size_t size) const {
    if (!contents.has_value()) return read_fully_at(file, offset, out, size);
    if (offset > contents->size() || size > contents->size() - offset) {
      return io_error_text("failed to fill whole buffer");
    }
    std::memcpy(out, contents->data() + offset, size);
    return Status::ok();
  }

  Result<std::string> read(std::uint64_t offset, std::size_t size) const {
    std::string bytes(size, '\0');
    VLM_TRY(read_into(offset, bytes.data(), size));
    return bytes;
  }
};

// A segment whose structure passed every check: the open file, its footer and where it starts.
struct CheckedSegment {
  SegmentFile file;
  ColumnSegmentFooter footer;
  std::uint64_t footer_offset = 0;
  // The bytes around the payload as read, for a checksum of the whole file.
  std::array<std::uint8_t, kHeaderSize> header{};
  std::string footer_and_trailer;

  std::size_t payload_length() const { return static_cast<std::size_t>(footer_offset - kPayloadOffset); }

  // The payload read whole into aligned Arrow memory.
  Result<std::shared_ptr<arrow::Buffer>> read_payload() const {
    auto allocated = arrow::AllocateBuffer(static_cast<std::int64_t>(payload_length()));
    if (!allocated.ok()) throw std::bad_alloc();
    std::shared_ptr<arrow::Buffer> payload = std::move(*allocated);
    VLM_TRY(file.read_into(kPayloadOffset, payload->mutable_data(), payload_length()));
    return payload;
  }
};

// Every structural check of a segment, in order; the first failure is returned. Only the
// magic, the trailer and the footer are read.
Result<CheckedSegment> check_segment(const fs::path& path) {
  CheckedSegment checked;
  VLM_ASSIGN(checked.file, SegmentFile::open(path));
  const std::uint64_t length = checked.file.length;
  if (length < kMinColumnSegmentSize) return corrupt("column segment is too small: ", path);
  VLM_TRY(checked.file.read_into(0, checked.header.data(), checked.header.size()));
  if (!has_magic(checked.header)) return corrupt("invalid column segment magic: ", path);
  VLM_ASSIGN(std::string trailer_bytes, checked.file.read(length - SegmentTrailer::kEncodedLength,
                                                          SegmentTrailer::kEncodedLength));
  const SegmentTrailer trailer = SegmentTrailer::decode_from(reinterpret_cast<const std::uint8_t*>(trailer_bytes.data()));
  // F comes from the file itself: bound it before it is used to slice anything.
  if (trailer.footer_offset < kPayloadOffset || trailer.footer_offset > length - SegmentTrailer::kEncodedLength) {
    return corrupt("invalid column footer offset: ", path);
  }
  const auto footer_length = static_cast<std::size_t>(length - SegmentTrailer::kEncodedLength - trailer.footer_offset);
  VLM_ASSIGN(std::string footer_text, checked.file.read(trailer.footer_offset, footer_length));
  if (crc32(footer_text.data(), footer_text.size()) != trailer.footer_crc) {
    return corrupt("column footer checksum mismatch: ", path);
  }
  VLM_ASSIGN(checked.footer, decode_footer(footer_text));
  checked.footer_and_trailer = std::move(footer_text) + trailer_bytes;
  if (trailer.footer_offset - kPayloadOffset != checked.footer.payload_size) {
    return corrupt("column payload size mismatch: ", path);
  }
  VLM_TRY(validate_codec(checked.footer.codec));
  checked.footer_offset = trailer.footer_offset;
  return checked;
}

// Whole-file checksums are read in pieces of this size: each piece is summed while it is still
// in the processor's cache.
constexpr std::size_t kChecksumPiece = std::size_t{256} << 10;

VelmoraError checksum_mismatch(const fs::path& path) { return corrupt("column segment checksum mismatch: ", path); }

// The payload of a checked segment read into `out` piece by piece, and the CRC-32 of the whole
// file computed on the way.
Result<std::uint32_t> read_payload_summed(const CheckedSegment& segment, std::uint8_t* out) {
  std::uint32_t crc = crc32(segment.header.data(), segment.header.size());
  const std::size_t length = segment.payload_length();
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = std::min(kChecksumPiece, length - done);
    VLM_TRY(segment.file.read_into(kPayloadOffset + done, out + done, piece));
    crc = crc32(out + done, piece, crc);
    done += piece;
  }
  return crc32(segment.footer_and_trailer.data(), segment.footer_and_trailer.size(), crc);
}

ColumnSegmentInfo info_of(const ColumnSegmentFooter& footer, std::uint64_t footer_offset) {
  ColumnSegmentInfo info;
  static_cast<ColumnSegmentFooter&>(info) = footer;
  info.payload_length = footer_offset - kPayloadOffset;
  info.footer_offset = footer_offset;
  return info;
}

// A stored payload, read from the file only as far as the reader asks.
class PayloadFileStream final : public arrow::io::InputStream {
 public:
  PayloadFileStream(SegmentFile file, std::uint64_t length)
      : file_(std::make_shared<SegmentFile>(std::move(file))), length_(length) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(position_); }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(nbytes), length_ - position_));
    Status read = file_->read_into(kPayloadOffset + position_, out, size);
    if (!read.is_ok()) return arrow::Status::IOError(read.error().message);
    position_ += size;
    return static_cast<int64_t>(size);
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    const auto size = static_cast<int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(nbytes), length_ - position_));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(size));
    ARROW_ASSIGN_OR_RAISE(int64_t got, Read(size, buffer->mutable_data()));
    return arrow::SliceBuffer(std::move(buffer), 0, got);
  }

 private:
  std::shared_ptr<SegmentFile> file_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  bool closed_ = false;
};

// Hands a reader no more than what is left of a payload of `length` bytes. A stream reader asks
// for as many bytes as a message claims, and the buffered stream beneath sizes its result by
// the request before reading: bounded here, a claimed length costs nothing beyond the payload.
class BoundedInputStream final : public arrow::io::InputStream {
 public:
  BoundedInputStream(std::shared_ptr<arrow::io::InputStream> input, std::uint64_t length)
      : input_(std::move(input)), length_(length) {}

  arrow::Status Close() override { return input_->Close(); }
  bool closed() const override { return input_->closed(); }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(position_); }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t got, input_->Read(bounded(nbytes), out));
    position_ += static_cast<std::uint64_t>(got);
    return got;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, input_->Read(bounded(nbytes)));
    position_ += static_cast<std::uint64_t>(buffer->size());
    return buffer;
  }

 private:
  // A negative request goes through as it is, for the stream beneath to refuse.
  int64_t bounded(int64_t nbytes) const {
    if (nbytes <= 0) return nbytes;
    return static_cast<int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(nbytes), length_ - position_));
  }

  std::shared_ptr<arrow::io::InputStream> input_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

// A compressed payload decoded as the reader asks. With `keep`, every byte handed out is kept
// (as the buffers handed out, without a copy) so that a reader can have the decoded stream too.
class DecompressingStream final : public arrow::io::InputStream {
 public:
  DecompressingStream(std::shared_ptr<arrow::Buffer> payload, PayloadDecompressor decompressor, bool keep)
      : payload_(std::move(payload)), decompressor_(std::move(decompressor)), keep_(keep) {}

  static Result<std::shared_ptr<DecompressingStream>> open(const CheckedSegment& segment, bool keep) {
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> payload, segment.read_payload());
    VLM_ASSIGN(PayloadDecompressor decompressor,
               PayloadDecompressor::open(std::string_view(*payload), segment.footer.codec));
    return std::make_shared<DecompressingStream>(std::move(payload), std::move(decompressor), keep);
  }

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t got, fill(static_cast<std::uint8_t*>(out), nbytes));
    if (keep_ && got > 0) {
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> copy, arrow::AllocateBuffer(got));
      std::memcpy(copy->mutable_data(), out, static_cast<std::size_t>(got));
      kept_.push_back(std::move(copy));
    }
    return got;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::ResizableBuffer> buffer,
                          arrow::AllocateResizableBuffer(std::min(nbytes, kDecodeStep)));
    int64_t filled = 0;
    while (filled < nbytes) {
      if (filled == buffer->size()) ARROW_RETURN_NOT_OK(buffer->Resize(std::min(nbytes, filled * 2)));
      ARROW_ASSIGN_OR_RAISE(int64_t got, fill(buffer->mutable_data() + filled, buffer->size() - filled));
      if (got == 0) break;
      filled += got;
    }
    ARROW_RETURN_NOT_OK(buffer->Resize(filled));
    std::shared_ptr<arrow::Buffer> result(std::move(buffer));
    if (keep_ && filled > 0) kept_.push_back(result);
    return result;
  }

  // The outcome of a reader that stopped with `reader_status`. A fault of the payload itself
  // outranks whatever the reader made of the bytes before it, wherever it lies: the rest of the
  // payload is decoded and dropped (bounded memory, however far it inflates) to find it.
  Status settle(Status reader_status) {
    if (!codec_error_.has_value()) {
      std::vector<std::uint8_t> scratch(static_cast<std::size_t>(kDecodeStep));
      for (;;) {
        Result<std::size_t> got = decompressor_.read(scratch.data(), scratch.size());
        if (!got.is_ok()) {
          codec_error_ = got.error();
          break;
        }
        if (got.value() == 0) break;
      }
    }
    if (codec_error_.has_value()) return *codec_error_;
    return reader_status;
  }

  std::size_t kept_size() const { return static_cast<std::size_t>(position_); }
  // Copies every byte handed out so far to `out` (kept_size() bytes).
  void copy_kept(std::uint8_t* out) const {
    for (const auto& piece : kept_) {
      std::memcpy(out, piece->data(), static_cast<std::size_t>(piece->size()));
      out += piece->size();
    }
  }

 private:
  arrow::Result<int64_t> fill(std::uint8_t* out, int64_t nbytes) {
    int64_t filled = 0;
    while (filled < nbytes) {
      Result<std::size_t> got = decompressor_.read(out + filled, static_cast<std::size_t>(nbytes - filled));
      if (!got.is_ok()) {
        codec_error_ = got.error();
        return arrow::Status::Invalid(got.error().message);
      }
      if (got.value() == 0) break;
      filled += static_cast<int64_t>(got.value());
    }
    position_ += filled;
    return filled;
  }

  std::shared_ptr<arrow::Buffer> payload_;  // the decompressor reads from it
  PayloadDecompressor decompressor_;
  bool keep_;
  std::vector<std::shared_ptr<arrow::Buffer>> kept_;
  std::optional<VelmoraError> codec_error_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// The stream input of a checked segment for a stream reader, and the way to conclude a read of it.
struct SegmentStream {
  std::shared_ptr<arrow::io::InputStream> input;
  std::shared_ptr<DecompressingStream> decompressing;  // null for a stored payload

  Status settle(Status reader_status) const {
    return decompressing ? decompressing->settle(std::move(reader_status)) : reader_status;
  }
};

Result<SegmentStream> stream_of(CheckedSegment&& segment) {
  if (segment.footer.codec == kCodecNone) {
    const std::uint64_t length = segment.payload_length();
    auto raw = std::make_shared<PayloadFileStream>(std::move(segment.file), length);
    auto buffered = arrow::io::BufferedInputStream::Create(kFileReadBuffer, arrow::default_memory_pool(), std::move(raw));
    if (!buffered.ok()) throw std::bad_alloc();
    return SegmentStream{std::make_shared<BoundedInputStream>(std::move(*buffered), length), nullptr};
  }
  VLM_ASSIGN(auto stream, DecompressingStream::open(segment, /*keep=*/false));
  return SegmentStream{stream, stream};
}

struct StreamInspection {
  std::string schema;
  std::uint64_t batch_count = 0;
  std::uint64_t row_count = 0;
};

// `declared`: also refuse a null a row reaches in a field declared not nullable (bytes no
// checksum vouches for).
Result<StreamInspection> inspect_stream(std::string_view stream, bool declared = false) {
  // Batches are zero-copy slices of the caller's bytes and are dropped before returning.
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(borrow_bytes(stream)));
  VLM_TRY(check_schema_text(*reader.schema()));
  StreamInspection inspection{schema_display(*reader.schema()), 0, 0};
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) break;
    if (declared) VLM_TRY(check_declared_nulls(*batch));
    ++inspection.batch_count;
    inspection.row_count += static_cast<std::uint64_t>(batch->num_rows());
  }
  return inspection;
}

// Writes one segment file: the header, then a payload (written in place by the caller), then
// footer and trailer; nothing is in place until commit.
// The checksum of the whole file is summed as the bytes go out.
class SegmentFileWriter {
 public:
  static Result<SegmentFileWriter> create(const fs::path& path) {
    VLM_TRY(make_parent_directories(path));
    VLM_ASSIGN(AtomicFile file, AtomicFile::create(path, "column"));
    SegmentFileWriter writer(std::move(file));
    const auto header = pack_header();
    VLM_TRY(writer.write(header.data(), header.size()));
    return writer;
  }

  int fd() const { return file_.fd(); }
  Status write(const void* bytes, std::size_t size) {
    VLM_TRY(file_.write(bytes, size));
    sum(bytes, size);
    return Status::ok();
  }
  // Bytes the caller wrote to fd() itself.
  void sum(const void* bytes, std::size_t size) {
    checksum_.crc = crc32(bytes, size, checksum_.crc);
    checksum_.length += size;
  }

  struct Finished {
    AtomicFile file;
    SegmentChecksum checksum;
  };

  // Ends the file after its payload; the footer is taken as it is.
  Result<Finished> finish(const ColumnSegmentFooter& footer) && {
    const std::uint64_t payload_length = checksum_.length - kPayloadOffset;
    VLM_ASSIGN(std::string footer_text, encode_footer(footer));
    std::uint8_t trailer[SegmentTrailer::kEncodedLength];
    SegmentTrailer{kPayloadOffset + payload_length, crc32(footer_text.data(), footer_text.size())}.encode_to(trailer);
    VLM_TRY(write(footer_text.data(), footer_text.size()));
    VLM_TRY(write(trailer, sizeof trailer));
    return Finished{std::move(file_), checksum_};
  }

 private:
  explicit SegmentFileWriter(AtomicFile file) : file_(std::move(file)) {}
  AtomicFile file_;
  SegmentChecksum checksum_;
};

// Passes every byte on to a descriptor stream and adds it to the segment's checksum.
class SummingOutputStream final : public arrow::io::OutputStream {
 public:
  SummingOutputStream(std::shared_ptr<DescriptorOutputStream> sink, SegmentFileWriter& writer)
      : sink_(std::move(sink)), writer_(writer) {}
  arrow::Status Write(const void* data, int64_t nbytes) override {
    ARROW_RETURN_NOT_OK(sink_->Write(data, nbytes));
    writer_.sum(data, static_cast<std::size_t>(nbytes));
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override { return sink_->Tell(); }
  arrow::Status Close() override { return sink_->Close(); }
  bool closed() const override { return sink_->closed(); }

 private:
  std::shared_ptr<DescriptorOutputStream> sink_;
  SegmentFileWriter& writer_;
};

}  // namespace

void SegmentTrailer::encode_to(std::uint8_t* out) const {
  put_u64_le(out, footer_offset);
  put_u32_le(out + 8, footer_crc);
}

SegmentTrailer SegmentTrailer::decode_from(const std::uint8_t* in) { return {get_u64_le(in), get_u32_le(in + 8)}; }

std::array<std::uint8_t, SegmentChecksum::kEncodedLength> SegmentChecksum::encode() const {
  std::array<std::uint8_t, kEncodedLength> out{};
  const auto header = pack_header();
  std::copy(header.begin(), header.end(), out.begin());
  put_u64_le(out.data() + kHeaderSize, length);
  put_u32_le(out.data() + kHeaderSize + 8, crc);
  put_u32_le(out.data() + kHeaderSize + 12, crc32(out.data(), kHeaderSize + 12));
  return out;
}

Result<SegmentChecksum> SegmentChecksum::decode(std::string_view bytes, const fs::path& path) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() != kEncodedLength || !has_magic({in, bytes.size()}) ||
      get_u32_le(in + kHeaderSize + 12) != crc32(in, kHeaderSize + 12)) {
    return corrupt("chunk checksum file is corrupt: ", path);
  }
  return SegmentChecksum{get_u64_le(in + kHeaderSize), get_u32_le(in + kHeaderSize + 8)};
}

Result<std::string> encode_footer(const ColumnSegmentFooter& footer) {
  JsonWriter writer(JsonWriter::Style::kCompact);
  writer.begin_object()
      .key("format_version").u64(footer.format_version)
      .key("codec").string(footer.codec)
      .key("row_count").u64(footer.row_count)
      .key("batch_count").u64(footer.batch_count)
      .key("schema").string(footer.schema)
      .key("uncompressed_size").u64(footer.uncompressed_size)
      .key("payload_size").u64(footer.payload_size)
      .end_object();
  return writer.finish();
}

Result<ColumnSegmentFooter> decode_footer(std::string_view text) {
  VLM_ASSIGN(JsonValue document, parse_json(text));
  VLM_ASSIGN(RecordReader reader, RecordReader::open(text, document, "struct ColumnSegmentFooter"));
  ColumnSegmentFooter footer;
  VLM_ASSIGN(footer.format_version, reader.required_u32("format_version"));
  VLM_ASSIGN(footer.codec, reader.required_string("codec"));
  VLM_ASSIGN(footer.row_count, reader.required_u64("row_count"));
  VLM_ASSIGN(footer.batch_count, reader.required_u64("batch_count"));
  VLM_ASSIGN(footer.schema, reader.required_string("schema"));
  VLM_ASSIGN(footer.uncompressed_size, reader.required_u64("uncompressed_size"));
  VLM_ASSIGN(footer.payload_size, reader.required_u64("payload_size"));
  return footer;
}

Status write_column_segment_parts(const fs::path& path, std::string_view payload, const ColumnSegmentFooter& footer) {
  VLM_ASSIGN(SegmentFileWriter writer, SegmentFileWriter::create(path));
  VLM_TRY(writer.write(payload.data(), payload.size()));
  VLM_ASSIGN(SegmentFileWriter::Finished finished, std::move(writer).finish(footer));
  return finished.file.commit();
}

Result<ColumnSegmentParts> read_column_segment_parts(const fs::path& path) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  ColumnSegmentParts parts;
  parts.payload_offset = kPayloadOffset;
  parts.payload_length = checked.payload_length();
  parts.footer_offset = checked.footer_offset;
  VLM_ASSIGN(parts.payload, checked.file.read(kPayloadOffset, checked.payload_length()));
  parts.footer = std::move(checked.footer);
  return parts;
}

Result<ColumnSegmentInfo> read_column_segment_info(const fs::path& path) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  return info_of(checked.footer, checked.footer_offset);
}

Result<ColumnSegmentInfo> write_column_segment_ipc_stream(const fs::path& path, std::string_view stream,
                                                          std::string_view codec) {
  VLM_TRY(validate_codec(codec));
  VLM_ASSIGN(StreamInspection inspection, inspect_stream(stream));
  if (inspection.batch_count == 0) return make_error(code::kArrow, "cannot write an empty column segment");
  // "none" stores the caller's bytes as they are, without a copy.
  std::shared_ptr<arrow::Buffer> compressed;
  std::string_view payload = stream;
  if (codec != kCodecNone) {
    VLM_ASSIGN(compressed, compress_payload_buffer(stream, codec));
    payload = std::string_view(*compressed);
  }
  ColumnSegmentFooter footer;
  footer.codec = std::string(codec);
  footer.row_count = inspection.row_count;
  footer.batch_count = inspection.batch_count;
  footer.schema = std::move(inspection.schema);
  footer.uncompressed_size = stream.size();
  footer.payload_size = payload.size();
  VLM_TRY(write_column_segment_parts(path, payload, footer));
  compressed.reset();
  // Report what is on disk, through the same checks as every reader.
  return read_column_segment_info(path);
}

Result<std::string> read_column_segment_ipc_stream(const fs::path& path) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  VLM_ASSIGN(std::string payload, checked.file.read(kPayloadOffset, checked.payload_length()));
  if (checked.footer.codec == kCodecNone) return payload;
  return decompress_payload(payload, checked.footer.codec);
}

Result<ColumnSegmentDecoded> decode_column_segment(const fs::path& path) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  ColumnSegmentDecoded decoded;
  decoded.info = info_of(checked.footer, checked.footer_offset);
  const ColumnSegmentFooter footer = checked.footer;
  VLM_ASSIGN(SegmentStream stream, stream_of(std::move(checked)));
  std::uint64_t total_rows = 0;
  // Batches are read, counted and dropped one at a time.
  VLM_TRY(stream.settle([&]() -> Status {
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(stream.input));
    decoded.field_names.reserve(static_cast<std::size_t>(reader.schema()->num_fields()));
    for (const auto& field : reader.schema()->fields()) decoded.field_names.push_back(field->name());
    for (;;) {
      VLM_ASSIGN(BatchPtr batch, reader.next());
      if (batch == nullptr) break;
      total_rows += static_cast<std::uint64_t>(batch->num_rows());
      decoded.batches.push_back({static_cast<std::uint64_t>(batch->num_rows()),
                                 static_cast<std::uint64_t>(batch->num_columns())});
    }
    return Status::ok();
  }()));
  if (total_rows != footer.row_count) {
    return make_error(code::kArrow, "column row count mismatch: footer=" + std::to_string(footer.row_count) +
                                        ", decoded=" + std::to_string(total_rows));
  }
  if (decoded.batches.size() != footer.batch_count) {
    return make_error(code::kArrow, "column batch count mismatch: footer=" + std::to_string(footer.batch_count) +
                                        ", decoded=" + std::to_string(decoded.batches.size()));
  }
  return decoded;
}

Result<PreparedSegment> prepare_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return make_error(code::kArrow, "cannot write an empty column segment");
  ColumnSegmentFooter footer;
  footer.codec = std::string(kCodecNone);
  footer.batch_count = batches.size();
  for (const auto& batch : batches) footer.row_count += static_cast<std::uint64_t>(batch->num_rows());
  footer.schema = schema_display(*batches.front()->schema());

  VLM_ASSIGN(SegmentFileWriter writer, SegmentFileWriter::create(path));
  // The stream goes to the file through a write buffer, with no stream held in memory.
  auto raw = std::make_shared<DescriptorOutputStream>(writer.fd());
  auto summing = std::make_shared<SummingOutputStream>(raw, writer);
  auto buffered = arrow::io::BufferedOutputStream::Create(kFileReadBuffer, arrow::default_memory_pool(), summing);
  if (!buffered.ok()) return arrow_failure("Arrow IPC write failed: ", buffered.status());
  const Status written = write_ipc_stream(batches, *buffered);
  // A write the file refused mid-stream surfaces as Arrow's IOError: it is the file's error.
  if (!written.is_ok()) return raw->error().has_value() ? Status(*raw->error()) : written;
  const arrow::Status flushed = (*buffered)->Close();
  if (!flushed.ok()) {
    if (raw->error().has_value()) return *raw->error();
    return arrow_failure("Arrow IPC write failed: ", flushed);
  }
  const auto stream_size = static_cast<std::uint64_t>(raw->Tell().ValueOrDie());
  footer.uncompressed_size = stream_size;
  footer.payload_size = stream_size;
  VLM_ASSIGN(SegmentFileWriter::Finished finished, std::move(writer).finish(footer));
  return PreparedSegment(std::move(finished.file), finished.checksum);
}

Result<ColumnSegmentInfo> write_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  VLM_ASSIGN(PreparedSegment segment, prepare_column_segment_batches(path, batches));
  VLM_TRY(segment.commit());
  return read_column_segment_info(path);
}

Result<std::shared_ptr<arrow::Schema>> read_column_segment_schema(const fs::path& path) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  VLM_ASSIGN(SegmentStream stream, stream_of(std::move(checked)));
  std::shared_ptr<arrow::Schema> schema;
  VLM_TRY(stream.settle([&]() -> Status {
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(stream.input));
    schema = reader.schema();
    return Status::ok();
  }()));
  return schema;
}

namespace {

// The stream's batches decoded and validated in full, and their counts against the footer's.
Status check_stream_against_footer(std::string_view stream, const ColumnSegmentFooter& footer) {
  VLM_ASSIGN(StreamInspection inspection, inspect_stream(stream, /*declared=*/true));
  if (inspection.row_count != footer.row_count) {
    return make_error(code::kArrow, "column row count mismatch: footer=" + std::to_string(footer.row_count) +
                                        ", decoded=" + std::to_string(inspection.row_count));
  }
  if (inspection.batch_count != footer.batch_count) {
    return make_error(code::kArrow, "column batch count mismatch: footer=" + std::to_string(footer.batch_count) +
                                        ", decoded=" + std::to_string(inspection.batch_count));
  }
  return Status::ok();
}

}  // namespace

Status verify_column_segment_checksum(const fs::path& path, const SegmentChecksum& checksum) {
  VLM_ASSIGN(SegmentFile file, SegmentFile::open(path));
  if (file.length != checksum.length) return checksum_mismatch(path);
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kChecksumPiece, file.length)));
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < file.length;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.length - done));
    VLM_TRY(file.read_into(done, piece.data(), size));
    crc = crc32(piece.data(), size, crc);
    done += size;
  }
  if (crc != checksum.crc) return checksum_mismatch(path);
  return Status::ok();
}

Status read_column_segment_ipc_stream_into(const fs::path& path, const StreamAllocator& allocate,
                                           const SegmentReadCheck& check) {
  VLM_ASSIGN(CheckedSegment checked, check_segment(path));
  if (check.checksum.has_value() && checked.file.length != check.checksum->length) return checksum_mismatch(path);
  if (checked.footer.codec == kCodecNone) {
    std::uint8_t* destination = allocate(checked.payload_length());
    if (destination == nullptr) throw std::bad_alloc();
    if (check.checksum.has_value()) {
      VLM_ASSIGN(std::uint32_t crc, read_payload_summed(checked, destination));
      if (crc != check.checksum->crc) return checksum_mismatch(path);
    } else {
      VLM_TRY(checked.file.read_into(kPayloadOffset, destination, checked.payload_length()));
    }
    if (!check.decode) return Status::ok();
    return check_stream_against_footer(
        std::string_view(reinterpret_cast<const char*>(destination), checked.payload_length()), checked.footer);
  }
  // A compressed payload is summed in a pass of its own before it is decoded.
  if (check.checksum.has_value()) VLM_TRY(verify_column_segment_checksum(path, *check.checksum));
  VLM_ASSIGN(std::shared_ptr<DecompressingStream> stream, DecompressingStream::open(checked, /*keep=*/true));
  // Message by message up to the end-of-stream marker: the framing is checked as it comes, and
  // no more is decoded than the stream's own messages account for.
  std::unique_ptr<arrow::ipc::MessageReader> messages = arrow::ipc::MessageReader::Open(stream);
  VLM_TRY(stream->settle([&]() -> Status {
    for (;;) {
      auto message = messages->ReadNextMessage();
      if (!message.ok()) return arrow_failure("invalid Arrow IPC stream: ", message.status());
      if (*message == nullptr) return Status::ok();
    }
  }()));
  std::uint8_t* destination = allocate(stream->kept_size());
  if (destination == nullptr) throw std::bad_alloc();
  stream->copy_kept(destination);
  if (!check.decode) return Status::ok();
  return check_stream_against_footer(std::string_view(reinterpret_cast<const char*>(destination), stream->kept_size()),
                                     checked.footer);
}

}  // namespace velmora
