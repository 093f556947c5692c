// Row selection shared by the operators: the rows of a batch at given indices, or where a mask
// is true. A batch of no columns keeps its row count (Arrow's kernels, working column by
// column, would lose it).
#pragma once

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

// The rows of `batch` at `indices` (Int64, in bounds; a null index gives a null row).
Result<BatchPtr> take_rows(const char* operator_name, const BatchPtr& batch, const arrow::Array& indices,
                           arrow::compute::ExecContext& arrow_ctx);

// The rows of `batch` where `mask` is true (false and null drop the row).
Result<BatchPtr> filter_rows(const char* operator_name, const BatchPtr& batch, const arrow::BooleanArray& mask,
                             arrow::compute::ExecContext& arrow_ctx);

}  // namespace velmora::exec
