/*
 * Maps algorithm names to their catalog entries, reads and checks the loosely typed parameters
 * callers pass, runs the chosen algorithm and packs its per-vertex answer into an Arrow record
 * batch. Parameters arrive as an AlgoParams map, either built directly or produced by
 * parse_algo_params from JSON. run_algorithm first rejects any key that is neither the algorithm's
 * own nor a graph key, then reads each value through the typed param_* helpers, which treat a
 * missing or null key as absent. Value columns are pushed in the same order as the catalog entry's
 * columns, so they line up with algorithm_schema. An unknown name gives an error that lists every
 * catalog name and may suggest the nearest one by edit distance.
 */
#include "velmoradb/algo/registry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velmoradb/algo/algorithms.h"
#include "velmoradb/core/json.h"

namespace velmora::algo {
namespace {

// Every parameter error has the same shape, "<algorithm>: <key> <what>", e.g. "pagerank: damping
// must be a finite number".
VelmoraError param_error(std::string_view algorithm, std::string_view key, const std::string& what) {
  return make_error(code::kAlgorithm, std::string(algorithm) + ": " + std::string(key) + " " + what);
}

// A key explicitly set to null is stored as monostate, as parse_algo_params does for JSON null,
// and counts the same as a missing key, so callers fall back to their default.
const AlgoValue* find_param(const AlgoParams& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end() || std::holds_alternative<std::monostate>(found->second)) return nullptr;
  return &found->second;
}

// Integers are widened to double, so {"damping": 1} reads as 1.0. NaN and infinities are rejected,
// and any other type is an error rather than absent.
Result<std::optional<double>> param_float(const AlgoParams& params, std::string_view algorithm, std::string_view key) {
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return std::optional<double>();
  if (const auto* d = std::get_if<double>(value)) {
    if (!std::isfinite(*d)) return param_error(algorithm, key, "must be a finite number");
    return std::optional<double>(*d);
  }
  if (const auto* i = std::get_if<std::int64_t>(value)) return std::optional<double>(static_cast<double>(*i));
  return param_error(algorithm, key, "must be a number");
}

// Accepts one integer or a list of integers and translates each node id to its dense vertex,
// keeping the given order and any duplicates. An absent key yields an empty list, so callers that
// need exactly one must check the size.
Result<std::vector<Vertex>> param_vertices(const AlgoParams& params, std::string_view algorithm, std::string_view key,
                                           const AlgoGraph& graph) {
  std::vector<Vertex> vertices;
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return vertices;
  std::vector<std::int64_t> nodes;
  if (const auto* one = std::get_if<std::int64_t>(value)) {
    nodes.push_back(*one);
  } else if (const auto* many = std::get_if<std::vector<std::int64_t>>(value)) {
    nodes = *many;
  } else {
    return param_error(algorithm, key, "must be a node id or a list of node ids");
  }
  for (const std::int64_t node : nodes) {
    // Negative ids are caught here before the cast, since casting -1 to uint64 would give a huge
    // id instead of this clear message.
    const auto vertex = node < 0 ? std::nullopt : graph.vertex_of(static_cast<std::uint64_t>(node));
    if (!vertex.has_value()) {
      return param_error(algorithm, key, "names node " + std::to_string(node) + ", which is not in the graph");
    }
    vertices.push_back(*vertex);
  }
  return vertices;
}

// Builds a non-null Arrow array from any container the builder's AppendValues takes; builder
// failures become std::bad_alloc, so callers see an exception rather than a Result.
template <typename Builder, typename Values>
std::shared_ptr<arrow::Array> column_of(const Values& values) {
  Builder builder;
  if (!builder.AppendValues(values.begin(), values.end()).ok()) throw std::bad_alloc();
  std::shared_ptr<arrow::Array> array;
  if (!builder.Finish(&array).ok()) throw std::bad_alloc();
  return array;
}

// Row v carries graph.node_id(v), so row v of every value column refers to the same node as row v
// of this column.
std::vector<std::uint64_t> node_column(const AlgoGraph& graph) {
  std::vector<std::uint64_t> nodes(graph.num_vertices);
  for (std::uint64_t v = 0; v < graph.num_vertices; ++v) nodes[v] = graph.node_id(static_cast<Vertex>(v));
  return nodes;
}

// run_algorithm validates keys against these param lists, and algorithm_schema emits these
// columns, so adding a column means pushing a matching array in run_algorithm at the same
// position. The default texts are only descriptions; run_algorithm takes its defaults from the
// option structs or literals.
std::vector<AlgorithmInfo> make_catalog() {
  const auto f64 = arrow::float64();
  const auto i64 = arrow::int64();
  const auto u64 = arrow::uint64();
  return {
      {"pagerank",
       "PageRank by power iteration; with seeds, personalised to them",
       {{"damping", "float", "0.85", "the chance of following an edge rather than teleporting"},
        {"tolerance", "float", "1e-06", "stop once an iteration changes the scores by less than n * tolerance (L1)"},
        {"max_iterations", "integer", "100", "stop after this many iterations"},
        {"seeds", "node ids", "none", "teleport only to these nodes (personalised PageRank)"}},
       {{"score", f64}},
       true},
      {"wcc", "weakly connected components, each named by its smallest node id", {}, {{"component", u64}}, false},
      {"scc", "strongly connected components, each named by its smallest node id", {}, {{"component", u64}}, false},
      {"kcore", "the core number of each node (direction dropped, parallel edges once, self loops ignored)", {},
       {{"core", i64}}, false},
      {"triangles", "the triangles through each node (direction dropped, parallel edges once, self loops ignored)", {},
       {{"triangles", i64}}, false},
      {"clustering", "the local clustering coefficient of each node (on the graph triangles use)", {},
       {{"clustering", f64}}, false},
      {"louvain",
       "Louvain communities (direction dropped, parallel edges' weights added); modularity of the answer",
       {{"resolution", "float", "1.0", "above 1 favours smaller communities"},
        {"seed", "integer", "0", "the seed of the order nodes are visited in"},
        {"max_levels", "integer", "32", "the most aggregation levels"},
        {"tolerance", "float", "1e-07", "a pass that gains less modularity ends a level"}},
       {{"community", i64}, {"modularity", f64}},
       true},
      {"sssp",
       "shortest path lengths from a source: by weight (Dijkstra) when a weight is given, else in hops; reached nodes only",
       {{"source", "node id", "", "the node the paths start from"}},
       {{"distance", f64}},
       true},
      {"betweenness",
       "betweenness centrality (Brandes), exact or from a seeded sample of sources",
       {{"normalized", "boolean", "true", "divide by (n - 1)(n - 2)"},
        {"samples", "integer", "none", "use this many sources, chosen by seed, and scale up"},
        {"seed", "integer", "0", "the seed of the sample"}},
       {{"betweenness", f64}},
       true},
  };
}

// Levenshtein distance kept in one row: row[j] holds the distance between the first i characters
// of a and the first j of b, and diagonal holds the previous row's row[j-1] before it is
// overwritten. For example, "pagrank" against "pagerank" gives 1, for one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three candidates are deletion (from above), insertion (from the left) and substitution
      // or match (from the diagonal).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// Built once on first call and never freed, so references into it and pointers from find_algorithm
// stay valid for the rest of the process, even during static destruction.
const std::vector<AlgorithmInfo>& algorithm_catalog() {
  static const std::vector<AlgorithmInfo>* catalog = new std::vector<AlgorithmInfo>(make_catalog());
  return *catalog;
}

// Linear scan with an exact, case-sensitive comparison; the returned pointer points into the
// catalog.
const AlgorithmInfo* find_algorithm(std::string_view name) {
  for (const AlgorithmInfo& info : algorithm_catalog()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

VelmoraError unknown_algorithm(std::string_view name) {
  std::string names;
  std::string closest;
  // Starting at 3 means a suggestion is made only within edit distance 2, and the strict
  // comparison keeps the earliest catalog entry on a tie. For example, "wc" is 1 from "wcc" and
  // gets "did you mean wcc?", while "dijkstra" gets no suggestion.
  std::size_t best = 3;
  for (const AlgorithmInfo& info : algorithm_catalog()) {
    names += (names.empty() ? "" : ", ") + info.name;
    const std::size_t distance = edit_distance(name, info.name);
    if (distance < best) {
      best = distance;
      closest = info.name;
    }
  }
  std::string message = "unknown algorithm " + quote_name(name);
  if (!closest.empty()) message += " (did you mean " + closest + "?)";
  return make_error(code::kAlgorithm, message + "; the algorithms are " + names);
}

// The node column comes first, and it and every value column are non-nullable, which fits
// column_of never appending nulls.
std::shared_ptr<arrow::Schema> algorithm_schema(const AlgorithmInfo& algorithm) {
  arrow::FieldVector fields{arrow::field("node", arrow::uint64(), false)};
  for (const auto& [name, type] : algorithm.columns) fields.push_back(arrow::field(name, type, false));
  return arrow::schema(std::move(fields));
}

// Only a real boolean is accepted; 0 and 1 are integers and are rejected.
Result<std::optional<bool>> param_bool(const AlgoParams& params, std::string_view algorithm, std::string_view key) {
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return std::optional<bool>();
  if (const auto* b = std::get_if<bool>(value)) return std::optional<bool>(*b);
  return param_error(algorithm, key, "must be true or false");
}

Result<std::optional<std::string>> param_text(const AlgoParams& params, std::string_view algorithm, std::string_view key) {
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return std::optional<std::string>();
  if (const auto* s = std::get_if<std::string>(value)) return std::optional<std::string>(*s);
  return param_error(algorithm, key, "must be a text");
}

// A single text is promoted to a one-element list, so callers handle both forms alike.
Result<std::optional<std::vector<std::string>>> param_texts(const AlgoParams& params, std::string_view algorithm,
                                                             std::string_view key) {
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return std::optional<std::vector<std::string>>();
  if (const auto* s = std::get_if<std::string>(value)) return std::optional<std::vector<std::string>>({*s});
  if (const auto* list = std::get_if<std::vector<std::string>>(value)) return std::optional<std::vector<std::string>>(*list);
  return param_error(algorithm, key, "must be a text or a list of texts");
}

// Only an int64 value passes; a float such as JSON 3.0 is an error, not truncated.
Result<std::optional<std::int64_t>> param_integer(const AlgoParams& params, std::string_view algorithm,
                                                  std::string_view key) {
  const AlgoValue* value = find_param(params, key);
  if (value == nullptr) return std::optional<std::int64_t>();
  if (const auto* i = std::get_if<std::int64_t>(value)) return std::optional<std::int64_t>(*i);
  return param_error(algorithm, key, "must be an integer");
}

// Validates every key before any work, builds the node column for all vertices, then dispatches on
// the name; each branch reads its parameters, runs the algorithm and appends its value columns in
// catalog order. The batch has one row per vertex, except for sssp, which returns only the
// vertices reached.
Result<std::shared_ptr<arrow::RecordBatch>> run_algorithm(const AlgorithmInfo& algorithm, const AlgoGraph& graph,
                                                          const AlgoParams& params, RunControl& control) {
  const std::string_view name = algorithm.name;
  for (const auto& entry : params) {
    const std::string& key = entry.first;
    // Graph keys are allowed for every algorithm because they choose the graph, which is already
    // built when this runs.
    const bool graph_key = std::find(std::begin(kGraphKeys), std::end(kGraphKeys), key) != std::end(kGraphKeys);
    const bool known = std::any_of(algorithm.params.begin(), algorithm.params.end(),
                                   [&](const AlgoParamInfo& p) { return p.name == key; });
    if (graph_key || known) continue;
    std::string allowed;
    // The error lists the algorithm's own keys first and then the graph keys, e.g. for pagerank:
    // damping, tolerance, max_iterations, seeds, edges, directed, weight, threads.
    for (const AlgoParamInfo& p : algorithm.params) allowed += (allowed.empty() ? "" : ", ") + p.name;
    for (const std::string_view g : kGraphKeys) allowed += (allowed.empty() ? "" : ", ") + std::string(g);
    return make_error(code::kAlgorithm, std::string(name) + " takes no parameter " + quote_name(key) + "; it takes " + allowed);
  }
  // Checks the sign before the unsigned cast, so -1 reports "must be at least 0" instead of
  // wrapping to 2^64 - 1.
  const auto non_negative = [&](std::string_view key, std::int64_t value) -> Result<std::uint64_t> {
    if (value < 0) return param_error(name, key, "must be at least 0");
    return static_cast<std::uint64_t>(value);
  };
  // Kept as a vector as well as a column because the sssp branch reuses it to pick out the reached
  // nodes.
  std::vector<std::uint64_t> nodes = node_column(graph);
  arrow::ArrayVector columns;
  columns.push_back(column_of<arrow::UInt64Builder>(nodes));
  std::shared_ptr<arrow::Schema> schema = algorithm_schema(algorithm);
  if (name == "pagerank") {
    PageRankOptions options;
    VLM_ASSIGN(auto damping, param_float(params, name, "damping"));
    VLM_ASSIGN(auto tolerance, param_float(params, name, "tolerance"));
    VLM_ASSIGN(auto iterations, param_integer(params, name, "max_iterations"));
    options.damping = damping.value_or(options.damping);
    options.tolerance = tolerance.value_or(options.tolerance);
    if (iterations.has_value()) {
      VLM_ASSIGN(std::uint64_t count, non_negative("max_iterations", *iterations));
      // Counts above 2^30 are clamped rather than rejected, which also keeps the value within
      // uint32_t.
      options.max_iterations = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 1U << 30));
    }
    // An absent seeds key leaves options.seeds empty; an id not in the graph fails here.
    VLM_ASSIGN(options.seeds, param_vertices(params, name, "seeds", graph));
    VLM_ASSIGN(PageRankResult result, pagerank(graph, options, control));
    columns.push_back(column_of<arrow::DoubleBuilder>(result.score));
  } else if (name == "wcc" || name == "scc") {
    VLM_ASSIGN(auto component, name == "wcc" ? weakly_connected_components(graph, control)
                                             : strongly_connected_components(graph, control));
    columns.push_back(column_of<arrow::UInt64Builder>(component));
  } else if (name == "kcore" || name == "triangles" || name == "clustering") {
    // All three share one simplified undirected graph, and clustering reuses the triangle counts
    // instead of counting again.
    VLM_ASSIGN(SimpleGraph simple, simple_undirected(graph, control));
    if (name == "kcore") {
      VLM_ASSIGN(auto cores, core_numbers(simple, control));
      // Copied into int64 because the catalog declares core as int64.
      columns.push_back(column_of<arrow::Int64Builder>(std::vector<std::int64_t>(cores.begin(), cores.end())));
    } else {
      VLM_ASSIGN(TriangleCounts counts, count_triangles(simple, control));
      if (name == "triangles") {
        columns.push_back(column_of<arrow::Int64Builder>(
            std::vector<std::int64_t>(counts.per_vertex.begin(), counts.per_vertex.end())));
      } else {
        columns.push_back(column_of<arrow::DoubleBuilder>(clustering(simple, counts)));
      }
    }
  } else if (name == "louvain") {
    LouvainOptions options;
    VLM_ASSIGN(auto resolution, param_float(params, name, "resolution"));
    VLM_ASSIGN(auto seed, param_integer(params, name, "seed"));
    VLM_ASSIGN(auto levels, param_integer(params, name, "max_levels"));
    VLM_ASSIGN(auto tolerance, param_float(params, name, "tolerance"));
    options.resolution = resolution.value_or(options.resolution);
    // A negative seed is converted modulo 2^64, so -1 becomes 2^64 - 1.
    if (seed.has_value()) options.seed = static_cast<std::uint64_t>(*seed);
    if (levels.has_value()) {
      VLM_ASSIGN(std::uint64_t count, non_negative("max_levels", *levels));
      // Values above 1024 levels are clamped, not rejected.
      options.max_levels = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 1024));
    }
    options.tolerance = tolerance.value_or(options.tolerance);
    VLM_ASSIGN(LouvainResult result, louvain(graph, options, control));
    columns.push_back(column_of<arrow::Int64Builder>(
        std::vector<std::int64_t>(result.community.begin(), result.community.end())));
    // Modularity is one number for the whole partition, repeated on every row so the batch stays
    // one row per vertex.
    columns.push_back(column_of<arrow::DoubleBuilder>(std::vector<double>(graph.num_vertices, result.modularity)));
  } else if (name == "sssp") {
    // Through param_vertices the source may be one id or a one-element list; an absent key or
    // several ids fail the size check below.
    VLM_ASSIGN(std::vector<Vertex> source, param_vertices(params, name, "source", graph));
    if (source.size() != 1) return param_error(name, "source", "must name one node");
    VLM_ASSIGN(std::vector<double> distance, shortest_path_lengths(graph, source.front(), control));
    // Only the nodes the source reaches.
    std::vector<std::uint64_t> reached;
    std::vector<double> lengths;
    for (std::uint64_t v = 0; v < graph.num_vertices; ++v) {
      // Unreached vertices are dropped, so this batch can have fewer rows than the graph has
      // vertices.
      if (distance[v] == kUnreached) continue;
      reached.push_back(nodes[v]);
      lengths.push_back(distance[v]);
    }
    // The all-vertex node column is replaced so node and distance have the same length; the early
    // return skips the one-row-per-vertex batch at the end.
    columns.front() = column_of<arrow::UInt64Builder>(reached);
    columns.push_back(column_of<arrow::DoubleBuilder>(lengths));
    return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(reached.size()), std::move(columns));
  } else if (name == "betweenness") {
    BetweennessOptions options;
    VLM_ASSIGN(auto normalized, param_bool(params, name, "normalized"));
    VLM_ASSIGN(auto samples, param_integer(params, name, "samples"));
    VLM_ASSIGN(auto seed, param_integer(params, name, "seed"));
    // Defaults to true, matching the catalog's listed default.
    options.normalized = normalized.value_or(true);
    if (samples.has_value()) {
      // An absent samples key leaves the default from BetweennessOptions.
      VLM_ASSIGN(options.samples, non_negative("samples", *samples));
    }
    if (seed.has_value()) options.seed = static_cast<std::uint64_t>(*seed);
    VLM_ASSIGN(auto centrality, betweenness(graph, options, control));
    columns.push_back(column_of<arrow::DoubleBuilder>(centrality));
  } else {
    // Reached when the entry's name has no branch above, e.g. an AlgorithmInfo not taken from the
    // catalog.
    return unknown_algorithm(name);
  }
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(graph.num_vertices), std::move(columns));
}

