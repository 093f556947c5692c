// Payload codecs of column segments: "none" (stored as is), "lz4" (one LZ4 frame) and "zstd"
// (one Zstandard frame). Names are exact and case-sensitive; any other is VLM-7002.
//
//   compress_payload / decompress_payload   whole payloads in memory
//   compress_payload_buffer                 the same into uninitialised Arrow memory
//   PayloadDecompressor                     a payload decoded piece by piece, so that a reader
//                                           holds only what it has asked for so far
#pragma once

#include <arrow/buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoradb/core/error.h"

namespace velmora {

inline constexpr std::string_view kCodecNone = "none";

Status validate_codec(std::string_view codec);

Result<std::string> compress_payload(std::string_view stream, std::string_view codec);
Result<std::shared_ptr<arrow::Buffer>> compress_payload_buffer(std::string_view stream, std::string_view codec);

Result<std::string> decompress_payload(std::string_view payload, std::string_view codec);
Result<std::shared_ptr<arrow::Buffer>> decompress_payload_buffer(std::string_view payload, std::string_view codec);

// Decodes a payload on demand; the payload bytes must outlive it. Frames follow one another
// until the payload ends; a payload that ends inside a frame fails like any corrupt one.
class PayloadDecompressor {
 public:
  static Result<PayloadDecompressor> open(std::string_view payload, std::string_view codec);
  PayloadDecompressor(PayloadDecompressor&&) noexcept;
  PayloadDecompressor& operator=(PayloadDecompressor&&) noexcept;
  ~PayloadDecompressor();

  // Up to `capacity` decoded bytes into `out`; fewer only at the end, 0 once all is decoded.
  Result<std::size_t> read(std::uint8_t* out, std::size_t capacity);
  // The output size the first frame header declares, if any: a hint, never trusted blindly.
  std::optional<std::uint64_t> declared_size() const { return declared_size_; }
  std::size_t payload_size() const { return payload_.size(); }

 private:
  struct Codec;
  PayloadDecompressor() = default;
  std::unique_ptr<Codec> codec_;
  std::string_view payload_;
  std::size_t consumed_ = 0;
  std::size_t expected_ = 0;  // 0 at a frame boundary with nothing held back
  bool finished_ = false;
  std::optional<std::uint64_t> declared_size_;
};

}  // namespace velmora
