#include "velmoradb/core/column.h"

#include <arrow/io/buffered.h>
#include <arrow/ipc/api.h>

#define LZ4F_STATIC_LINKING_ONLY  // for the error enum, to name a truncated frame as lz4 does
#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <optional>
#include <utility>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/json.h"

namespace velmora {
namespace {

constexpr std::size_t kTrailerSize = 12;  // footer offset (u64) + footer CRC-32 (u32)

// LZ4 maximum block sizes, chosen from the input length when the frame begins.
constexpr std::size_t kLz4Block64K = std::size_t{64} << 10;
constexpr std::size_t kLz4Block256K = std::size_t{256} << 10;

constexpr int kZstdLevel = 3;

// Output growth of the decompressors. A first allocation of a few times the input covers
// ordinary data in one go; a size declared by a frame header is believed only up to
// kTrustedExpansion times the input, beyond that the output grows as the data proves itself.
constexpr std::size_t kGuessedExpansion = 4;
constexpr std::size_t kTrustedExpansion = 32;
constexpr std::size_t kMinOutputStep = std::size_t{64} << 10;

VelmoraError corrupt(const char* prefix, const fs::path& path) {
  return make_error(code::kArrow, prefix + display(path));
}

VelmoraError unknown_codec(std::string_view codec) {
  return make_error(code::kCodec, "unknown column codec: " + std::string(codec));
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Output bytes of a codec. StringBytes zero-fills what it allocates (std::string cannot do
// otherwise before C++23); BufferBytes leaves fresh memory uninitialised, which counts when
// the output is tens of MB and its first size is only a guess or a bound.
class StringBytes {
 public:
  using Value = std::string;
  void resize(std::size_t size) { bytes_.resize(size); }  // keeps the content
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  Value finish(std::size_t length) && {
    bytes_.resize(length);
    // A guess far above the result would stay allocated as long as the caller keeps it.
    if (bytes_.capacity() / 2 > length) bytes_.shrink_to_fit();
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

class BufferBytes {
 public:
  using Value = std::shared_ptr<arrow::Buffer>;
  BufferBytes() {
    auto buffer = arrow::AllocateResizableBuffer(0);
    if (!buffer.ok()) throw std::bad_alloc();
    buffer_ = std::move(buffer).ValueUnsafe();
  }
  void resize(std::size_t size) {
    if (!buffer_->Resize(static_cast<std::int64_t>(size), /*shrink_to_fit=*/false).ok()) throw std::bad_alloc();
  }
  char* data() { return reinterpret_cast<char*>(buffer_->mutable_data()); }
  std::size_t size() const { return static_cast<std::size_t>(buffer_->size()); }
  Value finish(std::size_t length) && {
    resize(length);
    return std::shared_ptr<arrow::Buffer>(std::move(buffer_));
  }

 private:
  std::unique_ptr<arrow::ResizableBuffer> buffer_;
};

// A decompressor's output while its final length is unknown.
template <typename Bytes>
class GrowingOutput {
 public:
  GrowingOutput(std::size_t input_size, std::optional<std::uint64_t> declared) : declared_(declared) {
    const std::size_t trusted = saturating_add(saturating_mul(input_size, kTrustedExpansion), kMinOutputStep);
    std::size_t first = saturating_add(saturating_mul(input_size, kGuessedExpansion), kMinOutputStep);
    if (declared_.has_value()) first = static_cast<std::size_t>(std::min<std::uint64_t>(*declared_, trusted));
    bytes_.resize(first);
  }

  char* tail() { return bytes_.data() + filled_; }
  std::size_t room() const { return bytes_.size() - filled_; }
  void advance(std::size_t produced) { filled_ += produced; }

  // Doubles the buffer, stopping at the declared size when that lies within the step.
  void grow() {
    const std::size_t size = bytes_.size();
    std::size_t next = std::max(saturating_mul(size, 2), saturating_add(size, kMinOutputStep));
    if (declared_.has_value() && *declared_ > size && *declared_ < next) next = static_cast<std::size_t>(*declared_);
    bytes_.resize(next);
  }

  typename Bytes::Value finish() && { return std::move(bytes_).finish(filled_); }

 private:
  std::optional<std::uint64_t> declared_;
  Bytes bytes_;
  std::size_t filled_ = 0;
};

// ---- LZ4 frame ----------------------------------------------------------------------------

VelmoraError lz4_failure(const char* prefix, std::size_t lz4_code) {
  return make_error(code::kArrow, std::string(prefix) + LZ4F_getErrorName(lz4_code));
}

std::size_t lz4_error_code(LZ4F_errorCodes error) {
  return static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(error));
}

struct Lz4CompressionContextDeleter {
  void operator()(LZ4F_cctx* context) const { LZ4F_freeCompressionContext(context); }
};
struct Lz4DecompressionContextDeleter {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};

LZ4F_blockSizeID_t lz4_block_size(std::size_t input_size) {
  if (input_size <= kLz4Block64K) return LZ4F_max64KB;
  if (input_size <= kLz4Block256K) return LZ4F_max256KB;
  return LZ4F_max4MB;
}

template <typename Bytes>
Result<typename Bytes::Value> lz4_compress(std::string_view input) {
  constexpr const char* kPrefix = "lz4 column compression failed: ";
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = lz4_block_size(input.size());
  preferences.frameInfo.blockMode = LZ4F_blockIndependent;
  preferences.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  preferences.frameInfo.frameType = LZ4F_frame;
  preferences.frameInfo.contentSize = 0;  // not recorded
  preferences.frameInfo.dictID = 0;
  preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  preferences.autoFlush = 1;  // blocks go straight to the output instead of through the context

  LZ4F_cctx* raw_context = nullptr;
  const std::size_t created = LZ4F_createCompressionContext(&raw_context, LZ4F_VERSION);
  std::unique_ptr<LZ4F_cctx, Lz4CompressionContextDeleter> context(raw_context);
  if (LZ4F_isError(created)) return lz4_failure(kPrefix, created);

  // The whole input goes in with one update: the bound of a single update (which covers the
  // end mark) plus the largest frame header is all the output can take, so it never grows.
  Bytes output;
  output.resize(LZ4F_compressBound(input.size(), &preferences) + LZ4F_HEADER_SIZE_MAX);
  auto* out = reinterpret_cast<std::uint8_t*>(output.data());
  std::size_t filled = LZ4F_compressBegin(context.get(), out, output.size(), &preferences);
  if (LZ4F_isError(filled)) return lz4_failure(kPrefix, filled);
  if (!input.empty()) {
    const std::size_t written =
        LZ4F_compressUpdate(context.get(), out + filled, output.size() - filled, input.data(), input.size(), nullptr);
    if (LZ4F_isError(written)) return lz4_failure(kPrefix, written);
    filled += written;
  }
  const std::size_t ended = LZ4F_compressEnd(context.get(), out + filled, output.size() - filled, nullptr);
  if (LZ4F_isError(ended)) return lz4_failure(kPrefix, ended);
  return std::move(output).finish(filled + ended);
}

template <typename Bytes>
Result<typename Bytes::Value> lz4_decompress(std::string_view input) {
  constexpr const char* kPrefix = "lz4 column decompression failed: ";
  LZ4F_dctx* raw_context = nullptr;
  const std::size_t created = LZ4F_createDecompressionContext(&raw_context, LZ4F_VERSION);
  std::unique_ptr<LZ4F_dctx, Lz4DecompressionContextDeleter> context(raw_context);
  if (LZ4F_isError(created)) return lz4_failure(kPrefix, created);

  const char* source = input.data();
  std::size_t consumed = 0;
  // A content size in the first frame's header sizes the output, within GrowingOutput's limits.
  std::optional<std::uint64_t> declared;
  LZ4F_frameInfo_t frame{};
  std::size_t header_size = input.size();
  if (!LZ4F_isError(LZ4F_getFrameInfo(context.get(), &frame, source, &header_size))) {
    consumed = header_size;
    if (frame.frameType == LZ4F_frame && frame.contentSize != 0) declared = frame.contentSize;
  }
  GrowingOutput<Bytes> output(input.size(), declared);

  // 0 once the last frame has been completely decoded; an empty input holds no frame at all.
  std::size_t expected = input.empty() ? 0 : 1;
  while (consumed < input.size()) {
    std::size_t produced = output.room();
    std::size_t taken = input.size() - consumed;
    expected = LZ4F_decompress(context.get(), output.tail(), &produced, source + consumed, &taken, nullptr);
    if (LZ4F_isError(expected)) return lz4_failure(kPrefix, expected);
    consumed += taken;
    output.advance(produced);
    // Grow only once the decoder is stuck for room: a full output of exactly the right size
    // must not cost a reallocation for the end mark that is still to be read.
    if (taken == 0 && produced == 0) output.grow();
  }
  // Decoded data may still wait inside the context when the output was full.
  while (expected != 0) {
    if (output.room() == 0) output.grow();
    std::size_t produced = output.room();
    std::size_t taken = 0;
    expected = LZ4F_decompress(context.get(), output.tail(), &produced, source + consumed, &taken, nullptr);
    if (LZ4F_isError(expected)) return lz4_failure(kPrefix, expected);
    output.advance(produced);
    // Room left and nothing produced: the frame wants input that is not there.
    if (expected != 0 && produced == 0) return lz4_failure(kPrefix, lz4_error_code(LZ4F_ERROR_frameSize_wrong));
  }
  return std::move(output).finish();
}

// ---- Zstandard ----------------------------------------------------------------------------

VelmoraError zstd_failure(const char* prefix, std::size_t zstd_code) {
  return make_error(code::kArrow, std::string(prefix) + ZSTD_getErrorName(zstd_code));
}

VelmoraError zstd_failure(const char* prefix, ZSTD_ErrorCode error) {
  return make_error(code::kArrow, std::string(prefix) + ZSTD_getErrorString(error));
}

struct ZstdCompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct ZstdDecompressionContextDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

template <typename Bytes>
Result<typename Bytes::Value> zstd_compress(std::string_view input) {
  constexpr const char* kPrefix = "zstd column compression failed: ";
  std::unique_ptr<ZSTD_CCtx, ZstdCompressionContextDeleter> context(ZSTD_createCCtx());
  if (context == nullptr) return zstd_failure(kPrefix, ZSTD_error_memory_allocation);
  for (const std::size_t step : {ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel),
                                 ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1),
                                 ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0),
                                 ZSTD_CCtx_setPledgedSrcSize(context.get(), input.size())}) {
    if (ZSTD_isError(step)) return zstd_failure(kPrefix, step);
  }
  const std::size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) return zstd_failure(kPrefix, bound);
  Bytes output;
  output.resize(bound);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  // With room for the bound, one call ends the frame; the loop only guards that promise.
  for (;;) {
    const std::size_t left = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstd_failure(kPrefix, left);
    if (left == 0) break;
    if (out.pos == out.size) return zstd_failure(kPrefix, ZSTD_error_dstSize_tooSmall);
  }
  return std::move(output).finish(out.pos);
}

template <typename Bytes>
Result<typename Bytes::Value> zstd_decompress(std::string_view input) {
  constexpr const char* kPrefix = "zstd column decompression failed: ";
  std::unique_ptr<ZSTD_DCtx, ZstdDecompressionContextDeleter> context(ZSTD_createDCtx());
  if (context == nullptr) return zstd_failure(kPrefix, ZSTD_error_memory_allocation);
  // The first frame's declared content size, when it has one, is a hint for the output.
  std::optional<std::uint64_t> declared;
  const unsigned long long first = ZSTD_getFrameContentSize(input.data(), input.size());
  if (first != ZSTD_CONTENTSIZE_UNKNOWN && first != ZSTD_CONTENTSIZE_ERROR) declared = first;
  GrowingOutput<Bytes> output(input.size(), declared);

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t expected = 0;  // 0 at a frame boundary
  while (in.pos < in.size) {
    ZSTD_outBuffer out{output.tail(), output.room(), 0};
    const std::size_t taken_before = in.pos;
    expected = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(expected)) return zstd_failure(kPrefix, expected);
    output.advance(out.pos);
    if (in.pos == taken_before && out.pos == 0) output.grow();  // stuck for room, as for lz4
  }
  // All input is in; flush what the context holds. When it stops short of a full output
  // buffer yet still expects more, the last frame is cut off.
  while (expected != 0) {
    if (output.room() == 0) output.grow();
    ZSTD_outBuffer out{output.tail(), output.room(), 0};
    expected = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(expected)) return zstd_failure(kPrefix, expected);
    output.advance(out.pos);
    if (expected != 0 && out.pos < out.size) return zstd_failure(kPrefix, ZSTD_error_srcSize_wrong);
  }
  return std::move(output).finish();
}

