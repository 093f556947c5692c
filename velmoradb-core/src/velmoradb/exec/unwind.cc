/*
 * Turns each input row into one row per item of a list expression. make works out the output
 * schema once. next_batch pulls input batches and cuts them into row ranges, and unwind builds the
 * output of each range. Across calls, next_batch keeps the pending input batch, its evaluated
 * values and the first row not yet unwound, so one input batch can give several output batches.
 * open must come before next_batch, because evaluation and unwind read the context and pool it
 * stores.
 */
#include "velmoradb/exec/unwind.h"

#include <arrow/compute/api.h>

#include "velmoradb/exec/interrupt.h"
#include "velmoradb/exec/take_rows.h"

namespace velmora::exec {

UnwindOperator::UnwindOperator(OperatorPtr input, ExprPtr list, std::string output, SchemaPtr schema, bool is_list,
                               int dropped)
    : input_(std::move(input)), list_(std::move(list)), output_(std::move(output)), schema_(std::move(schema)),
      is_list_(is_list), dropped_(dropped) {}

Result<OperatorPtr> UnwindOperator::make(OperatorPtr input, ExprPtr list, std::string output,
                                         std::optional<std::string> drop) {
  const SchemaPtr& in = input->output_schema();
  VLM_ASSIGN(auto type, expr_type(*list, *in));
  std::shared_ptr<arrow::DataType> item = type;
  // Both 32-bit and 64-bit offset lists are unwound. Any other type id, including fixed-size lists
  // and maps, counts as a single value whose own type becomes the item type.
  const bool is_list = type->id() == arrow::Type::LIST || type->id() == arrow::Type::LARGE_LIST;
  if (is_list) item = static_cast<const arrow::BaseListType&>(*type).value_type();
  // The name is checked against the whole input schema, before any drop, so the new column cannot
  // take the name of the column being dropped.
  if (in->GetFieldIndex(output) >= 0) {
    return make_error(code::kQueryRuntime, "Unwind: column " + output + " is already bound");
  }
  // Arrow's GetFieldIndex gives -1 both for a missing name and for one that appears twice, so a
  // duplicated drop name is refused like a missing one.
  const int dropped = drop.has_value() ? in->GetFieldIndex(*drop) : -1;
  if (drop.has_value() && dropped < 0) return make_error(code::kQueryRuntime, "Unwind: no column " + *drop);
  SchemaPtr kept = in;
  if (dropped >= 0) {
    auto removed = in->RemoveField(dropped);
    if (!removed.ok()) return make_error(code::kQueryRuntime, "Unwind: " + removed.status().ToString());
    kept = *removed;
  }
  // The item column always goes last; unwind reads its expected type from the last field of
  // schema_.
  auto added = kept->AddField(kept->num_fields(), arrow::field(output, item));
  if (!added.ok()) return make_error(code::kQueryRuntime, "Unwind: " + added.status().ToString());
  return OperatorPtr(
      new UnwindOperator(std::move(input), std::move(list), std::move(output), *added, is_list, dropped));
}

Status UnwindOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  return input_->open(ctx);
}

