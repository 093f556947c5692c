// Execution plans: the JSON form of an operator tree, decoded into operators and run.
//
//   build_operator   one plan node (and its inputs) to an operator tree
//   run_plan         plan text to the result batches, ready for the result stream (and its
//                    schema, run_plan_with_schema)
//
// Members are read in a fixed order per operator, and a child is built as soon as its "input"
// is read, so a child's error always comes before its parent's later members. Every decoding
// error is VLM-6020 without a hint; errors of the bundle and store areas pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/exec.h"
#include "velmoradb/core/json.h"

namespace velmora {

// Plans nest one object per operator, so this also bounds build_operator's recursion.
inline constexpr int kMaxPlanDepth = 128;

Result<OperatorPtr> build_operator(std::string_view bundle_path, const JsonValue& node);

// Decodes the plan, builds the operator tree, drains it and drops it. The batches come back
// brought under one schema (conform_result_batches); an empty list means no batch at all.
Result<std::vector<BatchPtr>> run_plan(std::string_view bundle_path, std::string_view plan_json,
                                       std::optional<std::uint64_t> snapshot_lsn);

// The same, with the schema of the result: the batches' own, or, when there is none, the one
// the plan's root operator reports.
struct PlanResult {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<BatchPtr> batches;
};
Result<PlanResult> run_plan_with_schema(std::string_view bundle_path, std::string_view plan_json,
                                        std::optional<std::uint64_t> snapshot_lsn);

}  // namespace velmora