// Empty input means no parameters rather than a JSON error. Members are stored in order, so a
// repeated key keeps its last value.
Result<AlgoParams> parse_algo_params(std::string_view json) {
  AlgoParams params;
  if (json.empty()) return params;
  Result<JsonValue> parsed = parse_json(json, 4);
  if (!parsed.is_ok()) return make_error(code::kAlgorithm, "algorithm parameters: " + parsed.error().message);
  const JsonValue& root = parsed.value();
  if (root.kind != JsonValue::Kind::kObject) return make_error(code::kAlgorithm, "algorithm parameters must be an object");
  // Numbers without '.', 'e' or 'E' become int64 when strtoll takes the whole text without
  // overflow; all others become double. For example, "42" gives 42 and "-7" gives -7, "2.5" and
  // "1e3" give doubles, and "99999999999999999999" sets ERANGE and falls back to a double.
  const auto number = [](const JsonValue& value) -> AlgoValue {
    if (value.text.find_first_of(".eE") == std::string::npos) {
      // errno is reset first because strtoll sets it only on failure.
      errno = 0;
      char* end = nullptr;
      const long long integer = std::strtoll(value.text.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') return static_cast<std::int64_t>(integer);
    }
    return std::strtod(value.text.c_str(), nullptr);
  };
  for (const JsonMember& member : root.members) {
    const JsonValue& value = member.value;
    switch (value.kind) {
      case JsonValue::Kind::kNull:
        // Kept as monostate, so run_algorithm still checks the key's name while the typed reads
        // treat it as absent.
        params[member.key] = std::monostate{};
        break;
      case JsonValue::Kind::kBool:
        params[member.key] = value.boolean;
        break;
      case JsonValue::Kind::kNumber:
        params[member.key] = number(value);
        break;
      case JsonValue::Kind::kString:
        params[member.key] = value.text;
        break;
      // A list must hold only texts or only integers. A float, boolean, null, object or nested
      // list is rejected, and an empty list becomes an empty integer list.
      case JsonValue::Kind::kArray: {
        std::vector<std::int64_t> integers;
        std::vector<std::string> texts;
        for (const JsonValue& item : value.items) {
          if (item.kind == JsonValue::Kind::kString) {
            texts.push_back(item.text);
            continue;
          }
          // Non-numeric items become monostate, so the check below rejects them along with floats.
          const AlgoValue converted = item.kind == JsonValue::Kind::kNumber ? number(item) : AlgoValue();
          if (!std::holds_alternative<std::int64_t>(converted)) {
            return make_error(code::kAlgorithm, "parameter " + quote_name(member.key) + ": lists hold integers or texts");
          }
          integers.push_back(std::get<std::int64_t>(converted));
        }
        if (!integers.empty() && !texts.empty()) {
          return make_error(code::kAlgorithm, "parameter " + quote_name(member.key) + ": a list holds integers or texts, not both");
        }
        if (texts.empty()) {
          params[member.key] = std::move(integers);
        } else {
          params[member.key] = std::move(texts);
        }
        break;
      }
      case JsonValue::Kind::kObject:
        return make_error(code::kAlgorithm, "parameter " + quote_name(member.key) + " must not be an object");
    }
  }
  return params;
}

}  // namespace velmora::algo
