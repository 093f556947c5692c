/*
 * Tests the column codecs and the column segment file. The codec tests check name validation,
 * round trips (empty input included), concatenated frames, truncated frames and mismatched labels.
 * A segment is a header, a payload compressed under the footer's codec, and a footer the reader
 * checks against the payload. The tests write segments either from raw parts or from an Arrow IPC
 * stream, read them back as parts, as the stream or as decoded batches, and check the whole-file
 * checksum record that a store keeps beside each chunk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <arrow/io/memory.h>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/codec.h"
#include "velmoradb/core/header.h"
#include "test_support.h"

namespace velmora {
namespace {

// The codec names accepted; the tests below run every codec through each check.
const char* const kCodecs[] = {"none", "lz4", "zstd"};

using ColumnTest = testing::TempDirTest;

// An Arrow IPC stream of `batches` batches of `rows` rows: a counter and a repeating text.
std::string make_stream(int batches, int rows) {
  // Column n counts from 0 across all batches (b * rows + i), and column s repeats 37 distinct
  // texts, so the stream compresses well.
  auto schema = arrow::schema({arrow::field("n", arrow::int64()), arrow::field("s", arrow::utf8())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = IpcStreamWriter::open(schema, sink);
  EXPECT_TRUE(writer.is_ok());
  for (int b = 0; b < batches; ++b) {
    arrow::Int64Builder numbers;
    arrow::StringBuilder texts;
    for (int i = 0; i < rows; ++i) {
      EXPECT_TRUE(numbers.Append(b * rows + i).ok());
      EXPECT_TRUE(texts.Append("text-" + std::to_string(i % 37)).ok());
    }
    auto batch = arrow::RecordBatch::Make(schema, rows, {numbers.Finish().ValueOrDie(), texts.Finish().ValueOrDie()});
    EXPECT_TRUE(writer.value().write(*batch).is_ok());
  }
  EXPECT_TRUE(writer.value().finish().is_ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// Fields not set here keep their defaults, so a footer differs only in codec, payload size and a
// fixed schema.
ColumnSegmentFooter footer_for(std::string codec, std::uint64_t payload_size) {
  ColumnSegmentFooter footer;
  footer.codec = std::move(codec);
  footer.schema = "s";
  footer.payload_size = payload_size;
  return footer;
}

TEST(Codecs, ValidateNames) {
  for (const char* codec : kCodecs) EXPECT_TRUE(validate_codec(codec).is_ok());
  // Matching is exact: case changes, the empty name and a trailing space are all refused with the
  // same message.
  for (const char* codec : {"LZ4", "Zstd", "", "none ", "snappy"}) {
    const Status status = validate_codec(codec);
    ASSERT_FALSE(status.is_ok());
    EXPECT_STREQ(status.error().code, code::kCodec);
    EXPECT_EQ(status.error().message, std::string("unknown column codec: ") + codec);
    // The transforms dispatch on the name themselves and refuse it the same way.
    EXPECT_EQ(compress_payload("x", codec).error().message, status.error().message);
    EXPECT_EQ(decompress_payload("x", codec).error().message, status.error().message);
  }
}

TEST(Codecs, EmptyInputRoundTrips) {
  for (const char* codec : kCodecs) {
    auto compressed = compress_payload("", codec);
    ASSERT_TRUE(compressed.is_ok()) << codec;
    auto restored = decompress_payload(compressed.value(), codec);
    ASSERT_TRUE(restored.is_ok()) << codec << ": " << restored.error().message;
    EXPECT_EQ(restored.value(), "") << codec;
    // An empty payload holds no frame: nothing to decode, nothing to complain about.
    auto nothing = decompress_payload("", codec);
    ASSERT_TRUE(nothing.is_ok()) << codec;
    EXPECT_EQ(nothing.value(), "");
  }
  // Even an empty input makes a whole frame: magic, descriptor, end mark.
  EXPECT_EQ(compress_payload("", "lz4").value().size(), 4u + 3u + 4u);
  EXPECT_GT(compress_payload("", "zstd").value().size(), 4u);
}

TEST(Codecs, RoundTripsArbitraryBytes) {
  // Incompressible noise, then a pattern that compresses far beyond any first output guess.
  std::string data;
  // A xorshift generator gives a megabyte of noise that no codec can shrink; three megabytes of
  // patterned bytes follow.
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < 1'000'000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data.push_back(static_cast<char>(state));
  }
  for (std::uint32_t i = 0; i < 3'000'000; ++i) data.push_back(static_cast<char>((i * 7919u) % 251u ^ (i >> 12)));
  for (const char* codec : kCodecs) {
    auto compressed = compress_payload(data, codec);
    ASSERT_TRUE(compressed.is_ok());
    auto restored = decompress_payload(compressed.value(), codec);
    ASSERT_TRUE(restored.is_ok()) << codec << ": " << restored.error().message;
    EXPECT_EQ(restored.value(), data) << codec;
  }
}

TEST(Codecs, ConcatenatedFramesDecodeToTheirConcatenation) {
  const std::string first(100'000, 'a');
  const std::string second = "second frame";
  for (const char* codec : {"lz4", "zstd"}) {
    // The empty third frame sits at the end, so decoding must handle a frame of no output after
    // others.
    const std::string payload = compress_payload(first, codec).value() + compress_payload(second, codec).value() +
                                compress_payload("", codec).value();
    auto restored = decompress_payload(payload, codec);
    ASSERT_TRUE(restored.is_ok()) << codec << ": " << restored.error().message;
    EXPECT_EQ(restored.value(), first + second) << codec;
  }
}

TEST(Codecs, TruncatedFramesFail) {
  const std::string data = make_stream(2, 5000);
  for (const char* codec : {"lz4", "zstd"}) {
    const std::string payload = compress_payload(data, codec).value();
    // Cuts at 1 and 4 bytes end inside the frame header, cuts at half and one short end inside the
    // data. Each must fail with kArrow and a message that starts with the codec's prefix.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, payload.size() / 2, payload.size() - 1}) {
      auto restored = decompress_payload(std::string_view(payload).substr(0, cut), codec);
      ASSERT_FALSE(restored.is_ok()) << codec << " cut at " << cut;
      EXPECT_STREQ(restored.error().code, code::kArrow);
      // rfind with position 0 equals 0 only when the message starts with the prefix.
      EXPECT_EQ(restored.error().message.rfind(std::string(codec) + " column decompression failed: ", 0), 0u)
          << restored.error().message;
    }
  }
}

TEST(Codecs, LabelsAreNotInterchangeable) {
  const std::string data = "some bytes to compress, some bytes to compress";
  // Each decoder refuses the other's frame at its header; the text after the colon comes from the
  // compression library.
  EXPECT_EQ(decompress_payload(compress_payload(data, "zstd").value(), "lz4").error().message,
            "lz4 column decompression failed: ERROR_frameType_unknown");
  EXPECT_EQ(decompress_payload(compress_payload(data, "lz4").value(), "zstd").error().message,
            "zstd column decompression failed: Unknown frame descriptor");
}

TEST_F(ColumnTest, PartsRoundTripWithEmptyPayload) {
  const fs::path path = dir_ / "empty.col";
  ASSERT_TRUE(write_column_segment_parts(path, "", footer_for("none", 0)).is_ok());
  // The file size is the header, the footer JSON with all default fields, and 12 more bytes after
  // the footer.
  EXPECT_EQ(fs::file_size(path), kHeaderSize + std::string(R"({"format_version":1,"codec":"none","row_count":0,)"
                                                           R"("batch_count":0,"schema":"s","uncompressed_size":0,)"
                                                           R"("payload_size":0})").size() + 12);
  auto parts = read_column_segment_parts(path);
  ASSERT_TRUE(parts.is_ok()) << parts.error().message;
  // The payload starts at byte 24, and with an empty payload the footer starts at the same byte.
  EXPECT_EQ(parts.value().payload_offset, 24u);
  EXPECT_EQ(parts.value().payload_length, 0u);
  EXPECT_EQ(parts.value().footer_offset, 24u);
  EXPECT_EQ(parts.value().payload, "");
  // The segment-level read returns the (empty) stream; decoding it fails as a stream.
  EXPECT_EQ(read_column_segment_ipc_stream(path).value(), "");
  // The empty stream comes back as it is, but decoding needs an Arrow stream and fails.
  EXPECT_EQ(decode_column_segment(path).error().message.rfind("invalid Arrow IPC stream: ", 0), 0u);
}

TEST_F(ColumnTest, PartsKeepPayloadAndFooter) {
  const fs::path path = dir_ / "nested" / "dirs" / "p.col";
  const std::string payload = "arbitrary payload \x00\x01\x02 bytes";
  ColumnSegmentFooter footer = footer_for("lz4", payload.size());
  footer.format_version = 9;
  footer.row_count = 5;
  footer.batch_count = 2;
  // A quote and a newline in the schema must survive the footer's encoding and come back
  // unchanged.
  footer.schema = "quote \" and line\nfeed";
  footer.uncompressed_size = 1234;
  ASSERT_TRUE(write_column_segment_parts(path, payload, footer).is_ok());
  auto parts = read_column_segment_parts(path);
  ASSERT_TRUE(parts.is_ok()) << parts.error().message;
  const ColumnSegmentFooter& read = parts.value().footer;
  EXPECT_EQ(read.format_version, 9u);
  EXPECT_EQ(read.codec, "lz4");
  EXPECT_EQ(read.row_count, 5u);
  EXPECT_EQ(read.batch_count, 2u);
  EXPECT_EQ(read.schema, footer.schema);
  EXPECT_EQ(read.uncompressed_size, 1234u);
  EXPECT_EQ(parts.value().payload, payload);
  EXPECT_EQ(parts.value().footer_offset, 24u + payload.size());
  auto info = read_column_segment_info(path);
  ASSERT_TRUE(info.is_ok());
  EXPECT_EQ(info.value().payload_length, payload.size());
  EXPECT_EQ(info.value().footer_offset, parts.value().footer_offset);
  // Parent directories are created, and no ".tmp" file is left beside the segment.
  EXPECT_FALSE(fs::exists(dir_ / "nested" / "dirs" / "p.col.tmp"));
}

TEST_F(ColumnTest, WriterDoesNotCheckPayloadSizeButReaderDoes) {
  const fs::path path = dir_ / "p.col";
  // The footer claims 4 bytes over a 5-byte payload; only the read compares the two.
  ASSERT_TRUE(write_column_segment_parts(path, "12345", footer_for("none", 4)).is_ok());
  auto parts = read_column_segment_parts(path);
  ASSERT_FALSE(parts.is_ok());
  EXPECT_EQ(parts.error().message, "column payload size mismatch: " + path.string());
}

TEST_F(ColumnTest, UnknownCodecInFooterIsRefusedOnRead) {
  const fs::path path = dir_ / "p.col";
  ASSERT_TRUE(write_column_segment_parts(path, "12345", footer_for("brotli", 5)).is_ok());
  auto parts = read_column_segment_parts(path);
  ASSERT_FALSE(parts.is_ok());
  EXPECT_STREQ(parts.error().code, code::kCodec);
  EXPECT_EQ(parts.error().message, "unknown column codec: brotli");
}

TEST_F(ColumnTest, StreamReadsBackExactlyUnderEveryCodec) {
  const std::string stream = make_stream(3, 20'000);
  for (const char* codec : kCodecs) {
    const fs::path path = dir_ / (std::string(codec) + ".col");
    auto info = write_column_segment_ipc_stream(path, stream, codec);
    ASSERT_TRUE(info.is_ok()) << info.error().message;
    // 3 batches of 20,000 rows give 60,000 rows.
    EXPECT_EQ(info.value().row_count, 60'000u);
    EXPECT_EQ(info.value().batch_count, 3u);
    EXPECT_EQ(info.value().uncompressed_size, stream.size());
    EXPECT_EQ(info.value().payload_length, info.value().payload_size);
    auto read = read_column_segment_ipc_stream(path);
    ASSERT_TRUE(read.is_ok()) << read.error().message;
    EXPECT_EQ(read.value(), stream) << codec;
    auto parts = read_column_segment_parts(path);
    ASSERT_TRUE(parts.is_ok());
    EXPECT_EQ(decompress_payload(parts.value().payload, codec).value(), stream);
    auto decoded = decode_column_segment(path);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error().message;
    EXPECT_EQ(decoded.value().field_names, (std::vector<std::string>{"n", "s"}));
    ASSERT_EQ(decoded.value().batches.size(), 3u);
    EXPECT_EQ(decoded.value().batches[2].row_count, 20'000u);
    EXPECT_EQ(decoded.value().batches[2].column_count, 2u);
  }
}

// A batch message of `stream` (one schema, one batch) made to claim a body of `claimed` bytes.
std::string with_claimed_body_length(std::string stream, std::uint64_t claimed) {
  // The stream starts with a schema message whose metadata length is at bytes 4 to 7, so the batch
  // message begins 8 bytes plus that length further on. Its own metadata length sits 4 bytes into
  // it.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  const std::size_t batch_at = 8 + get_u32_le(bytes + 4);
  const std::size_t metadata_at = batch_at + 8;
  const std::size_t metadata_length = get_u32_le(bytes + batch_at + 4);
  // What remains between the batch metadata and the 8-byte end marker is the body, so its length
  // is the value to find in the metadata.
  const std::uint64_t body_length = stream.size() - 8 - (metadata_at + metadata_length);  // 8: end marker
  std::string pattern(8, '\0');
  put_u64_le(reinterpret_cast<std::uint8_t*>(pattern.data()), body_length);
  const std::string_view metadata(stream.data() + metadata_at, metadata_length);
  const std::size_t at = metadata.find(pattern);
  EXPECT_NE(at, std::string_view::npos);
  // The body length must appear once in the metadata, or the overwrite could hit another field.
  EXPECT_EQ(metadata.find(pattern, at + 1), std::string_view::npos) << "the body length is not the only such value";
  put_u64_le(reinterpret_cast<std::uint8_t*>(stream.data() + metadata_at + at), claimed);
  return stream;
}

TEST_F(ColumnTest, BodyClaimedBeyondThePayloadFailsAsTruncatedUnderEveryCodec) {
  // Memory follows what the payload holds, not what a message claims: a body of 2^62 bytes
  // that is not there is a stream cut short, not an allocation that fails (or that succeeds).
  const std::string stream = with_claimed_body_length(make_stream(1, 3), std::uint64_t{1} << 62);
  for (const char* codec : kCodecs) {
    const fs::path path = dir_ / (std::string(codec) + ".col");
    const std::string payload = compress_payload(stream, codec).value();
    ASSERT_TRUE(write_column_segment_parts(path, payload, footer_for(codec, payload.size())).is_ok());
    // The schema still reads, since only the batch message was changed.
    EXPECT_TRUE(read_column_segment_schema(path).is_ok()) << codec;
    auto decoded = decode_column_segment(path);
    ASSERT_FALSE(decoded.is_ok()) << codec;
    EXPECT_STREQ(decoded.error().code, code::kArrow);
    EXPECT_EQ(decoded.error().message.rfind("invalid Arrow IPC batch: ", 0), 0u) << decoded.error().message;
    EXPECT_NE(decoded.error().message.find("Expected to be able to read 4611686018427387904 bytes for message body"),
              std::string::npos)
        << codec << ": " << decoded.error().message;
  }
}

TEST_F(ColumnTest, ReadingStreamDoesNotParseIt) {
  // The stream read is only structure and codec: a payload that is no Arrow stream comes back.
  const fs::path path = dir_ / "p.col";
  // The payload is valid zstd but holds plain text: the stream read only decompresses it.
  const std::string payload = compress_payload("not arrow", "zstd").value();
  ASSERT_TRUE(write_column_segment_parts(path, payload, footer_for("zstd", payload.size())).is_ok());
  EXPECT_EQ(read_column_segment_ipc_stream(path).value(), "not arrow");
}

// The checksum a store keeps beside a chunk: taken while the segment is written, it is the
// CRC-32 of the whole file, and reads check it under every codec.
TEST_F(ColumnTest, WholeFileChecksumIsTakenWhileWritingAndCheckedWhileReading) {
  const std::string stream = make_stream(3, 5'000);
  auto batches = read_ipc_stream(take_bytes(std::string(stream)));
  ASSERT_TRUE(batches.is_ok());
  const fs::path prepared_path = dir_ / "prepared.col";
  // The checksum is taken from the prepared segment before commit and must equal the CRC-32 and
  // length of the committed file.
  auto prepared = prepare_column_segment_batches(prepared_path, batches.value().batches);
  ASSERT_TRUE(prepared.is_ok()) << prepared.error().message;
  const SegmentChecksum taken = prepared.value().checksum();
  ASSERT_TRUE(prepared.value().commit().is_ok());
  const std::string whole = read_whole_file(prepared_path).value();
  EXPECT_EQ(taken.length, whole.size());
  EXPECT_EQ(taken.crc, crc32(whole.data(), whole.size()));

  for (const char* codec : kCodecs) {
    const fs::path path = dir_ / (std::string(codec) + ".col");
    ASSERT_TRUE(write_column_segment_ipc_stream(path, stream, codec).is_ok());
    const std::string file = read_whole_file(path).value();
    const SegmentChecksum right{file.size(), crc32(file.data(), file.size())};
    for (const bool decode : {false, true}) {
      std::string landed;
      // The reader asks for a buffer of the size it needs, and the test sizes its string to match.
      auto into = [&landed](std::size_t size) {
        landed.resize(size);
        return reinterpret_cast<std::uint8_t*>(landed.data());
      };
      ASSERT_TRUE(read_column_segment_ipc_stream_into(path, into, {right, decode}).is_ok()) << codec;
      EXPECT_EQ(landed, stream) << codec;
      // A flipped CRC bit and a length one too long are each refused, whether the read also
      // decodes or not. The standalone verify refuses them too.
      for (const SegmentChecksum wrong : {SegmentChecksum{right.length, right.crc ^ 1u},
                                          SegmentChecksum{right.length + 1, right.crc}}) {
        auto read = read_column_segment_ipc_stream_into(path, into, {wrong, decode});
        ASSERT_FALSE(read.is_ok()) << codec;
        EXPECT_EQ(read.error().message, "column segment checksum mismatch: " + path.string());
        EXPECT_FALSE(verify_column_segment_checksum(path, wrong).is_ok());
      }
    }
    EXPECT_TRUE(verify_column_segment_checksum(path, right).is_ok());
  }
}

TEST(SegmentChecksumTest, RecordRoundTripsAndRefusesAnyChangedByte) {
  const SegmentChecksum checksum{123456789012ull, 0xdeadbeefu};
  const auto encoded = checksum.encode();
  const std::string bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  auto decoded = SegmentChecksum::decode(bytes, "c.crc");
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().length, checksum.length);
  EXPECT_EQ(decoded.value().crc, checksum.crc);
  // Flipping any single byte of the record is refused as corrupt, so the record checks its own
  // bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x10);
    auto refused = SegmentChecksum::decode(changed, "c.crc");
    ASSERT_FALSE(refused.is_ok()) << i;
    EXPECT_EQ(refused.error().message, "chunk checksum file is corrupt: c.crc");
  }
  // A record one byte too long or one byte short is refused as well.
  EXPECT_FALSE(SegmentChecksum::decode(bytes + "x", "c.crc").is_ok());
  EXPECT_FALSE(SegmentChecksum::decode(bytes.substr(1), "c.crc").is_ok());
}

}  // namespace
}  // namespace velmora
