/*
 * Groups the rows of an input operator by key columns and computes aggregates per group, reading
 * the whole input inside open and handing the finished result out from next_batch. make resolves
 * column names, checks each aggregate against its input type and fixes the output schema. open
 * builds a RowGrouping for the keys and one Accumulator per aggregate, with DISTINCT ones wrapped
 * in a DistinctAccumulator. It then maps each batch's rows to dense group ids and feeds every
 * accumulator only the non-null values with their groups. At the end the grouping's unique keys
 * and each accumulator's finish output form one record batch, while groups, collected values and
 * distinct pairs are all bounded by max_held_rows.
 */
#include "velmoradb/exec/hash_aggregate.h"
#include "velmoradb/exec/memory_bound.h"

#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmoradb/exec/grouping.h"

namespace velmora::exec {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using TypePtr = std::shared_ptr<arrow::DataType>;

// Names used in error messages and explain. count(*) and count share "count", and explain tells
// them apart by printing "*" as the input.
const char* function_name(AggregateFunction function) {
  switch (function) {
    case AggregateFunction::kCountStar:
    case AggregateFunction::kCount: return "count";
    case AggregateFunction::kSum: return "sum";
    case AggregateFunction::kMin: return "min";
    case AggregateFunction::kMax: return "max";
    case AggregateFunction::kAvg: return "avg";
    case AggregateFunction::kCollect: return "collect";
  }
  return "?";
}

bool is_null_type(const TypePtr& type) { return type->id() == arrow::Type::NA; }

// Derives an aggregate's output type from its input type, or fails with kQueryType. A missing
// input (count(*)) is treated like a NULL-typed column, and NULL counts as numeric. So sum of an
// int32 column gives Int64, sum of float32 gives Float64, sum of a NULL column gives Int64, and
// min of a list is refused. Booleans pass only min and max, so sum of a boolean is an error.
// input->ToString() in the error is reached only with a real input, since count(*) returns
// earlier.
Result<TypePtr> output_type(const Aggregate& aggregate, const TypePtr& input) {
  const arrow::Type::type id = input != nullptr ? input->id() : arrow::Type::NA;
  const bool numeric = arrow::is_integer(id) || arrow::is_floating(id) || id == arrow::Type::NA;
  switch (aggregate.function) {
    case AggregateFunction::kCountStar:
    case AggregateFunction::kCount: return arrow::int64();
    case AggregateFunction::kSum:
      if (numeric) return arrow::is_floating(id) ? arrow::float64() : arrow::int64();
      break;
    case AggregateFunction::kAvg:
      if (numeric) return arrow::float64();
      break;
    case AggregateFunction::kMin:
    case AggregateFunction::kMax:
      if (numeric || id == arrow::Type::BOOL || id == arrow::Type::STRING) return input;
      break;
    case AggregateFunction::kCollect: return arrow::list(input);
  }
  return make_error(code::kQueryType, std::string("HashAggregate: ") + function_name(aggregate.function) +
                                          " does not take values of type " + input->ToString() + " (column " +
                                          quote_name(aggregate.input) + ")");
}

// The state of one aggregate over every group. `consume` sees the non-null input values of a
// batch with the group of each; `finish` gives one value per group.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // groups[i] is the group of values[i], and each is below num_groups. num_groups can grow between
  // calls, so each implementation resizes its per-group state to it on every call.
  virtual Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) = 0;
  // num_groups here may exceed any value consume saw; a keyless empty input finishes with 1. Every
  // implementation therefore resizes again before building its output.
  virtual Result<ArrayPtr> finish(std::uint32_t num_groups) = 0;
};

// Counts every value it is handed. open strips nulls first, so count(x) counts non-null values,
// while count(*) is fed a NullArray as long as the batch.
class CountAccumulator final : public Accumulator {
 public:
  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) override {
    counts_.resize(num_groups, 0);
    // Only the length of values is used, never their contents.
    for (std::int64_t i = 0; i < values.length(); ++i) ++counts_[groups[i]];
    return Status::ok();
  }
  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    // Groups never seen by consume get 0, e.g. a keyless empty input yields [0].
    counts_.resize(num_groups, 0);
    arrow::Int64Builder builder;
    if (auto status = builder.AppendValues(counts_); !status.ok()) return arrow_failure("HashAggregate", status);
    return builder.Finish().ValueOrDie();
  }

 private:
  std::vector<std::int64_t> counts_;
};

