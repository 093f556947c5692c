/*
 * Tests for the core CSR graph records: placing edges in pieces against counted offsets,
 * validation and run checks with their exact errors and order, writing and reading the file,
 * bounded reading of u64 arrays, and traversals over a four-vertex graph. Most cases start from
 * graph_g and break one field, so each expectation pins down which rule reports first. The file
 * tests run in a temporary directory from GraphFiles; the rest touch no disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "velmoradb/core/graph.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using GraphFiles = testing::TempDirTest;

// Four vertices and four edges. The run offsets[v] to offsets[v+1] lists the neighbours of v, so 0
// reaches 1 and 2, 1 reaches 2, 2 reaches 0, and vertex 3 has the empty run from 4 to 4. No eids
// are set.
CsrFile graph_g() {
  CsrFile csr;
  csr.num_vertices = 4;
  csr.num_edges = 4;
  csr.offsets = {0, 2, 3, 4, 4};
  csr.neighbors = {1, 2, 2, 0};
  return csr;
}

using testing::message_of;

// Edges placed in pieces land as one build of the whole list does; edges that differ from those
// counted are refused without a write outside the arrays, whichever way they differ.
TEST(EdgePlacer, PiecesMatchOneBuildAndOtherEdgesAreRefused) {
  // Enough vertices for the two-step placement (more than one vertex per bucket).
  constexpr std::uint64_t kVertices = 5000;
  // Twenty thousand edges with deterministically spread sources and destinations over 5000
  // vertices, about four per vertex, and edge ids counting from 0.
  std::vector<std::uint64_t> src, dst, eids;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    src.push_back((i * 7919) % kVertices);
    dst.push_back((i * 104729) % kVertices);
    eids.push_back(i);
  }
  Result<CsrFile> whole = build_csr_arrays(src, dst, kVertices, U64Span(eids));
  ASSERT_TRUE(whole.is_ok());
  const CsrFile& expected = whole.value();

  std::vector<std::uint64_t> neighbors(src.size());
  std::vector<std::uint64_t> placed_eids(src.size());
  // The placer takes its run boundaries from the reference offsets, so each vertex's edge count is
  // fixed before any edge is placed.
  EdgePlacer placer(expected.offsets, neighbors.data(), placed_eids.data());
  // Pieces of 3000 edges: six full pieces and a last one of 2000.
  for (std::size_t at = 0; at < src.size(); at += 3000) {
    const std::size_t count = std::min<std::size_t>(3000, src.size() - at);
    ASSERT_TRUE(placer.add(U64Span(src).subspan(at, count), U64Span(dst).subspan(at, count),
                           U64Span(eids).subspan(at, count)));
  }
  ASSERT_TRUE(placer.finish());
  EXPECT_EQ(neighbors, expected.neighbors);
  EXPECT_EQ(placed_eids, *expected.eids);

  // One edge too many for its run, one too few, and the same count spread over other vertices
  // of one bucket.
  const auto refused = [&](std::vector<std::uint64_t> keys) {
    std::vector<std::uint64_t> out(src.size());
    // With no eid array and no eids, only the counts per source are under test.
    EdgePlacer other(expected.offsets, out.data(), nullptr);
    const std::vector<std::uint64_t> values(keys.size(), 0);
    return !other.add(keys, values, std::nullopt) || !other.finish();
  };
  // One extra edge for the first edge's source overflows that run by one, while the output has
  // room only for the original 20000.
  std::vector<std::uint64_t> more = src;
  more.push_back(src.front());
  EXPECT_TRUE(refused(more));
  // Dropping the last edge leaves one slot of its run unfilled.
  EXPECT_TRUE(refused(std::vector<std::uint64_t>(src.begin(), src.end() - 1)));
  // Clearing the low bit moves each odd vertex's edges onto the even vertex below it, keeping the
  // total at 20000.
  std::vector<std::uint64_t> shifted = src;
  for (std::uint64_t& key : shifted) key = key & ~std::uint64_t{1};  // odd vertices' edges to their even neighbour
  EXPECT_TRUE(refused(shifted));
  // The unchanged keys pass, so the refusals above come from the keys alone.
  EXPECT_FALSE(refused(src));
}

TEST(ValidateCsr, RulesInOrder) {
  EXPECT_TRUE(validate_csr(graph_g()).is_ok());

  CsrFile csr = graph_g();
  csr.offsets.pop_back();
  csr.neighbors.pop_back();  // rule 1 is reported before rule 2
  EXPECT_EQ(message_of(validate_csr(csr)), "CSR offsets length must equal num_vertices + 1");

  csr = graph_g();
  // A fifth neighbour against num_edges of 4.
  csr.neighbors.push_back(3);
  EXPECT_EQ(message_of(validate_csr(csr)), "CSR neighbors length must equal num_edges");

  csr = graph_g();
  // Both lengths are right, but the last offset, 3, differs from num_edges, 4.
  csr.offsets.back() = 3;
  EXPECT_EQ(message_of(validate_csr(csr)), "CSR offsets[-1] must equal num_edges");

  csr = graph_g();
  csr.eids = std::vector<std::uint64_t>{1, 2, 3};
  const Status status = validate_csr(csr);
  ASSERT_FALSE(status.is_ok());
  EXPECT_STREQ(status.error().code, "VLM-7080");
  EXPECT_EQ(status.error().message, "CSR eids must be the same length as neighbors");
  EXPECT_FALSE(status.error().hint.has_value());

  // Offsets wrapping to zero entries for the largest vertex count.
  csr = CsrFile{};
  // num_vertices + 1 wraps to 0, matching the empty offsets, and the empty neighbours match
  // num_edges 0. The first two rules pass, so the last-offset rule reports even with no offset to
  // read.
  csr.num_vertices = ~std::uint64_t{0};
  EXPECT_EQ(message_of(validate_csr(csr)), "CSR offsets[-1] must equal num_edges");
}

TEST(CheckCsrRuns, EveryRunAndIdOnce) {
  EXPECT_TRUE(check_csr_runs(graph_g()).is_ok());
  // Each case keeps graph_g's counts and lengths, so the run check alone catches decreasing
  // offsets (2 then 1 at vertex 1), a first offset of 1 instead of 0, and neighbour ids of 4 or
  // more. With max and 9 both out of range, the first one met is reported, written in full
  // decimal.
  const struct {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> neighbors;
    std::string message;
  } cases[] = {
      {{0, 2, 1, 4, 4}, {1, 2, 2, 0}, "CSR offsets are inconsistent at vertex: 1"},
      {{1, 2, 3, 4, 4}, {1, 2, 2, 0}, "CSR offsets are inconsistent at vertex: 0"},
      {{0, 2, 3, 4, 4}, {1, 2, 4, 0}, "CSR neighbor id is outside num_vertices: 4"},
      {{0, 2, 3, 4, 4}, {1, ~std::uint64_t{0}, 9, 0}, "CSR neighbor id is outside num_vertices: 18446744073709551615"},
  };
  for (const auto& broken : cases) {
    CsrFile csr = graph_g();
    csr.offsets = broken.offsets;
    csr.neighbors = broken.neighbors;
    const Status status = check_csr_runs(csr);
    ASSERT_FALSE(status.is_ok()) << broken.message;
    EXPECT_STREQ(status.error().code, "VLM-7081");
    EXPECT_EQ(status.error().message, broken.message);
  }
  // A view whose last offset runs past the neighbours (validation catches it first elsewhere).
  CsrFile csr = graph_g();
  // The last offset, 5, runs one past the four neighbours, so the failing run is vertex 3's, from
  // 4 to 5.
  csr.offsets.back() = 5;
  EXPECT_EQ(message_of(check_csr_runs(csr)), "CSR offsets are inconsistent at vertex: 3");
}

TEST_F(GraphFiles, InvalidRecordTouchesNothing) {
  CsrFile csr = graph_g();
  // The last offset 9 fails validation before anything is created, so not even the parent
  // directory appears.
  csr.offsets.back() = 9;
  const std::string path = (dir_ / "sub" / "g.csr").string();
  const Result<std::string> written = write_csr(path, csr);
  ASSERT_FALSE(written.is_ok());
  EXPECT_EQ(written.error().message, "CSR offsets[-1] must equal num_edges");
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(GraphFiles, WriteThenReadRoundTrips) {
  CsrFile csr = graph_g();
  csr.flags = 5;  // written as held; only bit 0 means anything to the reader
  csr.eids = std::vector<std::uint64_t>{7, 8, 9, 10};
  const std::string path = (dir_ / "g.csr").string();
  const Result<std::string> written = write_csr(path, csr);
  ASSERT_TRUE(written.is_ok()) << written.error().message;
  EXPECT_EQ(written.value(), path);
  // 52 + 8 × 5 offsets + 8 × 4 neighbours + 8 × 4 eids gives 156 bytes.
  EXPECT_EQ(fs::file_size(path), 52u + 8 * 5 + 8 * 4 * 2);
  const Result<CsrFile> read = read_csr(path);
  ASSERT_TRUE(read.is_ok()) << read.error().message;
  EXPECT_EQ(read.value(), csr);
  // No temporary file is left beside the target after a successful write.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(GraphFiles, TargetWithoutFileNameUsesFallbackTemporary) {
  fs::create_directories(dir_);
  // A target ending in a separator has no file name, so the temporary is csr.tmp in that
  // directory; the rename then fails with VLM-9000 and leaves the temporary in place.
  const Result<std::string> written = write_csr(dir_.string() + "/", graph_g());
  ASSERT_FALSE(written.is_ok());  // the rename onto a directory fails
  EXPECT_STREQ(written.error().code, "VLM-9000");
  EXPECT_TRUE(fs::exists(dir_ / "csr.tmp"));
}

TEST(ReadU64Vec, BoundsAndOverflow) {
  // Sixty-four zeroed bytes aligned for u64 reads, with 7 placed at byte 48.
  alignas(8) std::uint8_t bytes[64] = {};
  bytes[48] = 7;
  std::uint64_t cursor = 48;
  const Result<U64Span> one = read_u64_vec(bytes, &cursor, 1, "p");
  ASSERT_TRUE(one.is_ok());
  EXPECT_EQ(one.value()[0], 7u);
  // Reading one value advances the cursor by 8.
  EXPECT_EQ(cursor, 56u);
  // 56 + 8 runs into the checksum at 60.
  const Result<U64Span> past = read_u64_vec(bytes, &cursor, 1, "p");
  ASSERT_FALSE(past.is_ok());
  EXPECT_EQ(past.error().message, "CSR file truncated: p");
  // A failed read leaves the cursor where it was.
  EXPECT_EQ(cursor, 56u);
  // 2^61 values would need 2^64 bytes, which overflows; this is reported as too large rather than
  // as truncation.
  EXPECT_EQ(read_u64_vec(bytes, &cursor, std::uint64_t{1} << 61, "p").error().message,
            "CSR array is too large");
}

TEST(Traversals, TypedNeighborsLabelEveryRow) {
  const CsrFile csr = graph_g();
  // The rows from vertex 0 carry the given edge type; graph_g has no eids, so eid stays empty.
  const TypedAdjacency adjacency = typed_adjacency("KNOWS", csr);
  const Result<std::vector<TypedNeighbor>> rows = typed_neighbors(adjacency, 0);
  ASSERT_TRUE(rows.is_ok());
  ASSERT_EQ(rows.value().size(), 2u);
  EXPECT_EQ(rows.value()[0].edge_type, "KNOWS");
  EXPECT_EQ(rows.value()[1].dst, 2u);
  EXPECT_FALSE(rows.value()[1].eid.has_value());
  // Vertex 4 is one past the last; the message gives both the id and n.
  EXPECT_EQ(typed_neighbors(adjacency, 4).error().message, "vertex id out of range: 4 (n=4)");
}

TEST(Traversals, UnvalidatedRecordsAreRefusedNotRead) {
  CsrFile csr = graph_g();
  // Each traversal refuses the record with the validation code instead of indexing offsets for
  // vertex 3.
  csr.offsets.resize(2);  // far fewer offsets than vertices
  EXPECT_STREQ(csr_neighbors_of(csr, 3).error().code, "VLM-7080");
  const std::vector<std::uint64_t> seeds = {3};
  EXPECT_STREQ(csr_k_hop(csr, seeds, 0, 2).error().code, "VLM-7080");
  EXPECT_STREQ(csr_shortest_path(csr, 0, 3, 2).error().code, "VLM-7080");
  EXPECT_STREQ(csr_neighbor_sample(csr, seeds, std::nullopt, false).error().code, "VLM-7080");
}

TEST(Traversals, KHopRowsOnGraphG) {
  const std::vector<std::uint64_t> seeds = {0};
  // Bounds 0 and 2 give paths of zero to two hops, in order of length: the seed alone, then 0-1
  // and 0-2, then 0-1-2 and 0-2-0. The last path returns to the seed, so a path may revisit a
  // vertex.
  const Result<std::vector<KHopRow>> rows = csr_k_hop(graph_g(), seeds, 0, 2);
  ASSERT_TRUE(rows.is_ok());
  std::vector<std::vector<std::uint64_t>> paths;
  for (const KHopRow& row : rows.value()) paths.push_back(row.path.nodes);
  const std::vector<std::vector<std::uint64_t>> expected = {{0}, {0, 1}, {0, 2}, {0, 1, 2}, {0, 2, 0}};
  EXPECT_EQ(paths, expected);
}

TEST(HnswBoundary, ThreeEntriesInKeyOrder) {
  // Iteration gives exactly three keys, in sorted order.
  const auto boundary = hnsw_manifest_boundary("idx", "vec");
  std::vector<std::string> keys;
  for (const auto& entry : boundary) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"index_name", "storage_boundary", "vector_column"}));
  EXPECT_EQ(boundary.at("storage_boundary"), "manifest-only");
}

}  // namespace
}  // namespace velmora
