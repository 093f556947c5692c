// The memory bound of a query, checked by the operators that hold rows (hash join build,
// aggregate, sort, distinct) as they grow, by the row budget over every join and expansion
// after each batch they make, and by collect() as the result grows: past it, WN-4001 naming
// the operator ("Result" for the result) and the bound. What the bound counts is the query's
// memory pool, where every buffer the operators make for their rows is allocated (list
// offsets and values included); what the pool held before the query started (a caller's own
// Arrow tables share the process's default pool) does not count, nor do pages of mapped chunk
// files that scanned rows point into.
#pragma once

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

inline bool memory_exceeded(const ExecContext& ctx) {
  const std::int64_t allocated = ctx.pool->bytes_allocated() - ctx.pool_baseline.value_or(0);
  return allocated >= 0 && static_cast<std::uint64_t>(allocated) > ctx.limits.max_memory_bytes;
}

inline Status check_memory(const char* operator_name, const ExecContext& ctx) {
  if (!memory_exceeded(ctx)) return Status::ok();
  return make_error(code::kQueryLimit, std::string(operator_name) + ": the query's memory passed " +
                                           std::to_string(ctx.limits.max_memory_bytes) + " bytes (max_memory_bytes)");
}

}  // namespace velmora::exec