// min or max of a NULL-typed input: every group's value is null.
class NullAccumulator final : public Accumulator {
 public:
  Status consume(const arrow::Array&, const std::uint32_t*, std::uint32_t) override { return Status::ok(); }
  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    return ArrayPtr(std::make_shared<arrow::NullArray>(num_groups));
  }
};

enum class Fold { kSum, kMin, kMax };

// sum, min and max over values brought to one C type (Int64, UInt64 or Double), nulls where a
// group saw no value. The result is cast back to `out_type`.
template <typename ArrowType>
class FoldAccumulator final : public Accumulator {
 public:
  using CType = typename ArrowType::c_type;

  // out_type is the column type from the output schema; finish casts to it when the fold type
  // differs.
  FoldAccumulator(Fold fold, TypePtr out_type, arrow::MemoryPool* pool)
      : fold_(fold), out_type_(std::move(out_type)), pool_(pool) {}

  // Each batch is cast safely to CType, so a value that does not fit fails the call. That happens,
  // for instance, with a UInt64 above the Int64 maximum going into a sum. The first value of a
  // group seeds it and later values fold in: a sum group seeing 2 then 5 holds 2, then 7.
  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) override {
    values_.resize(num_groups, CType{});
    seen_.resize(num_groups, 0);
    arrow::compute::ExecContext arrow_ctx(pool_);
    auto cast = arrow::compute::Cast(values, arrow::TypeTraits<ArrowType>::type_singleton(),
                                     arrow::compute::CastOptions::Safe(), &arrow_ctx);
    if (!cast.ok()) return arrow_failure("HashAggregate", cast.status());
    // No validity check is needed here, because open passes only non-null values.
    const CType* input = static_cast<const typename arrow::TypeTraits<ArrowType>::ArrayType&>(**cast).raw_values();
    for (std::int64_t i = 0; i < values.length(); ++i) {
      const std::uint32_t group = groups[i];
      const CType value = input[i];
      if (!seen_[group]) {
        seen_[group] = 1;
        values_[group] = value;
        continue;
      }
      CType& current = values_[group];
      switch (fold_) {
        case Fold::kSum:
          if constexpr (std::is_integral_v<CType>) {
            // __builtin_add_overflow stores the wrapped result and returns true on overflow. The
            // query then stops with kQueryRuntime instead of keeping that wrong sum. Floating sums
            // are not checked.
            if (__builtin_add_overflow(current, value, &current)) {
              return make_error(code::kQueryRuntime, "HashAggregate: sum overflows Int64");
            }
          } else {
            current += value;
          }
          break;
        case Fold::kMin:
          if (value < current) current = value;
          break;
        case Fold::kMax:
          if (value > current) current = value;
          break;
      }
    }
    return Status::ok();
  }

  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    values_.resize(num_groups, CType{});
    seen_.resize(num_groups, 0);
    typename arrow::TypeTraits<ArrowType>::BuilderType builder(pool_);
    // A sum of no values is 0; min and max of none are null.
    std::vector<bool> valid(seen_.begin(), seen_.end());
    // values_ starts at CType{} (zero), so a group that never saw a value sums to 0.
    if (fold_ == Fold::kSum) valid.assign(valid.size(), true);
    if (auto status = builder.AppendValues(values_, valid); !status.ok()) {
      return arrow_failure("HashAggregate", status);
    }
    ArrayPtr out;
    if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure("HashAggregate", status);
    // The cast back restores the input type: a min over int32 folded as Int64 returns to int32,
    // and a boolean folded as Int64 0/1 returns to boolean.
    if (out->type()->Equals(*out_type_)) return out;
    arrow::compute::ExecContext arrow_ctx(pool_);
    auto cast = arrow::compute::Cast(*out, out_type_, arrow::compute::CastOptions::Safe(), &arrow_ctx);
    if (!cast.ok()) return arrow_failure("HashAggregate", cast.status());
    return *cast;
  }

 private:
  // Which fold consume applies after a group's first value.
  Fold fold_;
  TypePtr out_type_;
  arrow::MemoryPool* pool_;
  // One running sum, minimum or maximum per group id.
  std::vector<CType> values_;
  // 1 once the group has taken a value; decides both seeding and validity.
  std::vector<std::uint8_t> seen_;
};

