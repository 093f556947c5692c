// A query from text to result: parse, open the catalog, bind and plan, execute.
//
//   run_query       the result's schema and batches
//   explain_query   the physical plan as text, one operator per line
//   in_scan_subset  whether a text is one labelled node pattern returning plain v.key items,
//                   the queries the plan-JSON path has always answered
#pragma once

#include <arrow/api.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/query/binder.h"

namespace velmora::query {

struct QueryOptions {
  std::string class_iri_prefix;
  std::optional<std::uint64_t> snapshot_lsn;
  Parameters parameters;
  exec::ExecLimits limits;
  // Stops the running query when set (WN-4003); it must outlive run_query.
  exec::CancelToken* cancel = nullptr;
  // How long run_query may take, planning included; past it, WN-4003.
  std::optional<std::chrono::nanoseconds> timeout;
};

struct QueryResult {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

Result<QueryResult> run_query(std::string_view bundle_path, std::string_view text, const QueryOptions& options);
Result<std::string> explain_query(std::string_view bundle_path, std::string_view text, const QueryOptions& options);
bool in_scan_subset(std::string_view text);

}  // namespace velmora::query
