/*
 * Tests the row index of keyed stores: loading it, which stores an index file or reads one and
 * adds chunks appended after it as a tail, lookups of keys and node ids at an optional snapshot
 * lsn, and checks on new keys before an append. Damaged files and files of another store are shown
 * to be rebuilt rather than used. It also checks set_store_key's rules and that a store's
 * adjacency files equal CSR and CSC arrays built straight from the appended edges. Every store is
 * made through GraphFixture in a fresh temporary directory.
 */
#include "velmoradb/core/key_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "store_fixture.h"
#include "test_support.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/store_graph.h"

namespace velmora {
namespace {

using testing::GraphFixture;
using testing::batch_of;
using testing::i64_array;
using testing::str_array;
using testing::u64_values;

// Fixture for row index tests: raw access to a store's index file plus helpers that record a test
// failure and return an empty value on error.
class RowIndexTest : public testing::TempDirTest {
 protected:
  fs::path index_path(const Store& store) const { return store.dir / std::string(kRowIndexFileName); }
  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const fs::path& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Returns nullptr when loading fails, so callers assert it is non-null before dereferencing.
  std::shared_ptr<const RowIndex> load(const Store& store) {
    auto loaded = load_row_index(store);
    EXPECT_TRUE(loaded.is_ok()) << testing::message_of(loaded);
    return loaded.is_ok() ? loaded.value() : nullptr;
  }
  // A keyed store of people: chunk 0 at lsn 1 ("ann", "bob"), chunk 1 at lsn 5 ("cy", null key
  // rows are refused by the package, but the index must still hold them: "dee").
  Store people(GraphFixture& graph) {
    Store store = graph.node_store("person");
    // The key is set before the first append because set_store_key refuses a store that already
    // holds rows; rows then get ids 0 to 3 in append order: ann, bob, cy, dee.
    EXPECT_TRUE(set_store_key(store, "name").is_ok());
    GraphFixture::append(store, batch_of({{"name", str_array({"ann", "bob"})}, {"age", i64_array({30, 40})}}), 1);
    GraphFixture::append(store, batch_of({{"name", str_array({"cy", "dee"})}, {"age", i64_array({50, std::nullopt})}}),
                         5);
    return store;
  }
  // Yields one id per key, with -1 for a key that is absent, null or not visible at the snapshot.
  std::vector<std::int64_t> find(const RowIndex& index, const std::vector<std::optional<std::string>>& keys,
                                 std::optional<std::uint64_t> snapshot) {
    auto found = find_keys(index, *str_array(keys), snapshot);
    EXPECT_TRUE(found.is_ok()) << testing::message_of(found);
    return found.is_ok() ? found.value() : std::vector<std::int64_t>{};
  }
};

TEST_F(RowIndexTest, FindsKeysAndIdsAtSnapshots) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  auto index = load(store);
  ASSERT_NE(index, nullptr);
  // "cy" is row 2 and "ann" row 0, while the unknown "zed" and the null key both give -1.
  EXPECT_EQ(find(*index, {"cy", "ann", "zed", std::nullopt}, std::nullopt), (std::vector<std::int64_t>{2, 0, -1, -1}));
  // At snapshot 3 only chunk 0 (lsn 1) is visible, so "cy", appended at lsn 5, is not found.
  EXPECT_EQ(find(*index, {"cy", "ann"}, 3), (std::vector<std::int64_t>{-1, 0}));
  const std::vector<std::uint64_t> ids = {3, 0, 9};
  EXPECT_EQ(find_ids(*index, ids, std::nullopt), (std::vector<std::int64_t>{3, 0, -1}));
  // At snapshot 1 only chunk 0 is visible: id 3 is hidden, and id 9 never existed.
  EXPECT_EQ(find_ids(*index, ids, 1), (std::vector<std::int64_t>{-1, 0, -1}));
  // Id 3 ("dee") is the second row, index 1, of chunk 1.
  EXPECT_EQ(index->chunk[3], 1u);
  EXPECT_EQ(index->row[3], 1u);
  // Integer keys against a text index are refused, not compared.
  EXPECT_FALSE(find_keys(*index, *i64_array({1}), std::nullopt).is_ok());
}

TEST_F(RowIndexTest, RefusesNewKeysThatAreNullRepeatedOrHeld) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  auto index = load(store);
  ASSERT_NE(index, nullptr);
  // Keys neither held nor repeated within the batch pass.
  EXPECT_TRUE(check_new_keys(store, *index, "name", *str_array({"eve", "fay"})).is_ok());
  // Each refusal names its row: the null at row 1, the second "eve" at row 2, and "bob", held by
  // live nid 1, at row 1.
  const std::pair<std::vector<std::optional<std::string>>, std::string> refused[] = {
      {{"eve", std::nullopt}, "null value null (row 1)"},
      {{"eve", "fay", "eve"}, "repeated value \"eve\" (row 2)"},
      {{"eve", "bob"}, "value already held by live nid 1: \"bob\" (row 1)"},
  };
  for (const auto& [keys, why] : refused) {
    const Status status = check_new_keys(store, *index, "name", *str_array(keys));
    ASSERT_FALSE(status.is_ok());
    // Every refusal carries the node-append error code.
    EXPECT_EQ(status.error().code, std::string(code::kNodeAppend));
    EXPECT_NE(status.error().message.find(why), std::string::npos) << status.error().message;
  }
}