// min or max of String columns, comparing values as string_view, byte by byte. For example, a
// group seeing "p" then "a" ends with min "a" and max "p". open picks it only for Type::STRING,
// which makes the static_cast to StringArray match.
class StringMinMaxAccumulator final : public Accumulator {
 public:
  explicit StringMinMaxAccumulator(bool max) : max_(max) {}

  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) override {
    best_.resize(num_groups);
    seen_.resize(num_groups, 0);
    const auto& strings = static_cast<const arrow::StringArray&>(values);
    for (std::int64_t i = 0; i < strings.length(); ++i) {
      const std::string_view value = strings.GetView(i);
      const std::uint32_t group = groups[i];
      if (!seen_[group] || (max_ ? value > best_[group] : value < best_[group])) {
        // The winner is copied into a std::string, so the result does not point into the batch's
        // buffers.
        best_[group].assign(value);
        seen_[group] = 1;
      }
    }
    return Status::ok();
  }

  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    best_.resize(num_groups);
    seen_.resize(num_groups, 0);
    arrow::StringBuilder builder;
    for (std::uint32_t group = 0; group < num_groups; ++group) {
      // Groups that never saw a value come out null.
      auto status = seen_[group] ? builder.Append(best_[group]) : builder.AppendNull();
      if (!status.ok()) return arrow_failure("HashAggregate", status);
    }
    return builder.Finish().ValueOrDie();
  }

 private:
  bool max_;
  std::vector<std::string> best_;
  std::vector<std::uint8_t> seen_;
};

// avg as a double sum and a count per group, divided in finish.
class AvgAccumulator final : public Accumulator {
 public:
  explicit AvgAccumulator(arrow::MemoryPool* pool) : pool_(pool) {}

  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) override {
    sums_.resize(num_groups, 0.0);
    counts_.resize(num_groups, 0);
    arrow::compute::ExecContext arrow_ctx(pool_);
    // The cast is unsafe, so integers too large for a double lose precision instead of failing.
    auto cast = arrow::compute::Cast(values, arrow::float64(), arrow::compute::CastOptions::Unsafe(arrow::float64()),
                                     &arrow_ctx);
    if (!cast.ok()) return arrow_failure("HashAggregate", cast.status());
    const double* input = static_cast<const arrow::DoubleArray&>(**cast).raw_values();
    for (std::int64_t i = 0; i < values.length(); ++i) {
      sums_[groups[i]] += input[i];
      ++counts_[groups[i]];
    }
    return Status::ok();
  }

  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    sums_.resize(num_groups, 0.0);
    counts_.resize(num_groups, 0);
    arrow::DoubleBuilder builder(pool_);
    for (std::uint32_t group = 0; group < num_groups; ++group) {
      // A group with count 0 (all nulls, or no rows) gives null. Group "a" in the tests sums 1+3+1
      // over 3 values, giving 1.6666666666666667.
      auto status = counts_[group] > 0 ? builder.Append(sums_[group] / static_cast<double>(counts_[group]))
                                       : builder.AppendNull();
      if (!status.ok()) return arrow_failure("HashAggregate", status);
    }
    return builder.Finish().ValueOrDie();
  }

 private:
  arrow::MemoryPool* pool_;
  std::vector<double> sums_;
  std::vector<std::int64_t> counts_;
};

