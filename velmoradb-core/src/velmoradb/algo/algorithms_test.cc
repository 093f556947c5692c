/*
 * Unit tests for the graph algorithms. Each test builds a small graph with make_graph, runs one
 * algorithm under a RunControl and checks the exact output. Most tests reuse barbell, a graph with
 * a directed and an undirected form. Several tests compare results across thread counts or source
 * samplings, because the algorithms are meant to give identical answers either way. The last tests
 * go through the name-based registry, checking parameter names, vertex ranges, memory limits and
 * stop requests.
 */
#include "velmoradb/algo/algorithms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "velmoradb/algo/registry.h"

namespace velmora::algo {
namespace {

// Builds an AlgoGraph from vertex pairs. An empty `weights` leaves the graph unweighted, so path
// lengths count hops. It uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros
// only work in functions returning void.
AlgoGraph make_graph(std::uint64_t n, std::vector<std::pair<Vertex, Vertex>> edges, bool directed,
                     std::vector<double> weights = {}, unsigned threads = 1) {
  EdgeList list;
  for (const auto& [a, b] : edges) {
    list.src.push_back(a);
    list.dst.push_back(b);
  }
  list.weight = std::move(weights);
  RunControl control(threads);
  auto graph = build_algo_graph(n, std::move(list), directed, {}, control);
  EXPECT_TRUE(graph.is_ok());
  return std::move(graph).value();
}

// Two triangles {0,1,2} and {3,4,5} joined by the edge 2-3, a self loop on 0, an isolated 6.
AlgoGraph barbell(bool directed) {
  return make_graph(7, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}, {0, 0}}, directed);
}

TEST(AlgorithmsTest, ComponentsAreNamedByTheirSmallestNode) {
  RunControl control(2);
  auto wcc = weakly_connected_components(barbell(true), control);
  ASSERT_TRUE(wcc.is_ok());
  // Weakly, the edge 2-3 joins both triangles, so vertices 0 to 5 share label 0 and the isolated
  // vertex keeps 6.
  EXPECT_EQ(wcc.value(), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 6}));
  auto scc = strongly_connected_components(barbell(true), control);
  ASSERT_TRUE(scc.is_ok());
  // The edge 2-3 runs one way only, so no path leads back from {3,4,5}, and that triangle is named
  // by its smallest vertex, 3.
  EXPECT_EQ(scc.value(), (std::vector<std::uint64_t>{0, 0, 0, 3, 3, 3, 6}));
}

TEST(AlgorithmsTest, CoresTrianglesAndClusteringOfTheSimpleGraph) {
  RunControl control(2);
  // A parallel edge 0-1 must not count twice.
  AlgoGraph graph = make_graph(7, {{0, 1}, {1, 0}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}, {0, 0}}, false);
  auto simple = simple_undirected(graph, control);
  ASSERT_TRUE(simple.is_ok());
  auto cores = core_numbers(simple.value(), control);
  ASSERT_TRUE(cores.is_ok());
  // Vertex 2 has degree 3 but lies in no 3-core. Each triangle vertex keeps two neighbours once
  // the self loop and the parallel edge are dropped.
  EXPECT_EQ(cores.value(), (std::vector<std::uint32_t>{2, 2, 2, 2, 2, 2, 0}));
  auto triangles = count_triangles(simple.value(), control);
  ASSERT_TRUE(triangles.is_ok());
  EXPECT_EQ(triangles.value().total, 2U);
  EXPECT_EQ(triangles.value().per_vertex, (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1, 0}));
  const std::vector<double> c = clustering(simple.value(), triangles.value());
  EXPECT_DOUBLE_EQ(c[0], 1.0);
  // Vertex 2 has neighbours 0, 1 and 3, which form 3 pairs, and only 0-1 is linked, giving 1/3.
  // Vertex 0's two neighbours are linked, giving 1. Vertex 6 has no pairs, giving 0.
  EXPECT_DOUBLE_EQ(c[2], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(c[6], 0.0);
}

TEST(AlgorithmsTest, PageRankSumsToOneAndIsTheSameOnAnyThreadCount) {
  for (const bool directed : {true, false}) {
    RunControl one(1);
    RunControl two(2);
    PageRankOptions options;
    options.tolerance = 1e-12;
    options.max_iterations = 1000;
    auto a = pagerank(barbell(directed), options, one);
    auto b = pagerank(barbell(directed), options, two);
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    EXPECT_TRUE(a.value().converged);
    // Exact equality, not EXPECT_NEAR: scores on one and two threads must match bit for bit.
    EXPECT_EQ(a.value().score, b.value().score);
    EXPECT_NEAR(std::accumulate(a.value().score.begin(), a.value().score.end(), 0.0), 1.0, 1e-12);
  }
  // Personalised to node 6, which has no edges: all the score stays there.
  RunControl control(1);
  PageRankOptions seeded;
  seeded.seeds = {6};
  seeded.tolerance = 1e-12;
  seeded.max_iterations = 1000;
  auto personal = pagerank(barbell(true), seeded, control);
  ASSERT_TRUE(personal.is_ok());
  // Teleports only reach vertex 6, and vertex 6 is dangling, so its score is sent back to itself
  // while the triangles leak theirs to it.
  EXPECT_NEAR(personal.value().score[6], 1.0, 1e-9);
}

