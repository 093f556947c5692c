/*
 * Checks that chunk files of a node store can be read through a memory mapping. The mapped stream
 * must equal the bytes the plain reader returns. Decoded batches must point into that one
 * in-memory copy and keep it alive after the file, store and fixture are gone. Projection and
 * snapshot filters must pick columns and rows. Damaged or truncated files must fail with the same
 * code and message as the byte reader. Each test starts from a store "Person" holding two chunks:
 * three rows at sequence number 1 and one row at 3.
 */
#include "velmoradb/core/mapped_chunk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store_fixture.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::batch_of;
using testing::GraphFixture;
using testing::i64_array;
using testing::str_array;

class MappedChunkTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    // fixture_ is an optional so a test can destroy the bundle part way through; it is built under
    // dir_, which the base SetUp must create first.
    fixture_.emplace(dir_);
    store_ = fixture_->node_store("Person");
    // Chunk 0, at sequence number 1: three rows with one null name and one null age; a later test
    // compares column 1 with these names.
    GraphFixture::append(store_, batch_of({{"name", str_array({"ada", std::nullopt, "grace"})},
                                           {"age", i64_array({36, 41, std::nullopt})}}),
                         1);
    // Chunk 1 is created at sequence number 3, so a snapshot at 2 sees only chunk 0 and a snapshot
    // at 3 sees both.
    GraphFixture::append(store_, batch_of({{"name", str_array({"x"})}, {"age", i64_array({7})}}), 3);
  }
  // index must be below the manifest's chunk count.
  std::filesystem::path chunk_path(std::size_t index) const { return store_.dir / store_.manifest.chunks[index].path; }

  std::optional<GraphFixture> fixture_;
  Store store_;
};

// Every buffer of `array`, children and dictionaries included, lies within [low, high).
bool buffers_within(const arrow::ArrayData& array, const std::uint8_t* low, const std::uint8_t* high) {
  for (const auto& buffer : array.buffers) {
    // Null and empty buffers hold no bytes to place, so their pointers are not checked.
    if (buffer != nullptr && buffer->size() > 0 && (buffer->data() < low || buffer->data() + buffer->size() > high)) {
      return false;
    }
  }
  // Nested arrays keep their buffers in child data, which must lie in the same span.
  for (const auto& child : array.child_data) {
    if (!buffers_within(*child, low, high)) return false;
  }
  return array.dictionary == nullptr || buffers_within(*array.dictionary, low, high);
}

TEST_F(MappedChunkTest, StreamIsTheStoredBytesAndBatchesPointIntoIt) {
  // A freshly appended chunk still has its checksum file, so the mapping reports itself
  // checksummed; the damage test below removes that file to cover the other case.
  auto mapped = map_chunk_ipc_stream(store_, store_.manifest.chunks[0]);
  ASSERT_TRUE(mapped.is_ok()) << mapped.error().message;
  EXPECT_TRUE(mapped.value().checksummed);
  auto read = read_chunk_ipc_stream(store_, store_.manifest.chunks[0]);
  ASSERT_TRUE(read.is_ok());
  // Byte-for-byte equality ties the mapped bytes to what is stored on disk.
  EXPECT_TRUE(mapped.value().bytes->Equals(*read.value()));

  auto batches = read_chunk_batches(store_, store_.manifest.chunks[0], std::nullopt, std::nullopt);
  ASSERT_TRUE(batches.is_ok()) << batches.error().message;
  // Each fixture append wrote one batch, so chunk 0 decodes to exactly one.
  ASSERT_EQ(batches.value().batches.size(), 1u);
  // Decoded in place, every buffer is a slice of the one copy of the file in memory (its
  // mapping, or for a file this small its one read): all lie within a span no larger than it.
  const auto size = static_cast<std::ptrdiff_t>(std::filesystem::file_size(chunk_path(0)));
  const arrow::RecordBatch& batch = *batches.value().batches[0];
  // low becomes the lowest start of any non-empty top-level buffer, the assumed start of the
  // file's copy.
  const std::uint8_t* low = nullptr;
  for (const auto& column : batch.column_data()) {
    for (const auto& buffer : column->buffers) {
      if (buffer != nullptr && buffer->size() > 0 && (low == nullptr || buffer->data() < low)) low = buffer->data();
    }
  }
  // Three rows of data guarantee at least one non-empty buffer.
  ASSERT_NE(low, nullptr);
  // The span is one file size long from low; a buffer copied to other memory would fall outside it
  // unless it happened to land within that span.
  for (const auto& column : batch.column_data()) EXPECT_TRUE(buffers_within(*column, low, low + size));
}