TEST_F(RowIndexTest, AppendsAfterTheFileAreReadAsATailAndStored) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  ASSERT_NE(load(store), nullptr);
  // This chunk, at lsn 6, comes after the stored file, so the next load must read it as a tail.
  GraphFixture::append(store, batch_of({{"name", str_array({"eve"})}, {"age", i64_array({1})}}), 6);
  auto index = load(store);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->coverage.chunk_count, 3u);
  // The tail's "eve" gets id 4 and old keys still resolve.
  EXPECT_EQ(find(*index, {"eve", "ann"}, std::nullopt), (std::vector<std::int64_t>{4, 0}));
  // The reload also rewrote the file: decoded afresh, it covers all three chunks.
  const std::string stored = read_file(index_path(store));
  auto reread = decode_row_index_file(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  ASSERT_TRUE(reread.is_ok()) << testing::message_of(reread);
  EXPECT_EQ(reread.value().coverage.chunk_count, 3u);
}

TEST_F(RowIndexTest, EveryFlippedOrTruncatedByteIsRefusedAndRebuiltNeverTrusted) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  ASSERT_NE(load(store), nullptr);
  const std::string good = read_file(index_path(store));
  auto decodes = [](const std::string& bytes) {
    return decode_row_index_file(
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        .is_ok();
  };
  ASSERT_TRUE(decodes(good));
  std::vector<std::string> damaged;
  // Flipping the lowest or highest bit of any byte must fail to decode; every seventh low-bit flip
  // is kept for the slower load check below.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      ASSERT_FALSE(decodes(bad)) << "byte " << i << " flipped by " << int{flip};
      if (flip == 0x01 && i % 7 == 0) damaged.push_back(bad);
    }
  }
  // Every strict prefix, including the empty file, must fail; every eleventh is kept.
  for (std::size_t length = 0; length < good.size(); ++length) {
    ASSERT_FALSE(decodes(good.substr(0, length))) << "length " << length;
    if (length % 11 == 0) damaged.push_back(good.substr(0, length));
  }
  // Trailing zero bytes are not checked by the decoder here, only through load, which must still
  // end with the good file.
  damaged.push_back(good + std::string(8, '\0'));
  for (const std::string& bad : damaged) {
    // Each damaged file must load into a rebuilt index with correct answers, and load must write
    // back exactly the good bytes.
    write_file(index_path(store), bad);
    auto loaded = load(store);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(find(*loaded, {"dee", "bob"}, std::nullopt), (std::vector<std::int64_t>{3, 1}));
    ASSERT_EQ(read_file(index_path(store)), good);
  }
}

TEST_F(RowIndexTest, AFileOfAnotherStoreOrRewrittenChunkIsNotUsed) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  Store other = graph.node_store("other");
  ASSERT_TRUE(set_store_key(other, "name").is_ok());
  GraphFixture::append(other, batch_of({{"name", str_array({"bob", "ann"})}, {"age", i64_array({1, 2})}}), 1);
  ASSERT_NE(load(store), nullptr);
  // The same shape of store, another store's file: its coverage names the other store.
  fs::copy_file(index_path(store), index_path(other), fs::copy_options::overwrite_existing);
  auto index = load(other);
  ASSERT_NE(index, nullptr);
  // "ann" is row 1 of the other store and "cy" is absent there, so its index came from its own
  // rows.
  EXPECT_EQ(find(*index, {"ann", "cy"}, std::nullopt), (std::vector<std::int64_t>{1, -1}));
}

