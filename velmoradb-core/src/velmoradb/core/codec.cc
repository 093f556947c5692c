#include "velmoradb/core/codec.h"

#define LZ4F_STATIC_LINKING_ONLY  // for the error enum, to name a truncated frame as lz4 does
#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <variant>

namespace velmora {
namespace {

// LZ4 maximum block sizes, chosen from the input length when the frame begins.
constexpr std::size_t kLz4Block64K = std::size_t{64} << 10;
constexpr std::size_t kLz4Block256K = std::size_t{256} << 10;

constexpr int kZstdLevel = 3;

// Output growth of whole-payload decompression. A first allocation of a few times the input
// covers ordinary data in one go; a size declared by a frame header is believed only up to
// kTrustedExpansion times the input, beyond that the output grows as the data proves itself.
constexpr std::size_t kGuessedExpansion = 4;
constexpr std::size_t kTrustedExpansion = 32;
constexpr std::size_t kMinOutputStep = std::size_t{64} << 10;

constexpr const char* kLz4CompressFailed = "lz4 column compression failed: ";
constexpr const char* kLz4DecompressFailed = "lz4 column decompression failed: ";
constexpr const char* kZstdCompressFailed = "zstd column compression failed: ";
constexpr const char* kZstdDecompressFailed = "zstd column decompression failed: ";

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
using Lz4Decoder = std::unique_ptr<LZ4F_dctx, Lz4DecompressionContextDeleter>;

LZ4F_blockSizeID_t lz4_block_size(std::size_t input_size) {
  if (input_size <= kLz4Block64K) return LZ4F_max64KB;
  if (input_size <= kLz4Block256K) return LZ4F_max256KB;
  return LZ4F_max4MB;
}

template <typename Bytes>
Result<typename Bytes::Value> lz4_compress(std::string_view input) {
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
  if (LZ4F_isError(created)) return lz4_failure(kLz4CompressFailed, created);

  // The whole input goes in with one update: the bound of a single update (which covers the
  // end mark) plus the largest frame header is all the output can take, so it never grows.
  Bytes output;
  output.resize(LZ4F_compressBound(input.size(), &preferences) + LZ4F_HEADER_SIZE_MAX);
  auto* out = reinterpret_cast<std::uint8_t*>(output.data());
  std::size_t filled = LZ4F_compressBegin(context.get(), out, output.size(), &preferences);
  if (LZ4F_isError(filled)) return lz4_failure(kLz4CompressFailed, filled);
  if (!input.empty()) {
    const std::size_t written =
        LZ4F_compressUpdate(context.get(), out + filled, output.size() - filled, input.data(), input.size(), nullptr);
    if (LZ4F_isError(written)) return lz4_failure(kLz4CompressFailed, written);
    filled += written;
  }
  const std::size_t ended = LZ4F_compressEnd(context.get(), out + filled, output.size() - filled, nullptr);
  if (LZ4F_isError(ended)) return lz4_failure(kLz4CompressFailed, ended);
  return std::move(output).finish(filled + ended);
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
using ZstdDecoder = std::unique_ptr<ZSTD_DCtx, ZstdDecompressionContextDeleter>;

template <typename Bytes>
Result<typename Bytes::Value> zstd_compress(std::string_view input) {
  std::unique_ptr<ZSTD_CCtx, ZstdCompressionContextDeleter> context(ZSTD_createCCtx());
  if (context == nullptr) return zstd_failure(kZstdCompressFailed, ZSTD_error_memory_allocation);
  for (const std::size_t step : {ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel),
                                 ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1),
                                 ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0),
                                 ZSTD_CCtx_setPledgedSrcSize(context.get(), input.size())}) {
    if (ZSTD_isError(step)) return zstd_failure(kZstdCompressFailed, step);
  }
  const std::size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) return zstd_failure(kZstdCompressFailed, bound);
  Bytes output;
  output.resize(bound);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  // With room for the bound, one call ends the frame; the loop only guards that promise.
  for (;;) {
    const std::size_t left = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstd_failure(kZstdCompressFailed, left);
    if (left == 0) break;
    if (out.pos == out.size) return zstd_failure(kZstdCompressFailed, ZSTD_error_dstSize_tooSmall);
  }
  return std::move(output).finish(out.pos);
}

template <typename Bytes>
Result<typename Bytes::Value> compress_as(std::string_view stream, std::string_view codec) {
  if (codec == "lz4") return lz4_compress<Bytes>(stream);
  if (codec == "zstd") return zstd_compress<Bytes>(stream);
  return unknown_codec(codec);
}

// A whole payload decoded into output that grows as the data proves itself.
template <typename Bytes>
Result<typename Bytes::Value> decompress_as(std::string_view payload, std::string_view codec) {
  VLM_ASSIGN(PayloadDecompressor decompressor, PayloadDecompressor::open(payload, codec));
  const std::size_t trusted = saturating_add(saturating_mul(payload.size(), kTrustedExpansion), kMinOutputStep);
  std::size_t size = saturating_add(saturating_mul(payload.size(), kGuessedExpansion), kMinOutputStep);
  const std::optional<std::uint64_t> declared = decompressor.declared_size();
  if (declared.has_value()) size = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, trusted));
  Bytes output;
  output.resize(size);
  std::size_t filled = 0;
  for (;;) {
    if (filled == output.size()) {
      // Doubles, stopping at the declared size when that lies within the step.
      std::size_t next = std::max(saturating_mul(filled, 2), saturating_add(filled, kMinOutputStep));
      if (declared.has_value() && *declared > filled && *declared < next) next = static_cast<std::size_t>(*declared);
      output.resize(next);
    }
    VLM_ASSIGN(std::size_t produced, decompressor.read(reinterpret_cast<std::uint8_t*>(output.data()) + filled,
                                                       output.size() - filled));
    if (produced == 0) break;
    filled += produced;
  }
  return std::move(output).finish(filled);
}

}  // namespace