TEST_F(MappedChunkTest, BatchesOutliveTheFileAndTheStore) {
  std::shared_ptr<arrow::RecordBatch> kept;
  {
    auto batches = read_chunk_batches(store_, store_.manifest.chunks[0], std::nullopt, std::nullopt);
    ASSERT_TRUE(batches.is_ok()) << batches.error().message;
    kept = batches.value().batches[0];
  }
  // Removes the files and drops the store and fixture, so only `kept` still refers to the decoded
  // data.
  std::filesystem::remove_all(dir_ / "db");
  store_ = Store{};
  fixture_.reset();
  // ValidateFull reads every buffer, so passing shows the batch still owns memory that holds its
  // values.
  ASSERT_TRUE(kept->ValidateFull().ok());
  EXPECT_EQ(kept->column(1)->ToString(), str_array({"ada", std::nullopt, "grace"})->ToString());
}

TEST_F(MappedChunkTest, ProjectionAndSnapshot) {
  // Snapshot 2 admits only rows created at or before it, here the three rows of chunk 0.
  auto at_two = read_store_batches(store_, 2);
  ASSERT_TRUE(at_two.is_ok()) << at_two.error().message;
  // The result is an optional; it holds a value here because the store has chunks.
  ASSERT_TRUE(at_two.value().has_value());
  ASSERT_EQ(at_two.value()->batches.size(), 1u);
  EXPECT_EQ(at_two.value()->batches[0]->num_rows(), 3);
  // No snapshot reads every chunk, one batch each.
  auto everything = read_store_batches(store_, std::nullopt);
  ASSERT_TRUE(everything.is_ok());
  EXPECT_EQ(everything.value()->batches.size(), 2u);

  // Columns come back in the order asked; nid is a system column and non-nullable, and snapshot 3
  // equals chunk 1's creation number, so its row is visible.
  auto projected = read_chunk_batches(store_, store_.manifest.chunks[1], std::vector<std::string>{"age", "nid"}, 3);
  ASSERT_TRUE(projected.is_ok()) << projected.error().message;
  EXPECT_EQ(projected.value().schema->ToString(), "age: int64\nnid: uint64 not null");
  // Snapshot 2 is before chunk 1 was created: the result is an empty batch list, not an error.
  auto hidden = read_chunk_batches(store_, store_.manifest.chunks[1], std::vector<std::string>{"age"}, 2);
  ASSERT_TRUE(hidden.is_ok());
  EXPECT_TRUE(hidden.value().batches.empty());
  // An unknown column is an error naming the store and the column, regardless of the snapshot.
  auto absent = read_chunk_batches(store_, store_.manifest.chunks[1], std::vector<std::string>{"absent"}, 2);
  ASSERT_FALSE(absent.is_ok());
  EXPECT_EQ(absent.error().message, "node store \"Person\" has no column \"absent\"");
}

// Damage the byte readers refuse is refused by the mapped reader with the same code and text.
TEST_F(MappedChunkTest, DamageIsRefusedAsTheByteReadersRefuseIt) {
  // Three damages: flip one bit of the byte at offset 60, drop the last five bytes, and cut the
  // file to 10 bytes.
  const auto damages = {
      +[](const std::filesystem::path& path) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // The three-row chunk is assumed to be longer than 60 bytes, so the read and the write
        // stay inside the file.
        file.seekg(60);
        // XOR with 0x10 flips one bit, so the stored byte always changes.
        const char byte = static_cast<char>(file.get() ^ 0x10);
        file.seekp(60);
        file.put(byte);
      },
      +[](const std::filesystem::path& path) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 5);
      },
      +[](const std::filesystem::path& path) { std::filesystem::resize_file(path, 10); },
  };
  int number = 0;
  // Each damage is tried both with and without the chunk's checksum file.
  for (const bool checksum : {true, false}) {
    for (const auto& damage : damages) {
      // Every case gets a fresh bundle in its own numbered directory, because each damage ruins
      // its file. The `<< number` messages print the count after the increment, so cases are
      // numbered from 1.
      GraphFixture local(dir_ / ("case" + std::to_string(number++)));
      Store store = local.node_store("Person");
      GraphFixture::append(store, batch_of({{"name", str_array({"ada", "bob", "grace"})}}), 1);
      const std::filesystem::path path = store.dir / store.manifest.chunks[0].path;
      // Removing the checksum file covers a chunk stored without one.
      if (!checksum) std::filesystem::remove(chunk_checksum_file(path));
      damage(path);
      // The byte reader, used with kHandedOver, is the reference both readers must agree with.
      auto expected = read_chunk_ipc_stream(store, store.manifest.chunks[0], ChunkUse::kHandedOver);
      auto mapped = read_chunk_batches(store, store.manifest.chunks[0], std::nullopt, std::nullopt);
      ASSERT_FALSE(expected.is_ok()) << number;
      ASSERT_FALSE(mapped.is_ok()) << number;
      // Codes are C strings, so STREQ compares their text rather than their pointers.
      EXPECT_STREQ(mapped.error().code, expected.error().code) << number;
      EXPECT_EQ(mapped.error().message, expected.error().message) << number;
    }
  }
}

}  // namespace
}  // namespace velmora
