// HashJoinOperator: joins a streamed probe side against a build side drained at open into a
// hash table keyed by UInt64 columns (node and edge ids).
//
//   kInner  probe row x each build row with equal keys
//   kLeft   as inner, and a probe row without a match once, its build columns null
//   kSemi   probe rows with at least one match (EXISTS)
//   kAnti   probe rows without a match (NOT EXISTS)
//
// Output: inner and left give the probe's columns, then the build's columns that are not build
// keys (nullable for left); semi and anti give the probe's columns. A null key never matches.
// Zero keys: a cross product (inner, left) or "the build side is not empty" (semi, anti). Rows
// come in probe order, and for each probe row its matches in build order. The build side is
// bounded by max_held_rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

enum class JoinKind { kInner, kLeft, kSemi, kAnti };

class HashJoinOperator final : public Operator {
 public:
  // WN-3006 when the key lists differ in length, name a missing column or a column not UInt64.
  static Result<OperatorPtr> make(OperatorPtr probe, OperatorPtr build, std::vector<std::string> probe_keys,
                                  std::vector<std::string> build_keys, JoinKind kind);
  ~HashJoinOperator() override;

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {probe_.get(), build_.get()}; }

 private:
  struct State;
  HashJoinOperator(OperatorPtr probe, OperatorPtr build, std::vector<int> probe_keys, std::vector<int> build_keys,
                   std::vector<int> build_payload, JoinKind kind, SchemaPtr schema);

  OperatorPtr probe_;
  OperatorPtr build_;
  std::vector<int> probe_keys_;     // column indices into the probe schema
  std::vector<int> build_keys_;     // column indices into the build schema
  std::vector<int> build_payload_;  // the build columns that go out (not keys), inner and left
  JoinKind kind_;
  SchemaPtr schema_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::exec