// The two compressing codecs by name, into either kind of output.
template <typename Bytes>
Result<typename Bytes::Value> compress_as(std::string_view stream, std::string_view codec) {
  if (codec == "lz4") return lz4_compress<Bytes>(stream);
  if (codec == "zstd") return zstd_compress<Bytes>(stream);
  return unknown_codec(codec);
}

template <typename Bytes>
Result<typename Bytes::Value> decompress_as(std::string_view payload, std::string_view codec) {
  if (codec == "lz4") return lz4_decompress<Bytes>(payload);
  if (codec == "zstd") return zstd_decompress<Bytes>(payload);
  return unknown_codec(codec);
}

// ---- Segment files ------------------------------------------------------------------------

Result<std::string> serialize_footer(const ColumnSegmentFooter& footer) {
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

Result<ColumnSegmentFooter> parse_footer(std::string_view text) {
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

// Where the structural checks take their bytes from: the whole file read into memory, or,
// when the payload is not wanted, only the magic and the tail read from the open file.
class SegmentSource {
 public:
  // Reads the whole file.
  static Result<SegmentSource> whole(const fs::path& path) {
    SegmentSource source;
    VLM_ASSIGN(source.bytes_, read_whole_file(path));
    source.length_ = source.bytes_.size();
    return source;
  }

  // Opens the file for reading only what the checks look at; other kinds of file (pipes and
  // the like have no size to seek from) are read whole.
  static Result<SegmentSource> without_payload(const fs::path& path) {
    VLM_ASSIGN(const int fd, open_file(path, O_RDONLY));
    SegmentSource source;
    source.fd_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io_error(errno);
    if (!S_ISREG(info.st_mode)) return whole(path);
    source.length_ = static_cast<std::uint64_t>(info.st_size);
    return source;
  }

  SegmentSource(SegmentSource&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), length_(other.length_), bytes_(std::move(other.bytes_)),
        scratch_(std::move(other.scratch_)) {}
  SegmentSource& operator=(SegmentSource&&) = delete;
  ~SegmentSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint64_t length() const { return length_; }
  std::string take_bytes() && { return std::move(bytes_); }

  // Copies bytes [offset, offset + size), which the caller has checked lie inside the file,
  // to `destination`.
  Status read_into(std::uint64_t offset, std::size_t size, std::uint8_t* destination) {
    if (fd_ < 0) {
      std::memcpy(destination, bytes_.data() + offset, size);
      return Status::ok();
    }
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t got = ::pread(fd_, destination + filled, size - filled, static_cast<off_t>(offset + filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (got == 0) return io_error_text("failed to fill whole buffer");  // the file shrank meanwhile
      filled += static_cast<std::size_t>(got);
    }
    return Status::ok();
  }

  // Bytes [offset, offset + size), which the caller has checked lie inside the file.
  Result<std::string_view> read(std::uint64_t offset, std::size_t size) {
    if (fd_ < 0) return std::string_view(bytes_).substr(offset, size);
    scratch_.resize(size);
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t got = ::pread(fd_, scratch_.data() + filled, size - filled, static_cast<off_t>(offset + filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (got == 0) return io_error_text("failed to fill whole buffer");  // the file shrank meanwhile
      filled += static_cast<std::size_t>(got);
    }
    return std::string_view(scratch_);
  }

 private:
  SegmentSource() = default;

  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::string bytes_;
  std::string scratch_;
};

struct CheckedSegment {
  ColumnSegmentFooter footer;
  std::uint64_t footer_offset = 0;
};

// Every structural check of a segment, in order; the first failure is returned.
Result<CheckedSegment> check_segment(const fs::path& path, SegmentSource& source) {
  const std::uint64_t length = source.length();
  if (length < kMinColumnSegmentSize) return corrupt("column segment is too small: ", path);
  VLM_ASSIGN(std::string_view magic, source.read(0, kMagicSize));
  if (!has_magic({reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size()})) {
    return corrupt("invalid column segment magic: ", path);
  }
  VLM_ASSIGN(std::string_view trailer, source.read(length - kTrailerSize, kTrailerSize));
  const auto* trailer_bytes = reinterpret_cast<const std::uint8_t*>(trailer.data());
  const std::uint64_t footer_offset = get_u64_le(trailer_bytes);
  const std::uint32_t stored_crc = get_u32_le(trailer_bytes + 8);
  // F comes from the file itself: bound it before it is used to slice anything.
  if (footer_offset < kHeaderSize || footer_offset > length - kTrailerSize) {
    return corrupt("invalid column footer offset: ", path);
  }
  const auto footer_length = static_cast<std::size_t>(length - kTrailerSize - footer_offset);
  VLM_ASSIGN(std::string_view footer_text, source.read(footer_offset, footer_length));
  if (crc32(footer_text.data(), footer_text.size()) != stored_crc) {
    return corrupt("column footer checksum mismatch: ", path);
  }
  VLM_ASSIGN(ColumnSegmentFooter footer, parse_footer(footer_text));
  if (footer_offset - kPayloadOffset != footer.payload_size) return corrupt("column payload size mismatch: ", path);
  VLM_TRY(validate_codec(footer.codec));
  return CheckedSegment{std::move(footer), footer_offset};
}

// A segment read whole and checked, its payload still in place inside the file bytes.
struct LoadedSegment {
  CheckedSegment checked;
  std::string file_bytes;

  std::string_view payload() const {
    return std::string_view(file_bytes).substr(kPayloadOffset, checked.footer_offset - kPayloadOffset);
  }
};

Result<LoadedSegment> load_segment(const fs::path& path) {
  VLM_ASSIGN(SegmentSource source, SegmentSource::whole(path));
  VLM_ASSIGN(CheckedSegment checked, check_segment(path, source));
  return LoadedSegment{std::move(checked), std::move(source).take_bytes()};
}

// Cuts the payload out of the file bytes in place: no second buffer.
std::string take_payload(LoadedSegment&& segment) {
  std::string bytes = std::move(segment.file_bytes);
  bytes.resize(segment.checked.footer_offset);
  bytes.erase(0, kPayloadOffset);
  return bytes;
}

ColumnSegmentInfo info_of(const ColumnSegmentFooter& footer, std::uint64_t footer_offset) {
  ColumnSegmentInfo info;
  info.format_version = footer.format_version;
  info.codec = footer.codec;
  info.row_count = footer.row_count;
  info.batch_count = footer.batch_count;
  info.schema = footer.schema;
  info.uncompressed_size = footer.uncompressed_size;
  info.payload_size = footer.payload_size;
  info.payload_offset = kPayloadOffset;
  info.payload_length = footer_offset - kPayloadOffset;
  info.footer_offset = footer_offset;
  return info;
}

// A non-owning Arrow view of bytes the caller keeps alive while the view is used.
std::shared_ptr<arrow::Buffer> borrow_bytes(std::string_view bytes) {
  return std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         static_cast<std::int64_t>(bytes.size()));
}

struct StreamInspection {
  std::string schema;
  std::uint64_t batch_count = 0;
  std::uint64_t row_count = 0;
};

Result<StreamInspection> inspect_stream(std::string_view stream) {
  // Batches are zero-copy slices of the caller's bytes and are dropped before returning.
  VLM_ASSIGN(IpcStream read, read_ipc_stream(borrow_bytes(stream)));
  return StreamInspection{schema_display(*read.schema), read.batches.size(), read.total_rows};
}

// An Arrow output stream over a file descriptor that remembers the engine error of a failed
// write, so a full disk is reported as the I/O error it is.
class DescriptorOutputStream final : public arrow::io::OutputStream {
 public:
  explicit DescriptorOutputStream(int fd) : fd_(fd) {}

  arrow::Status Write(const void* data, int64_t nbytes) override {
    Status written = write_fully(fd_, data, static_cast<std::size_t>(nbytes));
    if (!written.is_ok()) {
      error_ = std::move(written).error();
      return arrow::Status::IOError(error_->message);
    }
    position_ += nbytes;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  const std::optional<VelmoraError>& error() const { return error_; }

 private:
  int fd_;
  int64_t position_ = 0;
  bool closed_ = false;
  std::optional<VelmoraError> error_;
};

// Encodes the batches as one stream into `fd` through a write buffer; returns the stream's size.
Result<std::uint64_t> write_ipc_stream_to_file(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                               const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  constexpr int64_t kBufferSize = int64_t{256} << 10;
  auto raw = std::make_shared<DescriptorOutputStream>(fd);
  auto failed = [&raw](const char* prefix, const arrow::Status& status) -> VelmoraError {
    if (raw->error().has_value()) return *raw->error();
    return make_error(code::kArrow, prefix + status.ToString());
  };
  auto buffered = arrow::io::BufferedOutputStream::Create(kBufferSize, arrow::default_memory_pool(), raw);
  if (!buffered.ok()) return failed("Arrow IPC write failed: ", buffered.status());
  auto writer = arrow::ipc::MakeStreamWriter(*buffered, schema);
  if (!writer.ok()) return failed("invalid Arrow IPC schema: ", writer.status());
  for (const auto& batch : batches) {
    const arrow::Status status = (*writer)->WriteRecordBatch(*batch);
    if (!status.ok()) return failed("Arrow IPC write failed: ", status);
  }
  arrow::Status status = (*writer)->Close();
  if (status.ok()) status = (*buffered)->Close();
  if (!status.ok()) return failed("Arrow IPC write failed: ", status);
  return static_cast<std::uint64_t>(raw->Tell().ValueOrDie());
}

}  // namespace

Status validate_codec(std::string_view codec) {
  if (codec == "none" || codec == "lz4" || codec == "zstd") return Status::ok();
  return unknown_codec(codec);
}

Result<std::string> compress_payload(std::string_view stream, std::string_view codec) {
  if (codec == "none") return std::string(stream);
  return compress_as<StringBytes>(stream, codec);
}

Result<std::string> decompress_payload(std::string_view payload, std::string_view codec) {
  if (codec == "none") return std::string(payload);
  return decompress_as<StringBytes>(payload, codec);
}

Status write_column_segment_parts(const fs::path& path, std::string_view payload, const ColumnSegmentFooter& footer) {
  VLM_TRY(make_parent_directories(path));
  VLM_ASSIGN(std::string footer_text, serialize_footer(footer));
  const auto header = pack_header();
  std::uint8_t trailer[kTrailerSize];
  put_u64_le(trailer, kPayloadOffset + payload.size());
  put_u32_le(trailer + 8, crc32(footer_text.data(), footer_text.size()));
  return write_file_atomic(path, "column",
                           {std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), payload,
                            footer_text, std::string_view(reinterpret_cast<const char*>(trailer), kTrailerSize)});
}

Result<ColumnSegmentParts> read_column_segment_parts(const fs::path& path) {
  VLM_ASSIGN(LoadedSegment segment, load_segment(path));
  ColumnSegmentParts parts;
  parts.footer = segment.checked.footer;
  parts.payload_offset = kPayloadOffset;
  parts.payload_length = segment.checked.footer_offset - kPayloadOffset;
  parts.footer_offset = segment.checked.footer_offset;
  parts.payload = take_payload(std::move(segment));
  return parts;
}

Result<ColumnSegmentInfo> read_column_segment_info(const fs::path& path) {
  VLM_ASSIGN(SegmentSource source, SegmentSource::without_payload(path));
  VLM_ASSIGN(CheckedSegment checked, check_segment(path, source));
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
  if (codec != "none") {
    VLM_ASSIGN(compressed, compress_as<BufferBytes>(stream, codec));
    payload = std::string_view(reinterpret_cast<const char*>(compressed->data()), compressed->size());
  }
  ColumnSegmentFooter footer;
  footer.format_version = 1;
  footer.codec = std::string(codec);
  footer.row_count = inspection.row_count;
  footer.batch_count = inspection.batch_count;
  footer.schema = std::move(inspection.schema);
  footer.uncompressed_size = stream.size();
  footer.payload_size = payload.size();
  VLM_TRY(write_column_segment_parts(path, payload, footer));
  compressed.reset();
  // Report what is on disk, through the same checks as every reader (the payload itself is
  // neither checked by them nor needed here).
  return read_column_segment_info(path);
}

Result<ColumnSegmentInfo> write_column_segment_batches(const fs::path& path,
                                                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return make_error(code::kArrow, "cannot write an empty column segment");
  const auto& schema = batches.front()->schema();
  ColumnSegmentFooter footer;
  footer.codec = "none";
  footer.batch_count = batches.size();
  for (const auto& batch : batches) footer.row_count += static_cast<std::uint64_t>(batch->num_rows());
  footer.schema = schema_display(*schema);

  VLM_TRY(make_parent_directories(path));
  const fs::path temporary = temporary_sibling(path, "column");
  VLM_ASSIGN(const int fd, open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  FileDescriptor file(fd);
  const auto header = pack_header();
  VLM_TRY(write_fully(file.get(), header.data(), header.size()));
  VLM_ASSIGN(std::uint64_t stream_size, write_ipc_stream_to_file(file.get(), schema, batches));
  footer.uncompressed_size = stream_size;
  footer.payload_size = stream_size;
  VLM_ASSIGN(std::string footer_text, serialize_footer(footer));
  std::uint8_t trailer[kTrailerSize];
  put_u64_le(trailer, kPayloadOffset + stream_size);
  put_u32_le(trailer + 8, crc32(footer_text.data(), footer_text.size()));
  VLM_TRY(write_fully(file.get(), footer_text.data(), footer_text.size()));
  VLM_TRY(write_fully(file.get(), trailer, kTrailerSize));
  VLM_TRY(file.close());
  VLM_TRY(rename_file(temporary, path));
  return read_column_segment_info(path);
}

Result<std::string> read_column_segment_ipc_stream(const fs::path& path) {
  VLM_ASSIGN(LoadedSegment segment, load_segment(path));
  if (segment.checked.footer.codec == "none") return take_payload(std::move(segment));
  return decompress_payload(segment.payload(), segment.checked.footer.codec);
}

Status read_column_segment_ipc_stream_into(const fs::path& path, const StreamAllocator& allocate) {
  VLM_ASSIGN(SegmentSource source, SegmentSource::without_payload(path));
  VLM_ASSIGN(CheckedSegment checked, check_segment(path, source));
  const auto payload_length = static_cast<std::size_t>(checked.footer_offset - kPayloadOffset);
  if (checked.footer.codec == "none") {
    std::uint8_t* destination = allocate(payload_length);
    if (destination == nullptr) throw std::bad_alloc();
    return source.read_into(kPayloadOffset, payload_length, destination);
  }
  VLM_ASSIGN(std::string_view payload, source.read(kPayloadOffset, payload_length));
  VLM_ASSIGN(std::string stream, decompress_payload(payload, checked.footer.codec));
  std::uint8_t* destination = allocate(stream.size());
  if (destination == nullptr) throw std::bad_alloc();
  if (!stream.empty()) std::memcpy(destination, stream.data(), stream.size());
  return Status::ok();
}

Result<std::string> read_column_segment_stream_head(const fs::path& path) {
  VLM_ASSIGN(SegmentSource source, SegmentSource::without_payload(path));
  VLM_ASSIGN(CheckedSegment checked, check_segment(path, source));
  const std::uint64_t payload_length = checked.footer_offset - kPayloadOffset;
  if (checked.footer.codec == "none" && payload_length >= 8) {
    // A stream opens with its schema message: a continuation marker, the metadata length,
    // then the metadata. A prefix that does not look like that is read whole instead, so the
    // stream reader reports it as usual.
    VLM_ASSIGN(std::string_view prefix, source.read(kPayloadOffset, 8));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(prefix.data());
    const std::uint64_t metadata_length = get_u32_le(bytes + 4);
    if (get_u32_le(bytes) == 0xFFFFFFFFu && metadata_length <= payload_length - 8) {
      VLM_ASSIGN(std::string_view head, source.read(kPayloadOffset, static_cast<std::size_t>(8 + metadata_length)));
      return std::string(head);
    }
  }
  const auto length = static_cast<std::size_t>(payload_length);
  VLM_ASSIGN(std::string_view payload, source.read(kPayloadOffset, length));
  return decompress_payload(payload, checked.footer.codec);
}

Result<ColumnSegmentDecoded> decode_column_segment(const fs::path& path) {
  VLM_ASSIGN(LoadedSegment segment, load_segment(path));
  const ColumnSegmentFooter& footer = segment.checked.footer;
  std::shared_ptr<arrow::Buffer> stream_bytes;
  if (footer.codec == "none") {
    // The stream is read in place, as a slice of the file bytes.
    const std::uint64_t payload_length = segment.checked.footer_offset - kPayloadOffset;
    stream_bytes = arrow::SliceBuffer(take_bytes(std::move(segment.file_bytes)), kPayloadOffset,
                                      static_cast<std::int64_t>(payload_length));
  } else {
    VLM_ASSIGN(stream_bytes, decompress_as<BufferBytes>(segment.payload(), footer.codec));
    segment.file_bytes = std::string();
  }
  VLM_ASSIGN(IpcStream stream, read_ipc_stream(std::move(stream_bytes)));

  ColumnSegmentDecoded decoded;
  decoded.info = info_of(footer, segment.checked.footer_offset);
  decoded.field_names.reserve(static_cast<std::size_t>(stream.schema->num_fields()));
  for (const auto& field : stream.schema->fields()) decoded.field_names.push_back(field->name());
  decoded.batches.reserve(stream.batches.size());
  for (const auto& batch : stream.batches) {
    decoded.batches.push_back({static_cast<std::uint64_t>(batch->num_rows()),
                               static_cast<std::uint64_t>(batch->num_columns())});
  }
  if (stream.total_rows != footer.row_count) {
    return make_error(code::kArrow, "column row count mismatch: footer=" + std::to_string(footer.row_count) +
                                        ", decoded=" + std::to_string(stream.total_rows));
  }
  if (stream.batches.size() != footer.batch_count) {
    return make_error(code::kArrow, "column batch count mismatch: footer=" + std::to_string(footer.batch_count) +
                                        ", decoded=" + std::to_string(stream.batches.size()));
  }
  return decoded;
}

}  // namespace velmora
