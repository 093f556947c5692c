// The physical operators of the query engine: a pull-based pipeline over Arrow record batches.
// Every operator knows its output schema before it is opened (the planner reads schemas, it
// never runs an operator to learn one), owns its inputs, and keeps its run state apart from
// its plan arguments.
//
//   Operator          output_schema() / open(ctx) / next_batch() / explain() / children()
//   ExecContext       the snapshot, the bounds, the memory pool and the stop conditions of one query
//   collect           open the root and drain it
//   explain_tree      one operator per line, inputs indented under their consumer
//
// Column conventions shared by every operator: a node or relationship variable `v` is a UInt64
// column named "v" holding the node's nid or the edge's eid (its store is fixed by the binder);
// a property `v.key` fetched for a variable is a column named "v.key"; a variable-length
// relationship `r` is a List<UInt64> column "r" of eids. Names the planner makes up for its own
// columns start with "#", which no query name can.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/exec/interrupt.h"

namespace velmora::exec {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// Bounds of one query's execution; past one, the operator fails with WN-4001 naming the bound.
struct ExecLimits {
  // Rows one variable-length expansion may produce (walks are exponential in their length).
  std::uint64_t max_expansion_rows = 50'000'000;
  // Rows an operator may hold at once (a hash table, a sort, an aggregate, the result).
  std::uint64_t max_held_rows = 200'000'000;
  // Rows a join or an expansion may produce over the whole query (a cross product of a few
  // scans, or a long fixed pattern on a dense graph, grows as a power of the input).
  std::uint64_t max_intermediate_rows = 4'000'000'000;
  // Bytes of the memory pool the query may use.
  std::uint64_t max_memory_bytes = 8ULL << 30;
};

// Rows produced per batch by operators that make their own batches.
inline constexpr std::int64_t kBatchRows = 64 * 1024;

struct ExecContext {
  // Rows visible at this sequence number; absent: every stored row.
  std::optional<std::uint64_t> snapshot_lsn;
  ExecLimits limits;
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  // What the memory bound does not count: absent, what the pool held when collect() started
  // (a caller's own Arrow data shares the process's default pool).
  std::optional<std::int64_t> pool_baseline;
  // Rows the joins and expansions of the query have produced so far.
  std::uint64_t intermediate_rows = 0;
  // What may stop the query before its end (exec/interrupt.h): a token set from outside, and the
  // end of its timeout. Absent, only its bounds stop it.
  CancelToken* cancel = nullptr;
  std::optional<QueryDeadline> deadline;
};

class Operator {
 public:
  virtual ~Operator() = default;
  virtual const SchemaPtr& output_schema() const = 0;
  virtual Status open(ExecContext& ctx) = 0;
  // The next batch (never of zero columns' meaning lost: a batch may have zero columns and
  // some rows), or nullptr at the end of the stream.
  virtual Result<BatchPtr> next_batch() = 0;
  // One line: the operator's name and arguments, e.g. "Filter (p.age > 30)".
  virtual std::string explain() const = 0;
  virtual std::vector<const Operator*> children() const { return {}; }
};

using OperatorPtr = std::unique_ptr<Operator>;

// Opens `root` and drains it.
Result<std::vector<BatchPtr>> collect(Operator& root, ExecContext& ctx);

// The plan as text, one operator per line, each input indented two spaces under its consumer.
std::string explain_tree(const Operator& root);

// An Arrow failure inside an operator, as WN-4002 with the operator's name ("Sort: ...").
VelmoraError arrow_failure(const char* operator_name, const arrow::Status& status);

}  // namespace velmora::exec
