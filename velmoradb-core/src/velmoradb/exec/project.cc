#include "velmoradb/exec/project.h"

namespace velmora::exec {

ProjectOperator::ProjectOperator(OperatorPtr input, std::vector<NamedExpr> outputs, SchemaPtr schema)
    : input_(std::move(input)), outputs_(std::move(outputs)), schema_(std::move(schema)) {}

Result<OperatorPtr> ProjectOperator::make(OperatorPtr, std::vector<NamedExpr>) {
  return make_error(code::kQueryUnsupported, "Project: not implemented yet");
}
Status ProjectOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "Project: not implemented yet"); }
Result<BatchPtr> ProjectOperator::next_batch() { return make_error(code::kQueryUnsupported, "Project: not implemented yet"); }
std::string ProjectOperator::explain() const { return "Project"; }

}  // namespace velmora::exec
