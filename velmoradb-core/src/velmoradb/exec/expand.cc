/*
 * Runs one-hop graph expansion and the helpers the graph operators share. make checks a spec
 * against the input schema through check_expand_spec and builds the output schema. open turns the
 * edge and far-node snapshots into a NeighborSteps walker, then opens the input. next_batch pulls
 * input batches and walks each row's steps into an ExpandOutput. It builds the output from the
 * input rows that ExpandOutput names, and keeps its place in the current batch across calls, so
 * one input batch can feed several output batches.
 */
#include "velmoradb/exec/expand.h"

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/exec/expand_output.h"

namespace velmora::exec {

// Names for plans and messages; the "?" fallback is reached only for a value outside the enum.
const char* expand_direction_name(ExpandDirection direction) {
  switch (direction) {
    case ExpandDirection::kOut: return "out";
    case ExpandDirection::kIn: return "in";
    case ExpandDirection::kBoth: return "both";
  }
  return "?";
}

// Swaps the end a walk starts from: out becomes in, and in becomes out. Both stays both, since it
// already takes either end.
ExpandDirection reverse_direction(ExpandDirection direction) {
  switch (direction) {
    case ExpandDirection::kOut: return ExpandDirection::kIn;
    case ExpandDirection::kIn: return ExpandDirection::kOut;
    case ExpandDirection::kBoth: return ExpandDirection::kBoth;
  }
  return direction;
}

// Takes the first field with that name and requires it to be UInt64. A missing name and a wrong
// type give the same error, e.g. "Expand: input has no UInt64 column ...".
Result<int> uint64_column_index(const arrow::Schema& schema, const std::string& name, const char* operator_name) {
  const int index = first_field_index(schema, name);
  if (index < 0 || schema.field(index)->type()->id() != arrow::Type::UINT64) {
    return make_error(code::kQueryRuntime,
                      std::string(operator_name) + ": input has no UInt64 column " + quote_name(name));
  }
  return index;
}

Result<NeighborSteps> open_neighbor_steps(const ExpandSpec& spec, ExpandDirection direction) {
  // Visibility of both stores is set up before the adjacency is read and before any step calls
  // visible(). A null to_nodes means far nodes go unchecked.
  VLM_TRY(spec.edges->ensure_visibility());
  if (spec.to_nodes != nullptr) VLM_TRY(spec.to_nodes->ensure_visibility());
  VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, spec.edges->adjacency());
  // The walker keeps raw pointers to the snapshots, so the spec that owns them must outlive the
  // returned steps.
  return NeighborSteps(std::move(adjacency), spec.edges.get(), spec.to_nodes.get(), direction);
}

Result<ExpandColumns> check_expand_spec(const arrow::Schema& input, const ExpandSpec& spec, const char* operator_name) {
  // A null edge snapshot, or a store that is not an edge store, is refused before anything else
  // reads the edges.
  if (spec.edges == nullptr || !spec.edges->store().traits->is_edge) {
    return make_error(code::kQueryRuntime, std::string(operator_name) + ": no edge store to expand over");
  }
  if (!spec.to_existing.empty() && !spec.to_output.empty()) {
    return make_error(code::kQueryRuntime, std::string(operator_name) + ": the far end is either bound or new, not both");
  }
  // New column names must not clash with an input column. An empty name means the column is not
  // made, so it is skipped.
  for (const std::string* name : {&spec.rel_output, &spec.to_output}) {
    if (!name->empty() && input.GetFieldIndex(*name) >= 0) {
      return make_error(code::kQueryRuntime, std::string(operator_name) + ": column " + quote_name(*name) +
                                                 " is already bound");
    }
  }
  ExpandColumns columns;
  // The from column is required even when the far end is bound. to_existing_index stays -1 when no
  // bound far column is named.
  VLM_ASSIGN(columns.from_index, uint64_column_index(input, spec.from_column, operator_name));
  if (!spec.to_existing.empty()) {
    VLM_ASSIGN(columns.to_existing_index, uint64_column_index(input, spec.to_existing, operator_name));
  }
  return columns;
}

// For example, a kIn spec from a, with rel r over "link", to a new b of "Node" prints "Expand
// (a)<-[r:link]-(b:Node) adjacency _adjacency.idx". kBoth prints "-[...]-" with no arrow.
std::string explain_expand(const char* name, const ExpandSpec& spec, const std::string& hops) {
  std::string text = std::string(name) + " (" + spec.from_column + ")";
  text += spec.direction == ExpandDirection::kIn ? "<-[" : "-[";
  if (!spec.rel_output.empty()) text += spec.rel_output;
  text += ":" + spec.edges->store().manifest.local_name + hops + "]";
  text += spec.direction == ExpandDirection::kOut ? "->" : "-";
  text += "(" + (spec.to_existing.empty() ? spec.to_output : spec.to_existing);
  if (spec.to_nodes != nullptr) text += ":" + spec.to_nodes->store().manifest.local_name;
  text += ")";
  if (!spec.to_existing.empty()) text += " into bound " + spec.to_existing;
  if (spec.optional) text += " optional";
  return text + " adjacency " + std::string(kAdjacencyFileName);
}

