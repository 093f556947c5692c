// The algorithms by name: what each takes and yields, its parameters read and checked, and its
// answer as an Arrow record batch of one row per vertex ("node", then its value columns).
//
//   AlgoValue / AlgoParams   parameter values as the callers give them (Wend map literals,
//                            Python keywords by JSON)
//   algorithm_catalog        every algorithm with its parameters and output columns
//   run_algorithm            checks the parameters, runs, builds the batch
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmoradb/algo/algo_graph.h"

namespace velmora::algo {

// Lists are of integers (node ids) or of texts (store names).
using AlgoValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::int64_t>,
                               std::vector<std::string>>;
using AlgoParams = std::map<std::string, AlgoValue, std::less<>>;

struct AlgoParamInfo {
  std::string name;
  std::string type;     // "float", "integer", "boolean", "node ids", "node id"
  std::string default_text;  // "" when required, "none" when optional without a value
  std::string description;
};

struct AlgorithmInfo {
  std::string name;
  std::string description;
  std::vector<AlgoParamInfo> params;
  std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>> columns;  // after "node"
  bool weighted = false;  // whether edge weights change the answer
};

const std::vector<AlgorithmInfo>& algorithm_catalog();
// nullptr for an unknown name.
const AlgorithmInfo* find_algorithm(std::string_view name);
// VLM-7090 naming the closest names.
VelmoraError unknown_algorithm(std::string_view name);

// The keys that choose the graph rather than tune the algorithm.
inline constexpr std::string_view kGraphKeys[] = {"edges", "directed", "weight", "threads"};

// `params` holds the algorithm's own keys (graph keys are skipped); unknown keys, mistyped
// values and values out of range are VLM-7090 naming the algorithm and the key.
Result<std::shared_ptr<arrow::RecordBatch>> run_algorithm(const AlgorithmInfo& algorithm, const AlgoGraph& graph,
                                                          const AlgoParams& params, RunControl& control);

// The output schema of `algorithm`: node (uint64), then its columns.
std::shared_ptr<arrow::Schema> algorithm_schema(const AlgorithmInfo& algorithm);

// Parameters from a JSON object (numbers with a fraction or exponent are floats).
Result<AlgoParams> parse_algo_params(std::string_view json);

// Typed reads of one parameter, with the algorithm and key in their errors.
Result<std::optional<bool>> param_bool(const AlgoParams& params, std::string_view algorithm, std::string_view key);
Result<std::optional<std::string>> param_text(const AlgoParams& params, std::string_view algorithm, std::string_view key);
Result<std::optional<std::vector<std::string>>> param_texts(const AlgoParams& params, std::string_view algorithm,
                                                             std::string_view key);
Result<std::optional<std::int64_t>> param_integer(const AlgoParams& params, std::string_view algorithm,
                                                  std::string_view key);

}  // namespace velmora::algo
