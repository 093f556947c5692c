/*
 * Tests rewriting chunks of a node store. A chunk can be copied with chosen identifiers marked
 * deleted at a sequence number, and chunks can be swapped in the manifest. Replacements that would
 * change row ranges are refused. A chunk file left by an append interrupted before its manifest
 * was written is cleaned up. RewriteStore builds a bundle with one node store "Thing" whose
 * batches have a single int64 column "v", and reads stored rows back as identifier and
 * deleted-sequence pairs.
 */
#include "velmoradb/core/store_rewrite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "test_support.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/storage.h"

namespace velmora {
namespace {

using StoreRewriteTest = testing::TempDirTest;

class RewriteStore {
 public:
  // bundle_ is declared before store_, so it is built first and store_'s initializer can open the
  // store in it.
  explicit RewriteStore(const fs::path& dir)
      : bundle_(create_bundle((dir / "db").string(), false).value()),
        store_(open_node_store(bundle_, "http://example.org/Thing", "Thing", true).value()) {}

  void append(std::vector<std::int64_t> values, std::uint64_t lsn) {
    // Widened to optionals because i64_array takes nullable values; none are null here.
    std::vector<std::optional<std::int64_t>> optional(values.begin(), values.end());
    auto result = append_node_batch_ipc_stream(store_, testing::ipc_stream_of(testing::batch_of({{"v", testing::i64_array(optional)}})), lsn);
    ASSERT_TRUE(result.is_ok()) << result.error().message;
  }

  // Each stored row as (nid, deleted lsn or 0), in manifest order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // Reloads the manifest, so the rows reflect what the replacement calls persisted.
    store_.manifest = load_store_manifest(*store_.traits, store_.dir).value();
    auto streams = scan_store_ipc_streams(store_, std::nullopt);
    EXPECT_TRUE(streams.is_ok());
    if (!streams.is_ok()) return out;
    for (const auto& stream : streams.value()) {
      auto read = read_ipc_stream(stream);
      EXPECT_TRUE(read.is_ok());
      if (!read.is_ok()) continue;
      for (const auto& batch : read.value().batches) {
        // The casts assume both columns exist and are uint64.
        const auto& nid = static_cast<const arrow::UInt64Array&>(*batch->GetColumnByName("nid"));
        const auto& deleted = static_cast<const arrow::UInt64Array&>(*batch->GetColumnByName("_deleted_lsn"));
        // A null deleted number is reported as 0, meaning not deleted.
        for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(nid.Value(i), deleted.IsNull(i) ? 0 : deleted.Value(i));
      }
    }
    return out;
  }

  Store& store() { return store_; }

 private:
  Bundle bundle_;
  Store store_;
};

TEST_F(StoreRewriteTest, DeletedChunkKeepsOldNumbersAndSwapsInPlace) {
  RewriteStore fixture(dir_);
  // Chunk 0 holds identifiers 0 to 2; chunk 1 holds 3 and 4.
  fixture.append({10, 11, 12}, 1);
  fixture.append({13, 14}, 1);
  Store& store = fixture.store();
  // Marks identifiers 1, 2 and 7 as deleted at 5 in a copy of chunk 0; 7 is not in the chunk, so 2
  // rows change.
  auto first = write_deleted_chunk(store, 0, "chunks/00000000.col", "chunks/a.col", {1, 2, 7}, 5);
  ASSERT_TRUE(first.is_ok()) << first.error().message;
  EXPECT_EQ(first.value(), 2u);
  // The entry's 3 is the row count of the replacement chunk.
  ASSERT_TRUE(replace_store_chunks(store, {"chunks/00000000.col"}, {{"chunks/a.col", 3}}, {}).is_ok());
  // Rows already deleted keep their number; a chunk with nothing to delete is not written.
  auto second = write_deleted_chunk(store, 0, "chunks/a.col", "chunks/b.col", {0, 1}, 6);
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(second.value(), 1u);
  // Identifier 0 is not in chunk 1, so nothing changes and c.col is not written.
  EXPECT_EQ(write_deleted_chunk(store, 1, "chunks/00000001.col", "chunks/c.col", {0}, 6).value(), 0u);
  EXPECT_FALSE(path_exists(store.dir / "chunks/c.col"));
  ASSERT_TRUE(replace_store_chunks(store, {"chunks/a.col"}, {{"chunks/b.col", 3}}, {}).is_ok());
  EXPECT_EQ(fixture.rows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 6}, {1, 5}, {2, 5}, {3, 0}, {4, 0}}));
  // Each replaced chunk leaves a retired marker beside its old path.
  EXPECT_TRUE(path_exists(retired_marker_file(store.dir / "chunks/00000000.col")));
  EXPECT_TRUE(path_exists(retired_marker_file(store.dir / "chunks/a.col")));
  // The next append takes a name no file holds.
  fixture.append({15}, 7);
  // The manifest holds two chunks, yet the name 00000002 is used because no file holds it; next_id
  // is 6 after five identifiers plus one.
  EXPECT_EQ(store.manifest.chunks.back().path, "chunks/00000002.col");
  EXPECT_EQ(store.manifest.next_id, 6u);
}

