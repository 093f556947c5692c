// The memory bound of a query, checked by the operators that hold rows (hash join build,
// aggregate, sort, distinct) as they grow: past it, WN-4001 naming the operator and the bound.
// What the pool held before the query started (a caller's own Arrow tables share the process's
// default pool) does not count.
#pragma once

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

inline Status check_memory(const char* operator_name, const ExecContext& ctx) {
  const std::int64_t allocated = ctx.pool->bytes_allocated() - ctx.pool_baseline.value_or(0);
  if (allocated < 0 || static_cast<std::uint64_t>(allocated) <= ctx.limits.max_memory_bytes) return Status::ok();
  return make_error(code::kQueryLimit, std::string(operator_name) + ": the query's memory passed " +
                                           std::to_string(ctx.limits.max_memory_bytes) + " bytes (max_memory_bytes)");
}

}  // namespace velmora::exec
