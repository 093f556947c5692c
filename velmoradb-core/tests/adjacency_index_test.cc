/*
 * Tests the adjacency index kept beside an edge store. The index is built on the first load and
 * written to a file, then read back on later loads. Chunks appended after the file was written are
 * read as an in-memory tail until a rebuild is worth it. Damaged or stale files are refused and
 * rebuilt, endpoint ids out of proportion are rejected, concurrent builders each get an index, and
 * the cache is checked. Each test appends edges through GraphFixture, loads the index, and
 * compares it with a plain scan of the edge list through expect_matches.
 */
#include "velmoradb/core/adjacency_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "store_fixture.h"
#include "test_support.h"
#include "velmoradb/core/header.h"

namespace velmora {
namespace {

using testing::GraphFixture;
using Source = StoreAdjacency::Source;

class AdjacencyIndexTest : public testing::TempDirTest {
 protected:
  fs::path index_path(const Store& store) const { return store.dir / std::string(kAdjacencyFileName); }

  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const fs::path& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Reports a failed load through EXPECT and returns null, so callers stop at their ASSERT_NE
  // instead of dereferencing.
  std::shared_ptr<const StoreAdjacency> load(const Store& store) {
    auto loaded = load_store_adjacency(store);
    EXPECT_TRUE(loaded.is_ok()) << testing::message_of(loaded);
    return loaded.is_ok() ? loaded.value() : nullptr;
  }
};

// eid is the edge's position in append order, counted across all appends to a store.
struct Edge {
  std::uint64_t src, dst, eid;
};

// The runs of every vertex as a plain scan of the edge list finds them, over index and tail.
void expect_matches(const StoreAdjacency& adjacency, const std::vector<Edge>& edges) {
  std::uint64_t max_vertex = 0;
  // max_vertex is one past the largest id. The loop runs to max_vertex + 1, so vertices no edge
  // touches are checked to have empty runs. With a largest id of 39, vertices 0 to 41 are checked.
  for (const Edge& e : edges) max_vertex = std::max({max_vertex, e.src + 1, e.dst + 1});
  for (std::uint64_t v = 0; v <= max_vertex + 1; ++v) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want_out, want_in, got_out, got_in;
    for (const Edge& e : edges) {
      if (e.src == v) want_out.emplace_back(e.dst, e.eid);
      if (e.dst == v) want_in.emplace_back(e.src, e.eid);
    }
    // The indexed run is collected before the tail run and compared with lists in edge-list order.
    // So each vertex's run must list its edges in eid order, with tail edges after indexed ones.
    auto collect = [v](const auto& side, auto& into) {
      const auto neighbors = side.neighbors_of(v);
      const auto eids = side.eids_of(v);
      ASSERT_EQ(neighbors.size(), eids.size());
      for (std::size_t i = 0; i < neighbors.size(); ++i) into.emplace_back(neighbors[i], eids[i]);
    };
    collect(adjacency.out, got_out);
    collect(adjacency.tail_out, got_out);
    collect(adjacency.in, got_in);
    collect(adjacency.tail_in, got_in);
    EXPECT_EQ(got_out, want_out) << "out of vertex " << v;
    EXPECT_EQ(got_in, want_in) << "in of vertex " << v;
  }
}

// Ids are drawn below src_space and dst_space, and eids run from first_eid. Callers pass the
// number of edges already appended so eids match store order. Each call appends one batch under
// the given lsn.
std::vector<Edge> append_random_edges(Store& store, std::mt19937_64& rng, std::size_t count, std::uint64_t src_space,
                                      std::uint64_t dst_space, std::uint64_t first_eid, std::uint64_t lsn) {
  std::vector<std::uint64_t> src, dst;
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < count; ++i) {
    src.push_back(rng() % src_space);
    dst.push_back(rng() % dst_space);
    edges.push_back({src.back(), dst.back(), first_eid + i});
  }
  GraphFixture::append_edges(store, src, dst, lsn);
  return edges;
}

TEST_F(AdjacencyIndexTest, BuiltOnFirstUseStoredAndReloaded) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  std::mt19937_64 rng(7);
  // Source and destination ids come from spaces of different sizes.
  std::vector<Edge> edges = append_random_edges(store, rng, 300, 40, 9, 0, 1);
  auto more = append_random_edges(store, rng, 200, 40, 9, 300, 2);
  edges.insert(edges.end(), more.begin(), more.end());

  auto built = load(store);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->source, Source::kBuilt);
  // Source ids are drawn below 40 and destination ids below 9, so each side has at most that many
  // vertices.
  EXPECT_LE(built->out.num_vertices, 40u);
  EXPECT_LE(built->in.num_vertices, 9u);
  expect_matches(*built, edges);
  ASSERT_TRUE(fs::exists(index_path(store)));

  auto reloaded = load(store);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->source, Source::kStored);
  // The reloaded arrays equal the built ones, so the file keeps the index unchanged.
  EXPECT_EQ(reloaded->out.offsets, built->out.offsets);
  EXPECT_EQ(reloaded->in.eids, built->in.eids);
  expect_matches(*reloaded, edges);
}

