/*
 * Runs and renders plans. collect records the pool baseline, opens the root and drains it into a
 * vector, holding the result to the row and memory bounds as it grows. explain_tree walks the
 * operator tree depth first, one line per operator.
 */
#include "velmoradb/exec/operator.h"

#include "velmoradb/exec/memory_bound.h"

namespace velmora::exec {
namespace {

void explain_into(const Operator& op, std::size_t depth, std::string& out) {
  // Each level of depth indents two more spaces, so inputs sit under their consumer.
  out.append(depth * 2, ' ');
  out += op.explain();
  out += '\n';
  for (const Operator* child : op.children()) explain_into(*child, depth + 1, out);
}

}  // namespace

Result<std::vector<BatchPtr>> collect(Operator& root, ExecContext& ctx) {
  // A baseline the caller already set is kept. Otherwise what the pool holds now is excluded from
  // the memory bound.
  if (!ctx.pool_baseline.has_value()) ctx.pool_baseline = ctx.pool->bytes_allocated();
  VLM_TRY(root.open(ctx));
  std::vector<BatchPtr> batches;
  std::uint64_t rows = 0;
  while (true) {
    VLM_ASSIGN(BatchPtr batch, root.next_batch());
    if (batch == nullptr) break;
    VLM_TRY(check_interrupt(ctx));
    // Empty batches are neither kept nor counted.
    if (batch->num_rows() == 0) continue;
    rows += static_cast<std::uint64_t>(batch->num_rows());
    // The test is strict: a result of exactly max_held_rows rows passes.
    if (rows > ctx.limits.max_held_rows) {
      return make_error(code::kQueryLimit, "the result holds more than " + std::to_string(ctx.limits.max_held_rows) +
                                               " rows (max_held_rows)");
    }
    batches.push_back(std::move(batch));
    // The result holds its rows until the query ends: they count against the memory bound.
    VLM_TRY(check_memory("Result", ctx));
  }
  return batches;
}

std::string explain_tree(const Operator& root) {
  std::string out;
  explain_into(root, 0, out);
  return out;
}

VelmoraError arrow_failure(const char* operator_name, const arrow::Status& status) {
  return make_error(code::kQueryRuntime, std::string(operator_name) + ": " + status.message());
}

}  // namespace velmora::exec