struct PayloadDecompressor::Codec {
  std::variant<Lz4Decoder, ZstdDecoder> decoder;
};

PayloadDecompressor::PayloadDecompressor(PayloadDecompressor&&) noexcept = default;
PayloadDecompressor& PayloadDecompressor::operator=(PayloadDecompressor&&) noexcept = default;
PayloadDecompressor::~PayloadDecompressor() = default;

Result<PayloadDecompressor> PayloadDecompressor::open(std::string_view payload, std::string_view codec) {
  PayloadDecompressor decompressor;
  decompressor.payload_ = payload;
  // An empty payload holds no frame at all: it decodes to nothing.
  decompressor.expected_ = payload.empty() ? 0 : 1;
  if (codec == kCodecNone) return decompressor;
  if (codec == "lz4") {
    LZ4F_dctx* raw_context = nullptr;
    const std::size_t created = LZ4F_createDecompressionContext(&raw_context, LZ4F_VERSION);
    Lz4Decoder context(raw_context);
    if (LZ4F_isError(created)) return lz4_failure(kLz4DecompressFailed, created);
    // Reading the first frame header tells its content size, when recorded; a header that
    // does not read is left for the decoder to report.
    LZ4F_frameInfo_t frame{};
    std::size_t header_size = payload.size();
    if (!LZ4F_isError(LZ4F_getFrameInfo(context.get(), &frame, payload.data(), &header_size))) {
      decompressor.consumed_ = header_size;
      if (frame.frameType == LZ4F_frame && frame.contentSize != 0) decompressor.declared_size_ = frame.contentSize;
    }
    decompressor.codec_ = std::make_unique<Codec>(Codec{std::move(context)});
    return decompressor;
  }
  if (codec == "zstd") {
    ZstdDecoder context(ZSTD_createDCtx());
    if (context == nullptr) return zstd_failure(kZstdDecompressFailed, ZSTD_error_memory_allocation);
    const unsigned long long first = ZSTD_getFrameContentSize(payload.data(), payload.size());
    if (first != ZSTD_CONTENTSIZE_UNKNOWN && first != ZSTD_CONTENTSIZE_ERROR) decompressor.declared_size_ = first;
    decompressor.codec_ = std::make_unique<Codec>(Codec{std::move(context)});
    return decompressor;
  }
  return unknown_codec(codec);
}

Result<std::size_t> PayloadDecompressor::read(std::uint8_t* out, std::size_t capacity) {
  if (codec_ == nullptr) {  // "none": the payload is the stream
    const std::size_t taken = std::min(capacity, payload_.size() - consumed_);
    if (taken > 0) std::memcpy(out, payload_.data() + consumed_, taken);
    consumed_ += taken;
    return taken;
  }
  const bool lz4 = std::holds_alternative<Lz4Decoder>(codec_->decoder);
  const char* prefix = lz4 ? kLz4DecompressFailed : kZstdDecompressFailed;
  std::size_t filled = 0;
  while (filled < capacity && !finished_) {
    // All input read and the last frame complete: nothing is held back any more.
    if (consumed_ == payload_.size() && expected_ == 0) {
      finished_ = true;
      break;
    }
    std::size_t produced = capacity - filled;
    std::size_t taken = payload_.size() - consumed_;
    if (lz4) {
      expected_ = LZ4F_decompress(std::get<Lz4Decoder>(codec_->decoder).get(), out + filled, &produced,
                                  payload_.data() + consumed_, &taken, nullptr);
      if (LZ4F_isError(expected_)) return lz4_failure(prefix, expected_);
    } else {
      ZSTD_inBuffer in{payload_.data() + consumed_, taken, 0};
      ZSTD_outBuffer output{out + filled, produced, 0};
      expected_ = ZSTD_decompressStream(std::get<ZstdDecoder>(codec_->decoder).get(), &output, &in);
      if (ZSTD_isError(expected_)) return zstd_failure(prefix, expected_);
      taken = in.pos;
      produced = output.pos;
    }
    consumed_ += taken;
    filled += produced;
    // Room left in the output and no progress: the frame wants input that is not there.
    if (taken == 0 && produced == 0) {
      return lz4 ? lz4_failure(prefix, lz4_error_code(LZ4F_ERROR_frameSize_wrong))
                 : zstd_failure(prefix, ZSTD_error_srcSize_wrong);
    }
  }
  return filled;
}

Status validate_codec(std::string_view codec) {
  if (codec == kCodecNone || codec == "lz4" || codec == "zstd") return Status::ok();
  return unknown_codec(codec);
}

Result<std::string> compress_payload(std::string_view stream, std::string_view codec) {
  if (codec == kCodecNone) return std::string(stream);
  return compress_as<StringBytes>(stream, codec);
}

Result<std::shared_ptr<arrow::Buffer>> compress_payload_buffer(std::string_view stream, std::string_view codec) {
  return compress_as<BufferBytes>(stream, codec);
}

Result<std::string> decompress_payload(std::string_view payload, std::string_view codec) {
  if (codec == kCodecNone) return std::string(payload);
  return decompress_as<StringBytes>(payload, codec);
}

Result<std::shared_ptr<arrow::Buffer>> decompress_payload_buffer(std::string_view payload, std::string_view codec) {
  return decompress_as<BufferBytes>(payload, codec);
}

}  // namespace velmora
