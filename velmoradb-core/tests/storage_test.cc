/*
 * Tests appending IPC streams whose batch has no columns, so only the row count it claims decides
 * how many node identifiers are made. A small count gets identifiers and the store's system
 * columns. Counts whose identifier column would need more bytes than fit in 64 bits fail with an
 * Arrow error, and the manifest and chunk directory stay as they were.
 */
#include <gtest/gtest.h>

#include <arrow/io/memory.h>

#include <limits>
#include <string>

#include "test_support.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/storage.h"

namespace velmora {
namespace {

using StorageTest = testing::TempDirTest;

// A stream of one batch without columns: nothing bounds the row count it claims.
std::string columnless_stream(int64_t rows) {
  // Made directly, without columns to check it against, so any row count can be claimed.
  auto batch = arrow::RecordBatch::Make(arrow::schema({}), rows, arrow::ArrayVector{});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(write_ipc_stream({batch}, sink).is_ok());
  // The finished buffer is copied into a std::string for the append calls.
  return sink->Finish().ValueOrDie()->ToString();
}

TEST_F(StorageTest, BatchesWithoutColumnsGetIdentifiersForTheirRows) {
  Bundle bundle = create_bundle((dir_ / "db").string(), false).value();
  NodeStore store = open_node_store(bundle, "http://example.org/Thing", "Thing", true).value();
  auto appended = append_node_batch_ipc_stream(store, columnless_stream(3), 1);
  ASSERT_TRUE(appended.is_ok()) << appended.error().message;
  // A fresh store hands out identifiers from 0; end is exclusive, so three rows get 0, 1 and 2.
  EXPECT_EQ(appended.value().start, 0u);
  EXPECT_EQ(appended.value().end, 3u);
  auto summary = scan_store_summary(store);
  ASSERT_TRUE(summary.is_ok());
  EXPECT_EQ(summary.value().row_count, 3u);
  // The stored schema holds only the identifier and the two sequence-number columns the store
  // adds.
  EXPECT_EQ(summary.value().field_names, (std::vector<std::string>{"nid", "_created_lsn", "_deleted_lsn"}));
}

TEST_F(StorageTest, RowCountsWhoseColumnsCannotBeSizedFailWithoutWritingAnything) {
  // 2^61 + 1 identifiers take 2^64 + 8 bytes: a size that wraps to 8 must not be allocated and
  // then filled with 2^61 + 1 values.
  Bundle bundle = create_bundle((dir_ / "db").string(), false).value();
  NodeStore store = open_node_store(bundle, "http://example.org/Thing", "Thing", true).value();
  // INT64_MAX is tried as well: eight bytes per identifier overflows for it too.
  for (const int64_t rows : {(int64_t{1} << 61) + 1, std::numeric_limits<int64_t>::max()}) {
    auto appended = append_node_batch_ipc_stream(store, columnless_stream(rows), 1);
    ASSERT_FALSE(appended.is_ok());
    EXPECT_STREQ(appended.error().code, code::kArrow);
    EXPECT_EQ(appended.error().message.rfind("record batch construction failed: ", 0), 0u) << appended.error().message;
  }
  // Reloaded from disk, so the test checks what was persisted rather than the in-memory store.
  auto manifest = load_store_manifest(kNodeStoreTraits, store.dir);
  ASSERT_TRUE(manifest.is_ok());
  EXPECT_TRUE(manifest.value().chunks.empty());
  // next_id still 0 shows that the failed appends used up no identifiers.
  EXPECT_EQ(manifest.value().next_id, 0u);
  // The first chunk file's name was never created.
  EXPECT_FALSE(fs::exists(store.dir / "chunks" / "00000000.col"));
}

}  // namespace
}  // namespace velmora