TEST(AlgorithmsTest, LouvainFindsTheTwoTriangles) {
  RunControl control(1);
  LouvainOptions options;
  auto result = louvain(barbell(false), options, control);
  ASSERT_TRUE(result.is_ok());
  // The isolated vertex 6 forms a community of its own, labelled 2 because labels follow the order
  // of each community's first vertex.
  EXPECT_EQ(result.value().community, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 2}));
  // L = 8 edges (the loop included); inside: 3 + 1 (loop) and 3; degrees 2*4+... computed by hand:
  // community 0 holds degree 2+2+3 + 2 (the loop twice) = 9, community 1 holds 7.
  const double m = 8;
  // Community 0 gives 4/8 - (9/16)^2 and community 1 gives 3/8 - (7/16)^2, about 0.367 in total.
  // Vertex 6 has degree 0 and adds nothing.
  const double expected = (4 / m - std::pow(9 / (2 * m), 2)) + (3 / m - std::pow(7 / (2 * m), 2));
  EXPECT_NEAR(result.value().modularity, expected, 1e-12);
}

TEST(AlgorithmsTest, ShortestPathsByHopsAndByWeight) {
  RunControl control(1);
  AlgoGraph hops = make_graph(4, {{0, 1}, {1, 2}, {0, 2}}, true);
  auto by_hops = shortest_path_lengths(hops, 0, control);
  ASSERT_TRUE(by_hops.is_ok());
  // The direct edge 0->2 makes vertex 2 one hop away. Vertex 3 has no edges and stays unreached.
  EXPECT_EQ(by_hops.value(), (std::vector<double>{0, 1, 1, kUnreached}));
  AlgoGraph weighted = make_graph(4, {{0, 1}, {1, 2}, {0, 2}}, true, {1.0, 1.5, 5.0});
  auto by_weight = shortest_path_lengths(weighted, 0, control);
  ASSERT_TRUE(by_weight.is_ok());
  // The route 0->1->2 costs 1 + 1.5 = 2.5, which beats the direct edge's 5.0.
  EXPECT_EQ(by_weight.value(), (std::vector<double>{0, 1, 2.5, kUnreached}));
  AlgoGraph negative = make_graph(2, {{0, 1}}, true, {-1.0});
  EXPECT_FALSE(shortest_path_lengths(negative, 0, control).is_ok());
}

TEST(AlgorithmsTest, BetweennessOfAPathAndSampledFromEverySource) {
  RunControl control(2);
  AlgoGraph path = make_graph(3, {{0, 1}, {1, 2}}, false);
  BetweennessOptions exact;
  auto centrality = betweenness(path, exact, control);
  ASSERT_TRUE(centrality.is_ok());
  // Vertex 1 lies on the only path between 0 and 2. The ends lie on none.
  EXPECT_EQ(centrality.value(), (std::vector<double>{0, 1, 0}));
  BetweennessOptions all_sampled;
  // Seven samples on seven vertices make every vertex a source and the sampling scale n / 7 = 1,
  // so the result must match the exact run.
  all_sampled.samples = 7;
  auto sampled = betweenness(barbell(false), all_sampled, control);
  auto full = betweenness(barbell(false), exact, control);
  ASSERT_TRUE(sampled.is_ok() && full.is_ok());
  for (std::size_t v = 0; v < 7; ++v) EXPECT_NEAR(sampled.value()[v], full.value()[v], 1e-12);
}

TEST(AlgorithmsTest, ParametersAreCheckedByName) {
  RunControl control(1);
  const AlgoGraph graph = barbell(true);
  auto params = parse_algo_params(R"({"damping": 0.9, "seeds": [0, 6], "edges": ["knows"]})");
  ASSERT_TRUE(params.is_ok());
  // One row per vertex, with the score in column 1.
  auto batch = run_algorithm(*find_algorithm("pagerank"), graph, params.value(), control);
  ASSERT_TRUE(batch.is_ok());
  EXPECT_EQ(batch.value()->num_rows(), 7);
  EXPECT_EQ(batch.value()->schema()->field(1)->name(), "score");
  auto unknown = parse_algo_params(R"({"dampening": 0.9})");
  ASSERT_TRUE(unknown.is_ok());
  // The misspelled key is refused, and the message names it.
  auto refused = run_algorithm(*find_algorithm("pagerank"), graph, unknown.value(), control);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_NE(refused.error().message.find("dampening"), std::string::npos);
  auto outside = parse_algo_params(R"({"source": 99})");
  ASSERT_TRUE(outside.is_ok());
  // Source 99 lies outside the 7 vertices.
  EXPECT_FALSE(run_algorithm(*find_algorithm("sssp"), graph, outside.value(), control).is_ok());
  EXPECT_NE(unknown_algorithm("pagernak").message.find("did you mean pagerank"), std::string::npos);
  // Ten bytes is below wcc's estimate of n times the size of a Vertex plus 8 bytes, so the run
  // fails before any work is done.
  control.max_memory_bytes = 10;
  EXPECT_EQ(std::string(run_algorithm(*find_algorithm("wcc"), graph, {}, control).error().code), code::kAlgorithmMemory);
}

TEST(AlgorithmsTest, AStopRequestEndsTheRun) {
  int polls = 0;
  // The stop callback succeeds twice, then fails on every later poll.
  RunControl control(2, [&polls]() -> Status {
    if (++polls > 2) return make_error("WN-4003", "stopped");
    return Status::ok();
  });
  PageRankOptions options;
  // A tolerance this small cannot be met, so only the stop request can end the run, and its error
  // code is passed through.
  options.tolerance = 1e-300;
  options.max_iterations = 1000000;
  auto result = pagerank(barbell(true), options, control);
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(std::string(result.error().code), "WN-4003");
}

}  // namespace
}  // namespace velmora::algo
