#include "velmoradb/exec/hash_aggregate.h"

namespace velmora::exec {

struct HashAggregateOperator::State {};

HashAggregateOperator::HashAggregateOperator(OperatorPtr input, std::vector<int> keys,
                                             std::vector<Aggregate> aggregates, std::vector<int> inputs,
                                             SchemaPtr schema)
    : input_(std::move(input)), keys_(std::move(keys)), aggregates_(std::move(aggregates)),
      inputs_(std::move(inputs)), schema_(std::move(schema)) {}
HashAggregateOperator::~HashAggregateOperator() = default;

Result<OperatorPtr> HashAggregateOperator::make(OperatorPtr, std::vector<std::string>, std::vector<Aggregate>) {
  return make_error(code::kQueryUnsupported, "HashAggregate: not implemented yet");
}
Status HashAggregateOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "HashAggregate: not implemented yet"); }
Result<BatchPtr> HashAggregateOperator::next_batch() { return make_error(code::kQueryUnsupported, "HashAggregate: not implemented yet"); }
std::string HashAggregateOperator::explain() const { return "HashAggregate"; }

}  // namespace velmora::exec