TEST_F(StoreRewriteTest, ReplacementsKeepRangesAndRefuseWhatTheyCannot) {
  RewriteStore fixture(dir_);
  // Three chunks: identifiers 0 and 1, then 2, then 3 and 4.
  fixture.append({1, 2}, 1);
  fixture.append({3}, 1);
  fixture.append({4, 5}, 1);
  Store& store = fixture.store();
  // Returns "" when the replacement succeeds, else its message.
  auto refused = [&](const std::vector<std::string>& old, const std::vector<ChunkEntry>& replacement) {
    auto result = replace_store_chunks(store, old, replacement, {});
    return result.is_ok() ? std::string() : result.error().message;
  };
  // Chunk 0 has two rows and is not the tail, so a one-row replacement would shift the identifiers
  // after it.
  EXPECT_NE(refused({"chunks/00000000.col"}, {{"chunks/00000001.col", 1}}), "");      // rows differ, not the tail
  // Chunks 0 and 2 are not adjacent in the manifest.
  EXPECT_NE(refused({"chunks/00000000.col", "chunks/00000002.col"}, {}), "");          // not a run
  EXPECT_NE(refused({"chunks/missing.col"}, {{"chunks/00000000.col", 2}}), "");
  // A replacement path leading out of the store directory is refused.
  EXPECT_NE(refused({"chunks/00000000.col"}, {{"../escape.col", 2}}), "");
  // The tail may shrink: its identifiers are handed out again.
  auto truncated = replace_store_chunks(store, {"chunks/00000002.col"}, {}, {});
  ASSERT_TRUE(truncated.is_ok()) << truncated.error().message;
  EXPECT_EQ(truncated.value().next_id, 3u);
  EXPECT_EQ(truncated.value().chunks.size(), 2u);
  // Writing empty content to the path of an existing chunk is refused with this code; it is
  // compared as a std::string because code is a C string.
  EXPECT_EQ(write_store_chunk(store, "chunks/00000000.col", "").error().code, std::string("VLM-7011"));
}

// An append that died between putting its chunk in place and its manifest: only the temporary
// manifest vouches for the chunk file, so a rewrite removes the file before overwriting that,
// and the next append can take the name.
TEST_F(StoreRewriteTest, RewriteRemovesTheChunkOfAnInterruptedAppend) {
  RewriteStore fixture(dir_);
  fixture.append({1, 2}, 1);
  fixture.append({3}, 1);
  Store& store = fixture.store();
  const fs::path manifest = store.dir / "_manifest.json";
  // Keeps the manifest text while it lists two chunks.
  const std::string listed = read_text_file(manifest).value();
  fixture.append({4}, 1);
  // The current manifest, which lists the third chunk, moves to its temporary name and the old
  // text returns, as if the append stopped before renaming its manifest.
  fs::rename(manifest, temporary_sibling(manifest, "_manifest.json"));
  std::ofstream(manifest) << listed;
  const fs::path orphan = store.dir / "chunks" / "00000002.col";
  ASSERT_TRUE(fs::exists(orphan));

  // Removes the tail chunk 1, leaving only chunk 0.
  ASSERT_TRUE(replace_store_chunks(store, {"chunks/00000001.col"}, {}, {}).is_ok());
  // The orphaned chunk and its checksum file are gone.
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(chunk_checksum_file(orphan)));
  fixture.append({5}, 1);
  // The last append takes identifier 2 again, since the tail shrank back to two rows.
  EXPECT_EQ(fixture.rows(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 0}, {2, 0}}));
}

}  // namespace
}  // namespace velmora