TEST_F(AdjacencyIndexTest, EmptyStoresAndNullEndpoints) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  auto empty = load(store);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->out.num_vertices, 0u);
  EXPECT_TRUE(empty->out.neighbors_of(0).empty());

  // Rows 1 and 2 each have a null endpoint and are left out, so only row 0 is an edge, with eid 0.
  GraphFixture::append(store, testing::batch_of({{"src", testing::u64_array({0, std::nullopt, 2})},
                                                 {"dst", testing::u64_array({1, 1, std::nullopt})}}), 1);
  auto loaded = load(store);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->source, Source::kBuilt);  // the empty store's file covers a prefix, but a tail of 3 > 0/8
  expect_matches(*loaded, {{0, 1, 0}});
}

TEST_F(AdjacencyIndexTest, NewerChunksAreReadAsATailUntilARebuildPays) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  std::mt19937_64 rng(11);
  // With 400 indexed edges, the two 20-edge appends below give a 40-edge tail, still within an
  // eighth (50).
  std::vector<Edge> edges = append_random_edges(store, rng, 400, 30, 30, 0, 1);
  ASSERT_NE(load(store), nullptr);
  const std::string first_file = read_file(index_path(store));

  // Two small appends: the stored index covers a prefix of the chunks.
  for (std::uint64_t lsn : {2, 3}) {
    // The source space grows to 35, so the tail reaches vertices the stored index has no run for.
    auto more = append_random_edges(store, rng, 20, 35, 30, edges.size(), lsn);
    edges.insert(edges.end(), more.begin(), more.end());
  }
  auto with_tail = load(store);
  ASSERT_NE(with_tail, nullptr);
  EXPECT_EQ(with_tail->source, Source::kStoredWithTail);
  EXPECT_EQ(with_tail->tail_eid.size(), 40u);
  expect_matches(*with_tail, edges);
  EXPECT_EQ(read_file(index_path(store)), first_file);  // nothing rewritten for a small tail

  // Past an eighth of the edges the index is built again and covers every chunk.
  auto more = append_random_edges(store, rng, 60, 30, 30, edges.size(), 4);
  edges.insert(edges.end(), more.begin(), more.end());
  auto rebuilt = load(store);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->source, Source::kBuilt);
  EXPECT_TRUE(rebuilt->tail_eid.empty());
  expect_matches(*rebuilt, edges);
  auto stored = load(store);
  EXPECT_EQ(stored->source, Source::kStored);
  EXPECT_EQ(stored->coverage.chunk_count, 4u);
}

// Every flip of the low or high bit of any byte, and every truncation, must fail to decode. A
// sample of the damaged files is then written in place; each load must rebuild and write back
// exactly the good bytes, so the build is deterministic.
TEST_F(AdjacencyIndexTest, EveryFlippedOrTruncatedByteIsRefusedAndRebuiltNeverTrusted) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  std::mt19937_64 rng(3);
  const std::vector<Edge> edges = append_random_edges(store, rng, 12, 5, 6, 0, 1);
  ASSERT_NE(load(store), nullptr);
  const std::string good = read_file(index_path(store));
  auto decodes = [](const std::string& bytes) {
    return decode_adjacency_file(
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        .is_ok();
  };
  ASSERT_TRUE(decodes(good));
  std::vector<std::string> damaged;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      ASSERT_FALSE(decodes(bad)) << "byte " << i << " flipped by " << int{flip};
      if (flip == 0x01 && i % 37 == 0) damaged.push_back(bad);
    }
  }
  for (std::size_t length = 0; length < good.size(); ++length) {
    ASSERT_FALSE(decodes(good.substr(0, length))) << "length " << length;
    if (length % 101 == 0) damaged.push_back(good.substr(0, length));
  }
  // Eight trailing zero bytes: a file longer than its contents is refused too.
  damaged.push_back(good + std::string(8, '\0'));
  // Whatever is found in place of the file, the index is built again and stored whole.
  for (const std::string& bad : damaged) {
    write_file(index_path(store), bad);
    auto loaded = load(store);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->source, Source::kBuilt);
    expect_matches(*loaded, edges);
    ASSERT_EQ(read_file(index_path(store)), good);
  }
}