// collect: the values are kept as they come (with their groups) and put in group order once,
// at the end, by a counting sort and one Take.
class CollectAccumulator final : public Accumulator {
 public:
  // held points at the operator's held_values, which every collect aggregate shares. max_held_rows
  // therefore bounds their total, not each one.
  CollectAccumulator(TypePtr value_type, arrow::MemoryPool* pool, std::uint64_t* held, std::uint64_t max_held)
      : value_type_(std::move(value_type)), pool_(pool), held_(held), max_held_(max_held) {}

  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t) override {
    if (values.length() == 0) return Status::ok();
    *held_ += static_cast<std::uint64_t>(values.length());
    if (*held_ > max_held_) {
      return make_error(code::kQueryLimit, "HashAggregate: holds more than " + std::to_string(max_held_) +
                                               " rows (max_held_rows)");
    }
    // The batch's data is wrapped, not copied; values stay in arrival order until finish.
    chunks_.push_back(arrow::MakeArray(values.data()));
    groups_.insert(groups_.end(), groups, groups + values.length());
    return Status::ok();
  }

  // Counting sort: offsets[g + 1] first counts group g, then the prefix sums make offsets[g] its
  // start. For groups_ = [0,0,2,1,0,2] with 4 groups, offsets are [0,3,4,6,6] and order is
  // [0,1,4,3,2,5]. Values [1,3,5,4,1,5] then become [[1,3,1],[4],[5,5],[]]. The sort is stable, so
  // each list keeps arrival order.
  Result<ArrayPtr> finish(std::uint32_t num_groups) override {
    std::vector<std::int32_t> offsets(num_groups + 1, 0);
    for (std::uint32_t group : groups_) ++offsets[group + 1];
    for (std::uint32_t group = 0; group < num_groups; ++group) offsets[group + 1] += offsets[group];
    std::vector<std::int64_t> order(groups_.size());
    // cursor[g] is the next free slot of group g.
    std::vector<std::int32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < groups_.size(); ++i) order[static_cast<std::size_t>(cursor[groups_[i]]++)] =
        static_cast<std::int64_t>(i);
    ArrayPtr values;
    // With no values at all, every offset is 0 and the lists hang off an empty child of the value
    // type.
    if (chunks_.empty()) {
      auto empty = arrow::MakeEmptyArray(value_type_, pool_);
      if (!empty.ok()) return arrow_failure("HashAggregate", empty.status());
      values = *empty;
    } else {
      auto all = chunks_.size() == 1 ? arrow::Result<ArrayPtr>(chunks_[0]) : arrow::Concatenate(chunks_, pool_);
      if (!all.ok()) return arrow_failure("HashAggregate", all.status());
      arrow::Int64Builder indices(pool_);
      if (auto status = indices.AppendValues(order); !status.ok()) return arrow_failure("HashAggregate", status);
      ArrayPtr index_array;
      if (auto status = indices.Finish(&index_array); !status.ok()) return arrow_failure("HashAggregate", status);
      arrow::compute::ExecContext arrow_ctx(pool_);
      // order is a permutation of 0 to groups_.size() - 1, the same length as the concatenation,
      // so every index is in range.
      auto taken = arrow::compute::Take(*all, index_array, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
      if (!taken.ok()) return arrow_failure("HashAggregate", taken.status());
      values = taken->make_array();
    }
    arrow::Int32Builder offset_builder(pool_);
    if (auto status = offset_builder.AppendValues(offsets); !status.ok()) return arrow_failure("HashAggregate", status);
    ArrayPtr offset_array;
    if (auto status = offset_builder.Finish(&offset_array); !status.ok()) return arrow_failure("HashAggregate", status);
    // The offsets have num_groups + 1 entries, so there is one list per group, and groups without
    // values get an empty list.
    auto lists = arrow::ListArray::FromArrays(arrow::list(value_type_), *offset_array, *values, pool_);
    if (!lists.ok()) return arrow_failure("HashAggregate", lists.status());
    return ArrayPtr(*lists);
  }

 private:
  TypePtr value_type_;
  arrow::MemoryPool* pool_;
  // Running total of values held by all collect accumulators of this operator.
  std::uint64_t* held_;
  std::uint64_t max_held_;
  arrow::ArrayVector chunks_;
  // One group id per held value, in the same order as chunks_.
  std::vector<std::uint32_t> groups_;
};