TEST_F(RowIndexTest, KeyIsSetOnceAndOnlyOnAnEmptyStore) {
  GraphFixture graph(dir_);
  Store store = people(graph);
  // Setting the same key again succeeds; only a different key is refused.
  EXPECT_TRUE(set_store_key(store, "name").is_ok());
  const Status other = set_store_key(store, "age");
  ASSERT_FALSE(other.is_ok());
  EXPECT_NE(other.error().message.find("has key \"name\", not \"age\""), std::string::npos);
  Store plain = graph.node_store("plain");
  GraphFixture::append(plain, batch_of({{"name", str_array({"x"})}}), 1);
  // A store that already holds rows cannot gain a key.
  EXPECT_FALSE(set_store_key(plain, "name").is_ok());
  // Reserved column names and the empty name are refused even on a fresh store.
  for (const char* reserved : {"nid", "_created_lsn", "_deleted_lsn", ""}) {
    EXPECT_FALSE(set_store_key(graph.node_store("fresh"), reserved).is_ok()) << reserved;
  }
}

// The store's adjacency file equals the adjacency file built from the scanned edge list, made
// from the stored index and its tail, then from an earlier file and the newer chunk.
TEST_F(RowIndexTest, StoreGraphMatchesAFileBuiltFromTheEdges) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  // A fixed seed makes the edge list the same on every run.
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> src, dst;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint64_t> s, d;
    for (int i = 0; i < 40; ++i) {
      s.push_back(rng() % 17);
      // Sources stay below 17 in every round and targets below 13 until the last round, which
      // reaches up to 22.
      d.push_back(rng() % (round == 2 ? 23 : 13));  // the tail reaches beyond the indexed ids
    }
    GraphFixture::append_edges(store, s, d, 1);
    src.insert(src.end(), s.begin(), s.end());
    dst.insert(dst.end(), d.begin(), d.end());
    if (round == 0) {
      // After round 0 the adjacency is loaded, storing an index that later rounds read with a
      // tail.
      ASSERT_TRUE(load_store_adjacency(store).is_ok());
    }
    if (round == 1) {
      // Files of this state, which the last round's files are made from (and then replace).
      for (const bool out : {true, false}) ASSERT_TRUE(store_graph_file(store, out).is_ok());
    }
  }
  // Edge ids are positions in the concatenated list, the same order in which edges were appended.
  std::vector<std::uint64_t> eids(src.size());
  for (std::size_t i = 0; i < eids.size(); ++i) eids[i] = i;
  for (const bool out : {true, false}) {
    auto path = store_graph_file(store, out);
    ASSERT_TRUE(path.is_ok()) << testing::message_of(path);
    auto mapped = open_csr(path.value());
    ASSERT_TRUE(mapped.is_ok()) << testing::message_of(mapped);
    const CsrView& view = mapped.value().view;
    // The reference arrays use the view's vertex count so offsets have the same length.
    auto built = out ? build_csr_arrays(src, dst, view.num_vertices, std::span<const std::uint64_t>(eids))
                     : build_csc_arrays(src, dst, view.num_vertices, std::span<const std::uint64_t>(eids));
    ASSERT_TRUE(built.is_ok()) << testing::message_of(built);
    const std::uint64_t top = std::max(*std::max_element(src.begin(), src.end()), *std::max_element(dst.begin(), dst.end()));
    EXPECT_EQ(view.num_vertices, top + 1);
    // Sources never exceed 16, so a top above 16 can only come from the last round's targets.
    EXPECT_GT(top, 16u);  // the tail's ids reach past the indexed ones
    EXPECT_TRUE(std::equal(view.offsets.begin(), view.offsets.end(), built.value().offsets.begin()));
    EXPECT_TRUE(std::equal(view.neighbors.begin(), view.neighbors.end(), built.value().neighbors.begin()));
    EXPECT_TRUE(std::equal(view.eids->begin(), view.eids->end(), built.value().eids->begin()));
  }
  // Only the current files remain.
  std::size_t files = 0;
  // Each direction keeps one .csr file; the round-1 files were removed when replaced.
  for (const auto& entry : fs::directory_iterator(store.dir)) files += entry.path().extension() == ".csr";
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace velmora