// A file whose checksum is made to match again after its contents were changed.
std::string with_fixed_checksum(std::string bytes) {
  // The last four bytes hold the CRC-32 of everything from kHeaderSize up to them. Recomputing it
  // lets a changed field get past the checksum to the decoder's structural checks.
  const std::size_t body_end = bytes.size() - 4;
  put_u32_le(reinterpret_cast<std::uint8_t*>(bytes.data()) + body_end,
             crc32(bytes.data() + kHeaderSize, body_end - kHeaderSize));
  return bytes;
}

TEST_F(AdjacencyIndexTest, DecoderRefusesConsistentlyChecksummedNonsense) {
  AdjacencyDirection out;  // 0 -> 1 (eid 0), 0 -> 0 (eid 1), 1 -> 1 (eid 2)
  out.num_vertices = 2;
  // Vertex v's run is offsets[v] to offsets[v+1]: vertex 0 has neighbours 1 and 0, vertex 1 has
  // neighbour 1.
  out.offsets = {0, 2, 3};
  out.neighbors = {1, 0, 1};
  out.eids = {0, 1, 2};
  AdjacencyDirection in;
  in.num_vertices = 2;
  // On the in side, vertex 0 has one edge (eid 1, from 0), and vertex 1 has two edges (eids 0 and
  // 2, from 0 and 1), each run in rising eid order.
  in.offsets = {0, 1, 3};
  in.neighbors = {0, 0, 1};
  in.eids = {1, 0, 2};
  const AdjacencyCoverage coverage{1, 3, 42};
  const std::string good = encode_adjacency_file(coverage, out, in);
  auto as_span = [](const std::string& bytes) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  auto decoded = decode_adjacency_file(as_span(good));
  ASSERT_TRUE(decoded.is_ok()) << testing::message_of(decoded);
  EXPECT_EQ(decoded.value().coverage, coverage);
  EXPECT_EQ(decoded.value().in.eids, in.eids);

  // The arrays follow a 64-byte block of u64 fields after the header. The three out offsets come
  // first, then three neighbours (element 3), then three eids (element 6).
  const std::size_t arrays = kHeaderSize + 64;
  struct Case {
    const char* name;
    std::size_t offset;  // a u64 field or array element
    std::uint64_t value;
    const char* message;
  };
  // A falling offset makes vertex 0's run end past vertex 1's. A neighbour of 2 exceeds the two
  // vertices on the in side. An eid of 1 at the start of vertex 0's run makes that run 1, 1, which
  // does not rise.
  const Case cases[] = {
      {"format", kHeaderSize, 2, "unknown format"},
      {"edge count", kHeaderSize + 32, 4, "sizes"},
      {"out vertex count", kHeaderSize + 40, 3, "sizes"},
      {"huge vertex count", kHeaderSize + 48, ~std::uint64_t{0}, "sizes"},
      {"first offset", arrays, 1, "offsets"},
      {"falling offset", arrays + 8, 4, "offsets"},
      {"neighbour beyond the far side", arrays + 8 * 3, 2, "neighbour id out of range"},
      {"eid beyond next_eid", arrays + 8 * 6, 3, "edge ids"},
      {"eids falling in a run", arrays + 8 * 6, 1, "edge ids"},
  };
  // Each case changes one u64 and re-fixes the checksum, so only the named check can refuse the
  // file. The error must be kCsrRead and name that check.
  for (const Case& c : cases) {
    std::string bad = good;
    put_u64_le(reinterpret_cast<std::uint8_t*>(bad.data()) + c.offset, c.value);
    auto refused = decode_adjacency_file(as_span(with_fixed_checksum(bad)));
    ASSERT_FALSE(refused.is_ok()) << c.name;
    EXPECT_STREQ(refused.error().code, code::kCsrRead) << c.name;
    EXPECT_NE(refused.error().message.find(c.message), std::string::npos) << c.name << ": " << refused.error().message;
  }
}