// DISTINCT in front of an accumulator: only the first (group, value) pair of each reaches it.
class DistinctAccumulator final : public Accumulator {
 public:
  // pairs groups rows by (group id, value); each distinct pair gets its own id.
  DistinctAccumulator(std::unique_ptr<Accumulator> inner, std::unique_ptr<RowGrouping> pairs, arrow::MemoryPool* pool,
                      std::uint64_t max_held)
      : inner_(std::move(inner)), pairs_(std::move(pairs)), pool_(pool), max_held_(max_held) {}

  Status consume(const arrow::Array& values, const std::uint32_t* groups, std::uint32_t num_groups) override {
    const std::int64_t rows = values.length();
    // An empty batch is still forwarded, so the inner accumulator resizes to num_groups.
    if (rows == 0) return inner_->consume(values, groups, num_groups);
    arrow::UInt32Builder group_builder(pool_);
    if (auto status = group_builder.AppendValues(groups, rows); !status.ok()) return arrow_failure("HashAggregate", status);
    ArrayPtr group_array;
    if (auto status = group_builder.Finish(&group_array); !status.ok()) return arrow_failure("HashAggregate", status);
    // Pair ids at or above next_new were first created by this batch.
    std::uint32_t next_new = pairs_->num_groups();
    VLM_ASSIGN(const std::uint32_t* pair_ids, pairs_->consume({group_array, arrow::MakeArray(values.data())}, rows));
    // The limit counts distinct (group, value) pairs over all groups.
    if (pairs_->num_groups() > max_held_) {
      return make_error(code::kQueryLimit, "HashAggregate: holds more than " + std::to_string(max_held_) +
                                               " distinct values (max_held_rows)");
    }
    arrow::Int64Builder kept(pool_);
    std::vector<std::uint32_t> kept_groups;
    if (auto status = kept.Reserve(rows); !status.ok()) return arrow_failure("HashAggregate", status);
    const std::vector<std::int64_t> first =
        RowGrouping::first_rows(pair_ids, rows, next_new, pairs_->num_groups() - next_new);
    for (std::int64_t i = 0; i < rows; ++i) {
      // A row goes on only if its pair id is new in this batch and first[id - next_new] equals its
      // own index. For example, two rows both pairing value 5 with group 2 keep only the first,
      // and a later batch with the same pair is dropped because its id is old.
      if (pair_ids[i] < next_new || first[pair_ids[i] - next_new] != i) continue;
      kept.UnsafeAppend(i);
      kept_groups.push_back(groups[i]);
    }
    ArrayPtr indices;
    if (auto status = kept.Finish(&indices); !status.ok()) return arrow_failure("HashAggregate", status);
    arrow::compute::ExecContext arrow_ctx(pool_);
    auto taken = arrow::compute::Take(values, *indices, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
    if (!taken.ok()) return arrow_failure("HashAggregate", taken.status());
    // Only the kept values reach the inner accumulator, with their groups in the same order.
    return inner_->consume(**taken, kept_groups.data(), num_groups);
  }

  Result<ArrayPtr> finish(std::uint32_t num_groups) override { return inner_->finish(num_groups); }

 private:
  std::unique_ptr<Accumulator> inner_;
  std::unique_ptr<RowGrouping> pairs_;
  arrow::MemoryPool* pool_;
  std::uint64_t max_held_;
};

// Chooses the fold's C type. Floating inputs use Double, min and max of unsigned integers use
// UInt64, and every other case uses Int64. Those other cases cover signed integers, booleans and
// NULL inputs mapped to int64 by open, and sums of unsigned integers.
std::unique_ptr<Accumulator> make_fold(Fold fold, const TypePtr& input, const TypePtr& out, arrow::MemoryPool* pool) {
  const arrow::Type::type id = input->id();
  if (arrow::is_floating(id)) return std::make_unique<FoldAccumulator<arrow::DoubleType>>(fold, out, pool);
  // Sums are Int64 whatever the integer width; min and max of UInt64 ids keep their range.
  if (arrow::is_unsigned_integer(id) && fold != Fold::kSum) {
    return std::make_unique<FoldAccumulator<arrow::UInt64Type>>(fold, out, pool);
  }
  return std::make_unique<FoldAccumulator<arrow::Int64Type>>(fold, out, pool);
}

}  // namespace