Result<OperatorPtr> ExpandOperator::make(OperatorPtr input, ExpandSpec spec) {
  // make_unique can't reach the private constructor, so the operator is built with new and owned
  // at once.
  std::unique_ptr<ExpandOperator> expand(new ExpandOperator());
  const SchemaPtr& input_schema = input->output_schema();
  VLM_ASSIGN(ExpandColumns columns, check_expand_spec(*input_schema, spec, "Expand"));
  expand->from_index_ = columns.from_index;
  expand->to_existing_index_ = columns.to_existing_index;
  arrow::FieldVector fields = input_schema->fields();
  // The new columns are nullable only under optional, since only add_unmatched writes nulls.
  if (!spec.rel_output.empty()) fields.push_back(arrow::field(spec.rel_output, arrow::uint64(), spec.optional));
  if (!spec.to_output.empty()) fields.push_back(arrow::field(spec.to_output, arrow::uint64(), spec.optional));
  expand->schema_ = arrow::schema(std::move(fields));
  expand->input_ = std::move(input);
  expand->spec_ = std::move(spec);
  return OperatorPtr(std::move(expand));
}

Status ExpandOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  poll_ = WorkPoll("Expand", &ctx);
  // Steps are opened before the input, so a store failure ends open without opening the input.
  // After that, the batch position is reset, so a second open starts over.
  VLM_ASSIGN(steps_, open_neighbor_steps(spec_, spec_.direction));
  current_ = nullptr;
  next_row_ = 0;
  return input_->open(ctx);
}

Result<BatchPtr> ExpandOperator::next_batch() {
  for (;;) {
    // A batch is done once all its rows are walked; a new one is pulled then, and a null batch
    // ends the stream.
    if (current_ == nullptr || next_row_ >= current_->num_rows()) {
      VLM_ASSIGN(current_, input_->next_batch());
      next_row_ = 0;
      if (current_ == nullptr) return BatchPtr();
      continue;
    }
    const auto& from = static_cast<const arrow::UInt64Array&>(*current_->column(from_index_));
    const arrow::UInt64Array* to_existing =
        to_existing_index_ >= 0 ? static_cast<const arrow::UInt64Array*>(current_->column(to_existing_index_).get())
                                : nullptr;
    ExpandOutput out(spec_.optional);
    // The cap is checked before each row, so one row with many steps can push the batch past
    // kBatchRows. The rest of the input batch waits for the next call.
    while (next_row_ < current_->num_rows() && out.size() < static_cast<std::size_t>(kBatchRows)) {
      const int64_t row = next_row_++;
      const std::size_t before = out.size();
      // One unit for the row itself, plus one per step added (new far end) or per step looked at
      // (bound far end), so rows whose steps all miss still count.
      std::uint64_t work = 1;
      // A null from id, or a null bound far id, walks nothing. Under optional, such a row still
      // comes out once with nulls.
      if (from.IsValid(row) && (to_existing == nullptr || to_existing->IsValid(row))) {
        const std::uint64_t start = from.Value(row);
        if (to_existing == nullptr) {
          steps_.for_each(start, [&](std::uint64_t far, std::uint64_t eid) { out.add(row, eid, far); });
          work += out.size() - before;
        } else {
          const std::uint64_t target = to_existing->Value(row);
          steps_.for_each(start, [&](std::uint64_t far, std::uint64_t eid) {
            ++work;
            if (far == target) out.add(row, eid, far);
          });
        }
      }
      if (spec_.optional && out.size() == before) out.add_unmatched(row);
      // Checked after each row, so a deadline or stop can end the call in the middle of a batch
      // that has made no output yet; next_row_ already points past the row.
      if (!poll_.advance(work)) return poll_.status();
    }
    // Rows that matched nothing make no empty batch; the loop goes on with the rest of this batch
    // or the next one.
    if (out.size() == 0) continue;
    // The eid and far columns are appended only when their names were given, in the order the
    // schema lists them.
    return out.finish(current_, schema_, !spec_.rel_output.empty(), !spec_.to_output.empty(), "Expand");
  }
}

std::string ExpandOperator::explain() const { return explain_expand("Expand", spec_, ""); }

}  // namespace velmora::exec