TEST_F(AdjacencyIndexTest, AFileOfOtherChunksIsStale) {
  GraphFixture graph(dir_);
  Store first = graph.edge_store("knows");
  Store second = graph.edge_store("likes");
  GraphFixture::append_edges(first, {0, 1}, {1, 2}, 1);
  GraphFixture::append_edges(second, {2, 1}, {0, 0}, 1);
  // Both stores hold two edges in one chunk, so the copied file agrees on the counts but not on
  // the rows.
  ASSERT_NE(load(first), nullptr);
  // Same chunk count, next eid and paths; other rows: the file must not be taken for the other.
  fs::copy_file(index_path(first), index_path(second));
  auto loaded = load(second);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->source, Source::kBuilt);
  expect_matches(*loaded, {{2, 0, 0}, {1, 0, 1}});
  // A file covering more chunks than the manifest lists is stale too.
  Store third = graph.edge_store("hates");
  GraphFixture::append_edges(third, {0}, {0}, 1);
  GraphFixture::append_edges(third, {1}, {1}, 2);
  ASSERT_NE(load(third), nullptr);
  const std::string newer_file = read_file(index_path(third));
  // Dropping the last chunk and setting next_id to 1 gives a reader an older manifest. The file
  // covers two chunks, more than the one listed, so the index is built in memory.
  third.manifest.chunks.pop_back();
  third.manifest.next_id = 1;
  auto older = load(third);
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->source, Source::kBuilt);
  expect_matches(*older, {{0, 0, 0}});
  EXPECT_EQ(read_file(index_path(third)), newer_file);  // a reader of an older manifest leaves it
}

TEST_F(AdjacencyIndexTest, EndpointIdsOutOfProportionAreRefused) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  // One source id of 2^40 among two edges: the load fails with kQueryLimit, naming the store in
  // quotes.
  GraphFixture::append_edges(store, {0, std::uint64_t{1} << 40}, {1, 2}, 1);
  auto loaded = load_store_adjacency(store);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_STREQ(loaded.error().code, code::kQueryLimit);
  EXPECT_NE(loaded.error().message.find("\"knows\""), std::string::npos) << loaded.error().message;
}

// Over three rounds, the file is removed and four threads load the same store at once. Every
// thread must succeed with identical arrays, and a later load must find a stored file that
// matches, so racing writers leave one whole file.
TEST_F(AdjacencyIndexTest, ConcurrentBuildersEachGetAValidIndex) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  std::mt19937_64 rng(5);
  const std::vector<Edge> edges = append_random_edges(store, rng, 3000, 200, 200, 0, 1);
  constexpr int kBuilders = 4;
  std::vector<std::shared_ptr<const StoreAdjacency>> results(kBuilders);
  std::vector<std::string> errors(kBuilders);
  for (int round = 0; round < 3; ++round) {
    fs::remove(index_path(store));
    std::vector<std::thread> threads;
    for (int i = 0; i < kBuilders; ++i) {
      threads.emplace_back([&, i] {
        auto loaded = load_store_adjacency(store);
        if (loaded.is_ok()) results[i] = loaded.value();
        else errors[i] = loaded.error().message;
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kBuilders; ++i) {
      ASSERT_EQ(errors[i], "");
      ASSERT_NE(results[i], nullptr);
      EXPECT_EQ(results[i]->out.neighbors, results[0]->out.neighbors);
      EXPECT_EQ(results[i]->in.eids, results[0]->in.eids);
    }
    auto after = load(store);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->source, Source::kStored);
    expect_matches(*after, edges);
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The cache hands back the same shared object while nothing changed. An append or a replaced file
// yields a new index that matches every edge.
TEST_F(AdjacencyIndexTest, TheCacheSharesAnIndexOnlyWhileStoreAndFileAreUnchanged) {
  GraphFixture graph(dir_);
  Store store = graph.edge_store("knows");
  std::mt19937_64 rng(9);
  std::vector<Edge> edges = append_random_edges(store, rng, 50, 10, 10, 0, 1);
  auto first = cached_store_adjacency(store);
  ASSERT_TRUE(first.is_ok());
  auto again = cached_store_adjacency(store);
  ASSERT_TRUE(again.is_ok());
  // This compares the shared pointers, not their contents: both calls got the one cached index.
  EXPECT_EQ(again.value(), first.value());

  // Source ids up to 11 reach past the first 10, so the new index must hold new vertices.
  auto more = append_random_edges(store, rng, 3, 12, 10, 50, 2);
  edges.insert(edges.end(), more.begin(), more.end());
  auto after_append = cached_store_adjacency(store);
  ASSERT_TRUE(after_append.is_ok());
  EXPECT_NE(after_append.value(), first.value());
  expect_matches(*after_append.value(), edges);

  // The file replaced by another (here: removed and built again) is read again.
  fs::remove(index_path(store));
  auto rebuilt = cached_store_adjacency(store);
  ASSERT_TRUE(rebuilt.is_ok());
  EXPECT_NE(rebuilt.value(), after_append.value());
  EXPECT_EQ(rebuilt.value()->source, Source::kBuilt);
  expect_matches(*rebuilt.value(), edges);
}

}  // namespace
}  // namespace velmora