// Built fresh by every open. result is the whole output, and position counts the rows next_batch
// has already returned.
struct HashAggregateOperator::State {
  ExecContext* ctx = nullptr;
  std::unique_ptr<RowGrouping> grouping;
  std::vector<std::unique_ptr<Accumulator>> accumulators;
  // Shared by all collect accumulators through a pointer.
  std::uint64_t held_values = 0;
  BatchPtr result;
  std::int64_t position = 0;
};

HashAggregateOperator::HashAggregateOperator(OperatorPtr input, std::vector<int> keys,
                                             std::vector<Aggregate> aggregates, std::vector<int> inputs,
                                             SchemaPtr schema)
    : input_(std::move(input)), keys_(std::move(keys)), aggregates_(std::move(aggregates)),
      inputs_(std::move(inputs)), schema_(std::move(schema)) {}

HashAggregateOperator::~HashAggregateOperator() = default;

// Resolves keys and inputs against the input schema and builds the output schema: keys first, then
// one field per aggregate in order. open relies on that order to find each aggregate's type at
// keys_.size() + a.
Result<OperatorPtr> HashAggregateOperator::make(OperatorPtr input, std::vector<std::string> keys,
                                                std::vector<Aggregate> aggregates) {
  const arrow::Schema& schema = *input->output_schema();
  arrow::FieldVector fields;
  std::vector<int> key_indices;
  std::vector<TypePtr> key_types;
  for (const std::string& key : keys) {
    const int index = schema.GetFieldIndex(key);
    if (index < 0) return make_error(code::kQueryType, "HashAggregate: no key column " + quote_name(key));
    key_indices.push_back(index);
    key_types.push_back(schema.field(index)->type());
    fields.push_back(schema.field(index));
  }
  // A grouping is built and thrown away so that key types RowGrouping cannot handle fail here,
  // before open; only its status is used.
  VLM_TRY(RowGrouping::make("HashAggregate", key_types, arrow::default_memory_pool()).status());
  std::vector<int> inputs;
  for (const Aggregate& aggregate : aggregates) {
    TypePtr input_type;
    int index = -1;
    // count(*) keeps index -1 and no input type.
    if (aggregate.function != AggregateFunction::kCountStar) {
      index = schema.GetFieldIndex(aggregate.input);
      if (index < 0) return make_error(code::kQueryType, "HashAggregate: no input column " + quote_name(aggregate.input));
      input_type = schema.field(index)->type();
    }
    inputs.push_back(index);
    VLM_ASSIGN(TypePtr type, output_type(aggregate, input_type));
    fields.push_back(arrow::field(aggregate.output, std::move(type)));
  }
  SchemaPtr out_schema = arrow::schema(std::move(fields));
  return OperatorPtr(new HashAggregateOperator(std::move(input), std::move(key_indices), std::move(aggregates),
                                               std::move(inputs), std::move(out_schema)));
}

