#include "velmoradb/exec/hash_join.h"

namespace velmora::exec {

struct HashJoinOperator::State {};

HashJoinOperator::HashJoinOperator(OperatorPtr probe, OperatorPtr build, std::vector<int> probe_keys,
                                   std::vector<int> build_keys, std::vector<int> build_payload, JoinKind kind,
                                   SchemaPtr schema)
    : probe_(std::move(probe)), build_(std::move(build)), probe_keys_(std::move(probe_keys)),
      build_keys_(std::move(build_keys)), build_payload_(std::move(build_payload)), kind_(kind),
      schema_(std::move(schema)) {}
HashJoinOperator::~HashJoinOperator() = default;

Result<OperatorPtr> HashJoinOperator::make(OperatorPtr, OperatorPtr, std::vector<std::string>, std::vector<std::string>,
                                           JoinKind) {
  return make_error(code::kQueryUnsupported, "HashJoin: not implemented yet");
}
Status HashJoinOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "HashJoin: not implemented yet"); }
Result<BatchPtr> HashJoinOperator::next_batch() { return make_error(code::kQueryUnsupported, "HashJoin: not implemented yet"); }
std::string HashJoinOperator::explain() const { return "HashJoin"; }

}  // namespace velmora::exec
