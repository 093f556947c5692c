// The planner: a bound query to a tree of physical operators.
//
// Each MATCH clause grows the plan one pattern element at a time: a node scan where nothing of
// the pattern is bound yet (the node with the most selective conditions first, those conditions
// pushed into the scan), an expansion over the edge store's adjacency index from a bound node,
// and each condition of WHERE as soon as every variable it reads is bound (its properties
// fetched just before). Parts of a pattern that share no variable are joined as a cross
// product; OPTIONAL MATCH is a left hash join on the variables it shares with the plan, and
// EXISTS { ... } a semi (or, under NOT, anti) hash join. RETURN adds grouping and aggregation,
// DISTINCT, ORDER BY (top-k under LIMIT), SKIP and LIMIT, and names the columns.
#pragma once

#include "velmoradb/core/error.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/query/ast.h"
#include "velmoradb/query/binder.h"

namespace velmora::query {

Result<exec::OperatorPtr> plan_query(const Query& query, BindContext& context);

}  // namespace velmora::query