// Builds the grouping and accumulators, reads every input batch, and ends with state.result set.
// next_batch depends on that last step.
Status HashAggregateOperator::open(ExecContext& ctx) {
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.ctx = &ctx;
  const arrow::Schema& in_schema = *input_->output_schema();
  std::vector<TypePtr> key_types;
  for (int index : keys_) key_types.push_back(in_schema.field(index)->type());
  VLM_ASSIGN(state.grouping, RowGrouping::make("HashAggregate", key_types, ctx.pool));
  for (std::size_t a = 0; a < aggregates_.size(); ++a) {
    const Aggregate& aggregate = aggregates_[a];
    const TypePtr input_type = inputs_[a] >= 0 ? in_schema.field(inputs_[a])->type() : nullptr;
    const TypePtr out_type = schema_->field(static_cast<int>(keys_.size() + a))->type();
    std::unique_ptr<Accumulator> accumulator;
    // NULL-typed inputs get special handling: min and max give a null column, sum gives zeros, and
    // DISTINCT is not applied.
    const bool null_input = input_type != nullptr && is_null_type(input_type);
    switch (aggregate.function) {
      case AggregateFunction::kCountStar:
      case AggregateFunction::kCount: accumulator = std::make_unique<CountAccumulator>(); break;
      case AggregateFunction::kAvg: accumulator = std::make_unique<AvgAccumulator>(ctx.pool); break;
      case AggregateFunction::kCollect:
        accumulator = std::make_unique<CollectAccumulator>(input_type, ctx.pool, &state.held_values,
                                                           ctx.limits.max_held_rows);
        break;
      case AggregateFunction::kMin:
      case AggregateFunction::kMax: {
        const bool max = aggregate.function == AggregateFunction::kMax;
        // input_type is set here, since only count(*) lacks an input.
        if (input_type->id() == arrow::Type::STRING) {
          accumulator = std::make_unique<StringMinMaxAccumulator>(max);
        } else if (null_input) {
          accumulator = std::make_unique<NullAccumulator>();
        } else {
          // Booleans fold as Int64 0/1 and are cast back to boolean in finish.
          const TypePtr fold_input = input_type->id() == arrow::Type::BOOL ? arrow::int64() : input_type;
          accumulator = make_fold(max ? Fold::kMax : Fold::kMin, fold_input, out_type, ctx.pool);
        }
        break;
      }
      case AggregateFunction::kSum:
        // A NULL-typed column only ever sends empty slices, so each group sums to 0.
        accumulator = make_fold(Fold::kSum, null_input ? arrow::int64() : input_type, out_type, ctx.pool);
        break;
    }
    // Distinct pairs are keyed by (uint32 group id, input value).
    if (aggregate.distinct && aggregate.function != AggregateFunction::kCountStar && !null_input) {
      VLM_ASSIGN(auto pairs, RowGrouping::make("HashAggregate", {arrow::uint32(), input_type}, ctx.pool));
      accumulator = std::make_unique<DistinctAccumulator>(std::move(accumulator), std::move(pairs), ctx.pool,
                                                          ctx.limits.max_held_rows);
    }
    state.accumulators.push_back(std::move(accumulator));
  }
  // The input is opened only after every accumulator exists, so a setup error leaves the input
  // unopened.
  VLM_TRY(input_->open(ctx));

  arrow::compute::ExecContext arrow_ctx(ctx.pool);
  while (true) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) break;
    const std::int64_t rows = batch->num_rows();
    // Empty batches are skipped; they add no groups.
    if (rows == 0) continue;
    arrow::ArrayVector keys;
    for (int index : keys_) keys.push_back(batch->column(index));
    VLM_ASSIGN(const std::uint32_t* groups, state.grouping->consume(keys, rows));
    const std::uint32_t num_groups = state.grouping->num_groups();
    // The group bound is checked after each batch has been grouped. A batch that brings the count
    // past the limit stops the query with kQueryLimit.
    if (num_groups > ctx.limits.max_held_rows) {
      return make_error(code::kQueryLimit, "HashAggregate: holds more than " + std::to_string(ctx.limits.max_held_rows) +
                                               " groups (max_held_rows)");
    }
    VLM_TRY(check_memory("HashAggregate", ctx));
    // Memory and cancellation are checked once per batch. A cancelled query therefore stops at the
    // next batch, not at the end of the input.
    VLM_TRY(check_interrupt(ctx));
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
      Accumulator& accumulator = *state.accumulators[a];
      if (inputs_[a] < 0) {
        // count(*): one per row, nulls included; the values only give the length.
        VLM_TRY(accumulator.consume(arrow::NullArray(rows), groups, num_groups));
        continue;
      }
      const ArrayPtr& values = batch->column(inputs_[a]);
      // An all-null column passes an empty slice. The accumulators still resize to the new groups,
      // which then get 0 or null.
      if (values->null_count() == values->length()) {
        VLM_TRY(accumulator.consume(*values->Slice(0, 0), groups, num_groups));
        continue;
      }
      if (values->null_count() == 0) {
        VLM_TRY(accumulator.consume(*values, groups, num_groups));
        continue;
      }
      // Nulls are skipped: the valid values with their groups.
      std::vector<std::uint32_t> valid_groups;
      arrow::Int64Builder valid(ctx.pool);
      if (auto status = valid.Reserve(rows); !status.ok()) return arrow_failure("HashAggregate", status);
      for (std::int64_t i = 0; i < rows; ++i) {
        if (values->IsNull(i)) continue;
        valid.UnsafeAppend(i);
        valid_groups.push_back(groups[i]);
      }
      ArrayPtr indices;
      if (auto status = valid.Finish(&indices); !status.ok()) return arrow_failure("HashAggregate", status);
      auto taken = arrow::compute::Take(*values, *indices, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
      if (!taken.ok()) return arrow_failure("HashAggregate", taken.status());
      VLM_TRY(accumulator.consume(**taken, valid_groups.data(), num_groups));
    }
  }

  // Without keys there is always the one group, also for an empty input.
  const std::uint32_t num_groups = keys_.empty() ? 1 : state.grouping->num_groups();
  // The unique keys in order of first appearance become the leading columns.
  VLM_ASSIGN(arrow::ArrayVector columns, state.grouping->uniques());
  for (auto& accumulator : state.accumulators) {
    VLM_ASSIGN(ArrayPtr column, accumulator->finish(num_groups));
    columns.push_back(std::move(column));
  }
  // With no keys and no aggregates there are no columns to take a length from, so the batch is
  // built with one row explicitly.
  if (keys_.empty() && aggregates_.empty()) {
    state.result = arrow::RecordBatch::Make(schema_, 1, arrow::ArrayVector{});
  } else {
    state.result = arrow::RecordBatch::Make(schema_, num_groups, std::move(columns));
  }
  return Status::ok();
}