Result<BatchPtr> UnwindOperator::unwind(const BatchPtr& batch, const std::shared_ptr<arrow::Array>& values) {
  arrow::compute::ExecContext arrow_ctx(ctx_->pool);
  std::shared_ptr<arrow::Array> items;
  std::shared_ptr<arrow::Array> parents;
  if (is_list_) {
    // Each row's index once per item of its list (a null or empty list gives none), and the
    // items in the same order.
    arrow::Int64Builder rows(ctx_->pool);
    // Worked example: for values [[1, 2], [], null], parents become [0, 0] and list_flatten gives
    // [1, 2], so item i belongs to input row parents[i].
    for (std::int64_t row = 0; row < values->length(); ++row) {
      if (!values->IsValid(row)) continue;
      const std::int64_t length = values->type_id() == arrow::Type::LIST
                                      ? static_cast<const arrow::ListArray&>(*values).value_length(row)
                                      : static_cast<const arrow::LargeListArray&>(*values).value_length(row);
      if (!rows.Reserve(length).ok()) return make_error(code::kQueryRuntime, "Unwind: out of memory");
      for (std::int64_t i = 0; i < length; ++i) rows.UnsafeAppend(row);
    }
    if (!rows.Finish(&parents).ok()) return make_error(code::kQueryRuntime, "Unwind: out of memory");
    auto flat = arrow::compute::CallFunction("list_flatten", {values}, &arrow_ctx);
    if (!flat.ok()) return make_error(code::kQueryRuntime, "Unwind: " + flat.status().ToString());
    items = flat->make_array();
    // Item i is paired with parent index i, so if the counts disagree the batch is refused rather
    // than matching items to the wrong rows.
    if (items->length() != parents->length()) {
      return make_error(code::kQueryRuntime, "Unwind: the list's items do not match its lengths");
    }
  } else {
    // One item per row, none for a null.
    arrow::Int64Builder rows(ctx_->pool);
    // Example: for [5, null, 6], parents are [0, 2] and Take gives items [5, 6].
    if (!rows.Reserve(values->length()).ok()) return make_error(code::kQueryRuntime, "Unwind: out of memory");
    for (std::int64_t row = 0; row < values->length(); ++row) {
      if (values->IsValid(row)) rows.UnsafeAppend(row);
    }
    std::shared_ptr<arrow::Array> kept;
    if (!rows.Finish(&kept).ok()) return make_error(code::kQueryRuntime, "Unwind: out of memory");
    parents = kept;
    auto taken = arrow::compute::Take(values, kept, arrow::compute::TakeOptions::Defaults(), &arrow_ctx);
    if (!taken.ok()) return make_error(code::kQueryRuntime, "Unwind: " + taken.status().ToString());
    items = taken->make_array();
  }
  // When a range yields no items, unwind returns a null batch rather than an empty one; next_batch
  // reads that as "nothing here" and moves on.
  if (parents->length() == 0) return BatchPtr();
  BatchPtr carried = batch;
  // The column is dropped before the rows are repeated, so the dropped list is never copied once
  // per item.
  if (dropped_ >= 0) {
    auto removed = batch->RemoveColumn(dropped_);
    if (!removed.ok()) return make_error(code::kQueryRuntime, "Unwind: " + removed.status().ToString());
    carried = *removed;
  }
  VLM_ASSIGN(BatchPtr repeated, take_rows("Unwind", carried, *parents, arrow_ctx));
  // The schema was fixed in make from the expression's type; each batch's evaluated items must
  // match it exactly.
  if (!items->type()->Equals(*schema_->field(schema_->num_fields() - 1)->type())) {
    return make_error(code::kQueryRuntime, "Unwind: the list's items changed type between batches");
  }
  arrow::ArrayVector columns = repeated->columns();
  columns.push_back(std::move(items));
  return arrow::RecordBatch::Make(schema_, repeated->num_rows(), std::move(columns));
}

Result<BatchPtr> UnwindOperator::next_batch() {
  if (ctx_ == nullptr) return make_error(code::kQueryRuntime, "Unwind: next_batch before open");
  for (;;) {
    // Refill when there is no batch yet or every row of the current one is used. A zero-row input
    // batch gives an empty range, which yields no output, and the loop then fetches again.
    if (pending_ == nullptr || next_row_ == pending_->num_rows()) {
      VLM_ASSIGN(pending_, input_->next_batch());
      if (pending_ == nullptr) return pending_;
      // The expression is evaluated once per input batch; each range then slices these values
      // together with the rows.
      VLM_ASSIGN(pending_values_, evaluate_array(*list_, *pending_, *ctx_));
      next_row_ = 0;
    }
    VLM_TRY(check_interrupt(*ctx_));
    // Rows from next_row_ until their items reach kBatchRows (one row at least).
    std::int64_t end = pending_->num_rows();
    if (is_list_) {
      std::int64_t items = 0;
      end = next_row_;
      // A range always takes its first row, so one list longer than kBatchRows still makes
      // progress. Rows are then added while the item count is below kBatchRows, so the range may
      // overshoot by the last row's list. For the test's three rows of 50,000 items, rows 0 and 1
      // form one range and row 2 forms the next.
      while (end < pending_->num_rows() && (end == next_row_ || items < kBatchRows)) {
        if (pending_values_->IsValid(end)) {
          items += pending_values_->type_id() == arrow::Type::LIST
                       ? static_cast<const arrow::ListArray&>(*pending_values_).value_length(end)
                       : static_cast<const arrow::LargeListArray&>(*pending_values_).value_length(end);
        }
        ++end;
      }
    }
    const std::int64_t begin = next_row_;
    next_row_ = end;
    VLM_ASSIGN(BatchPtr out, unwind(pending_->Slice(begin, end - begin), pending_values_->Slice(begin, end - begin)));
    // A null output means this range had no items, so the loop tries the next range.
    if (out != nullptr) return out;
  }
}

std::string UnwindOperator::explain() const { return "Unwind " + expr_to_string(*list_) + " AS " + output_; }

}  // namespace velmora::exec