// Hands out the result in slices of at most kBatchRows and returns a null batch once all rows are
// out. A result of 2.5 × kBatchRows comes out as kBatchRows, kBatchRows, then the remaining half,
// then null. A result that fits in one batch is returned whole, without slicing.
Result<BatchPtr> HashAggregateOperator::next_batch() {
  if (state_ == nullptr || state_->result == nullptr) {
    return make_error(code::kQueryRuntime, "HashAggregate: next_batch before open");
  }
  State& state = *state_;
  const std::int64_t total = state.result->num_rows();
  if (state.position >= total) return BatchPtr();
  const std::int64_t rows = std::min(kBatchRows, total - state.position);
  BatchPtr out = rows == total ? state.result : state.result->Slice(state.position, rows);
  state.position += rows;
  return out;
}

// Describes the plan without opening, e.g. "HashAggregate by g: count(*) AS n, collect(DISTINCT s)
// AS ss".
std::string HashAggregateOperator::explain() const {
  std::string out = "HashAggregate";
  if (!keys_.empty()) {
    out += " by ";
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      out += (k > 0 ? ", " : "") + input_->output_schema()->field(keys_[k])->name();
    }
  }
  out += ":";
  for (std::size_t a = 0; a < aggregates_.size(); ++a) {
    const Aggregate& aggregate = aggregates_[a];
    out += a > 0 ? ", " : " ";
    out += std::string(function_name(aggregate.function)) + "(" + (aggregate.distinct ? "DISTINCT " : "") +
           (aggregate.function == AggregateFunction::kCountStar ? "*" : aggregate.input) + ") AS " + aggregate.output;
  }
  return out;
}

}  // namespace velmora::exec
