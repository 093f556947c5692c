// Operator state rules and in-memory cases that the module's execute_plan cannot reach.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/exec.h"
#include "velmoradb/core/storage.h"
#include "test_support.h"

namespace velmora {
namespace {

using ExecTest = testing::TempDirTest;

// Each nullopt becomes a null slot. A failed append is reported through EXPECT_TRUE but the loop
// goes on, while a failed Finish aborts through ValueOrDie.
std::shared_ptr<arrow::Array> u64_array(const std::vector<std::optional<std::uint64_t>>& values) {
  arrow::UInt64Builder builder;
  for (const auto& value : values) {
    EXPECT_TRUE((value.has_value() ? builder.Append(*value) : builder.AppendNull()).ok());
  }
  return builder.Finish().ValueOrDie();
}

// One nullable UInt64 column named "k", with its row count taken from the array. An empty list
// gives a zero-row batch whose schema other tests reuse.
BatchPtr key_batch(const std::vector<std::optional<std::uint64_t>>& keys) {
  auto array = u64_array(keys);
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("k", arrow::uint64())}), array->length(), {array});
}

// Reads column 0 as UInt64 with an unchecked cast, so it only fits batches shaped like key_batch.
// Null slots come back as nullopt so results compare directly with Keys literals.
std::vector<std::optional<std::uint64_t>> keys_of(const BatchPtr& batch) {
  const auto& column = static_cast<const arrow::UInt64Array&>(*batch->column(0));
  std::vector<std::optional<std::uint64_t>> keys;
  for (std::int64_t i = 0; i < column.length(); ++i) {
    keys.push_back(column.IsNull(i) ? std::nullopt : std::optional<std::uint64_t>(column.Value(i)));
  }
  return keys;
}

// Wraps the batches as the child operator for the operators under test.
OperatorPtr source(std::vector<BatchPtr> batches) { return std::make_unique<BatchSourceOperator>(std::move(batches)); }

// Checks the whole error: code VLM-6001, the exact message and no hint. The same error is expected
// both before the first open and after a close.
void expect_not_opened(const Result<BatchPtr>& result) {
  ASSERT_FALSE(result.is_ok());
  EXPECT_STREQ(result.error().code, "VLM-6001");
  EXPECT_EQ(result.error().message, "operator must be opened before next_batch");
  EXPECT_FALSE(result.error().hint.has_value());
}

TEST_F(ExecTest, BatchSourceStateRules) {
  const BatchPtr first = key_batch({1});
  const BatchPtr second = key_batch({2, 3});
  BatchSourceOperator op({first, second});
  ExecCtx ctx;
  // Before any open, next_batch fails instead of yielding.
  expect_not_opened(op.next_batch());
  ASSERT_TRUE(op.open(ctx).is_ok());
  EXPECT_EQ(op.next_batch().value(), first);  // shared, not copied
  EXPECT_EQ(op.next_batch().value(), second);
  // A null BatchPtr marks the end of the stream.
  EXPECT_EQ(op.next_batch().value(), nullptr);
  EXPECT_EQ(op.next_batch().value(), nullptr);  // end of stream repeats
  ASSERT_TRUE(op.close().is_ok());
  // Close returns the operator to the unopened state.
  expect_not_opened(op.next_batch());
  // Reopening after close starts again at the first batch.
  ASSERT_TRUE(op.open(ctx).is_ok());
  EXPECT_EQ(op.next_batch().value(), first);
  ASSERT_TRUE(op.open(ctx).is_ok());  // a second open starts over
  EXPECT_EQ(op.next_batch().value(), first);
}

TEST_F(ExecTest, NodeScanStateRules) {
  Result<Bundle> bundle = create_bundle((dir_ / "db").string(), false);
  ASSERT_TRUE(bundle.is_ok());
  Result<NodeStore> store = open_node_store(bundle.value(), "urn:x:T", "T", true);
  ASSERT_TRUE(store.is_ok());

  NodeScanOperator empty(store.value());
  ExecCtx ctx;
  expect_not_opened(empty.next_batch());
  ASSERT_TRUE(empty.open(ctx).is_ok());
  // An empty store ends at once with nullptr rather than a zero-row batch.
  EXPECT_EQ(empty.next_batch().value(), nullptr);
  // Without a chunk the scan still reports the columns every stored row has.
  EXPECT_EQ(empty.output_schema()->ToString(), "nid: uint64 not null\n_created_lsn: uint64 not null\n_deleted_lsn: uint64");

  // Keys 4 and 5 are IPC-encoded and appended with 3 as the last argument; the snapshot 2 set
  // below no longer sees them.
  auto encoded = record_batches_to_ipc_stream({key_batch({4, 5})});
  ASSERT_TRUE(encoded.is_ok());
  ASSERT_TRUE(append_node_batch_ipc_stream(store.value(), std::string_view(*encoded.value()), 3).is_ok());
  // Opened after the append, this scan returns both rows in one batch and then ends.
  NodeScanOperator scan(store.value());
  ASSERT_TRUE(scan.open(ctx).is_ok());
  const BatchPtr loaded = scan.next_batch().value();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->num_rows(), 2);
  EXPECT_EQ(scan.next_batch().value(), nullptr);
  ASSERT_TRUE(scan.close().is_ok());
  expect_not_opened(scan.next_batch());
  EXPECT_EQ(loaded->column(1)->length(), 2);  // the batch outlives the close

  ctx.snapshot_lsn = 2;  // a reopen reads the store again, at the new snapshot
  ASSERT_TRUE(scan.open(ctx).is_ok());
  // At snapshot 2 the two rows are hidden, yet the scan still yields one zero-row batch before the
  // end marker, unlike the empty store above.
  EXPECT_EQ(scan.next_batch().value()->num_rows(), 0);
  EXPECT_EQ(scan.next_batch().value(), nullptr);
}

// Calling next_batch on any unopened inner operator yields the leaf source's VLM-6001 error
// unchanged, even when the source holds no batches.
TEST_F(ExecTest, InnerOperatorsReportTheLeafsStateError) {
  ProjectOperator project(source({key_batch({1})}), {"k"});
  expect_not_opened(project.next_batch());
  FilterOperator filter(source({key_batch({1})}), "k", 1);
  expect_not_opened(filter.next_batch());
  TopKOperator top_k(source({key_batch({1})}), "k", std::nullopt, 0);
  expect_not_opened(top_k.next_batch());
  HashAggregateOperator aggregate(source({}));
  expect_not_opened(aggregate.next_batch());
}

TEST_F(ExecTest, HashAggregateCountsOnceUntilReopened) {
  // The aggregate drains its whole child on the first pull: 2 + 0 + 1 rows give a single count of
  // 3, and the empty middle batch adds nothing.
  HashAggregateOperator aggregate(source({key_batch({1, 2}), key_batch({}), key_batch({3})}));
  ExecCtx ctx;
  ASSERT_TRUE(aggregate.open(ctx).is_ok());
  const BatchPtr counted = aggregate.next_batch().value();
  ASSERT_NE(counted, nullptr);
  // The count column is declared not null, unlike the nullable key columns.
  EXPECT_EQ(counted->schema()->ToString(), "count: uint64 not null");
  EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*counted->column(0)).Value(0), 3u);
  EXPECT_EQ(aggregate.next_batch().value(), nullptr);
  EXPECT_EQ(aggregate.next_batch().value(), nullptr);
  // A reopen recounts from the start, giving 3 again rather than 6, so open resets the tally.
  ASSERT_TRUE(aggregate.open(ctx).is_ok());
  EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*aggregate.next_batch().value()->column(0)).Value(0), 3u);
}

TEST_F(ExecTest, TopKSortsEachBatchOnItsOwn) {
  // With limit 3 and offset 0, the first batch 5, null, 3, 5 sorts to 3, 5, 5 with the null cut
  // off, and the second batch 2, 1 gives 1, 2. A global top three would have been 1, 2, 3.
  TopKOperator top_k(source({key_batch({5, std::nullopt, 3, 5}), key_batch({2, 1})}), "k", 3, 0);
  ExecCtx ctx;
  Result<std::vector<BatchPtr>> batches = execute_to_batches(top_k, ctx);
  ASSERT_TRUE(batches.is_ok());
  ASSERT_EQ(batches.value().size(), 2u);
  using Keys = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(keys_of(batches.value()[0]), (Keys{3, 5, 5}));
  EXPECT_EQ(keys_of(batches.value()[1]), (Keys{1, 2}));
}

TEST_F(ExecTest, TopKIndicesOfASlicedColumn) {
  // The slice starts inside the data and validity buffers.
  const auto whole = u64_array({9, 9, 9, 4, std::nullopt, 2, 4, 0xFFFFFFFFFFFFFFFFull, 1});
  // The slice holds 4, null, 2, 4, max, 1, and the returned indices count from the slice start,
  // not from the whole array.
  const auto sliced = std::static_pointer_cast<arrow::UInt64Array>(whole->Slice(3));
  using Rows = std::vector<std::uint64_t>;
  // With no limit all six rows come back; the two 4s at rows 0 and 3 keep their row order.
  EXPECT_EQ(top_k_row_indices(*sliced, std::nullopt, 0), (Rows{5, 2, 0, 3, 1, 4}));
  // Limit 2 at offset 1 takes the second and third entries of the full order 5, 2, 0, 3, 1, 4.
  EXPECT_EQ(top_k_row_indices(*sliced, 2, 1), (Rows{2, 0}));
  // The largest limit at offset 4 takes just the last two rows, so offset plus limit does not wrap
  // around.
  EXPECT_EQ(top_k_row_indices(*sliced, 0xFFFFFFFFFFFFFFFFull, 4), (Rows{1, 4}));
  // An offset past the end, or a zero limit below, gives no rows.
  EXPECT_EQ(top_k_row_indices(*sliced, 1, 0xFFFFFFFFFFFFFFFFull), Rows{});
  EXPECT_EQ(top_k_row_indices(*sliced, 0, 0), Rows{});
}

TEST_F(ExecTest, FilterOfASlicedColumnHonoursItsValidityOffset) {
  const auto whole = u64_array({7, std::nullopt, 7, 7, std::nullopt, 7, 8, 7, 7, 7, 7});
  // Only the schema of this empty batch is reused.
  auto batch = key_batch({});
  // Slicing at 2 leaves 7, 7, null, 7, 8, 7, 7, 7, 7. The null at whole index 1 falls outside the
  // slice and the one at index 4 lands at row 2, so only validity bits from offset 2 onward may
  // count.
  batch = arrow::RecordBatch::Make(batch->schema(), 9, {whole->Slice(2)});
  FilterOperator filter(source({batch}), "k", 7);
  ExecCtx ctx;
  Result<std::vector<BatchPtr>> result = execute_to_batches(filter, ctx);
  ASSERT_TRUE(result.is_ok());
  // Seven 7s survive; the null and the 8 are dropped, and the output carries no nulls.
  EXPECT_EQ(result.value()[0]->num_rows(), 7);
  EXPECT_EQ(result.value()[0]->column(0)->null_count(), 0);
}

TEST_F(ExecTest, ProjectSharesColumnsAndKeepsMetadata) {
  auto metadata = arrow::key_value_metadata({"origin"}, {"test"});
  auto a = u64_array({1, 2});
  auto b = u64_array({3, 4});
  auto schema = arrow::schema({arrow::field("a", arrow::uint64()), arrow::field("b", arrow::uint64())}, metadata);
  // Output columns may repeat and come in a different order from the input.
  ProjectOperator project(source({arrow::RecordBatch::Make(schema, 2, {a, b})}), {"b", "a", "b"});
  ExecCtx ctx;
  Result<std::vector<BatchPtr>> result = execute_to_batches(project, ctx);
  ASSERT_TRUE(result.is_ok());
  const BatchPtr& projected = result.value()[0];
  // Equal values-buffer pointers show the projected columns reuse the input arrays rather than
  // copying them.
  EXPECT_EQ(projected->column(0)->data()->buffers[1], b->data()->buffers[1]);
  EXPECT_EQ(projected->column(1)->data()->buffers[1], a->data()->buffers[1]);
  ASSERT_NE(projected->schema()->metadata(), nullptr);
  EXPECT_TRUE(projected->schema()->metadata()->Equals(*metadata));

  // An empty projection keeps the row count, 2, with no columns.
  ProjectOperator none(source({arrow::RecordBatch::Make(schema, 2, {a, b})}), {});
  result = execute_to_batches(none, ctx);
  ASSERT_TRUE(result.is_ok());
  EXPECT_EQ(result.value()[0]->num_columns(), 0);
  EXPECT_EQ(result.value()[0]->num_rows(), 2);
}

// Records what the driver calls, failing where told to.
class ScriptedOperator final : public PhysicalOperator {
 public:
  // Picks which call returns an error; kSecondBatch fails only the second next_batch.
  enum class FailAt { kNothing, kOpen, kSecondBatch, kClose };
  ScriptedOperator(FailAt fail_at, std::vector<std::string>* calls) : fail_at_(fail_at), calls_(calls) {}
  Status open(ExecCtx&) override {
    calls_->push_back("open");
    if (fail_at_ == FailAt::kOpen) return make_error(code::kArrow, "open failed");
    return Status::ok();
  }
  Result<BatchPtr> next_batch() override {
    calls_->push_back("next");
    // pulled_ counts every call, so the batches carry keys 1 and 2 and every call from the third
    // returns the end marker. Under kSecondBatch the second call fails instead of yielding key 2.
    if (++pulled_ == 2 && fail_at_ == FailAt::kSecondBatch) return make_error(code::kArrow, "next failed");
    if (pulled_ > 2) return BatchPtr();
    return key_batch({pulled_});
  }
  Status close() override {
    calls_->push_back("close");
    if (fail_at_ == FailAt::kClose) return make_error(code::kIo, "close failed");
    return Status::ok();
  }
  // A throwaway one-row batch supplies the single-column "k" schema.
  std::shared_ptr<arrow::Schema> output_schema() const override { return key_batch({0})->schema(); }

 private:
  FailAt fail_at_;
  std::vector<std::string>* calls_;
  // Number of next_batch calls so far; open does not reset it.
  std::uint64_t pulled_ = 0;
};

TEST_F(ExecTest, DriverClosesOnlyAfterAnErrorFreeDrain) {
  using Calls = std::vector<std::string>;
  struct Case {
    ScriptedOperator::FailAt fail_at;
    Calls calls;
    const char* error;
  };
  // An error-free run pulls three times, two batches and then the end marker, and then closes. A
  // failing open stops before any pull, a failing pull leaves the operator unclosed, and a failing
  // close still fails the whole run.
  const std::vector<Case> cases = {
      {ScriptedOperator::FailAt::kNothing, {"open", "next", "next", "next", "close"}, nullptr},
      {ScriptedOperator::FailAt::kOpen, {"open"}, "open failed"},
      {ScriptedOperator::FailAt::kSecondBatch, {"open", "next", "next"}, "next failed"},
      {ScriptedOperator::FailAt::kClose, {"open", "next", "next", "next", "close"}, "close failed"},
  };
  for (const Case& c : cases) {
    Calls calls;
    ScriptedOperator op(c.fail_at, &calls);
    ExecCtx ctx;
    Result<std::vector<BatchPtr>> result = execute_to_batches(op, ctx);
    EXPECT_EQ(calls, c.calls);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.is_ok());
      // The end marker is not collected, so two batches result.
      EXPECT_EQ(result.value().size(), 2u);
    } else {
      ASSERT_FALSE(result.is_ok());
      EXPECT_EQ(result.error().message, c.error);  // passed on unchanged
    }
  }
}

TEST_F(ExecTest, ResultStreamMatchesTheStoreEncoder) {
  arrow::StringBuilder builder;
  ASSERT_TRUE(builder.Append("a").ok());
  ASSERT_TRUE(builder.AppendNull().ok());
  ASSERT_TRUE(builder.AppendValues({"ccc", "dd", ""}).ok());
  auto strings = builder.Finish().ValueOrDie();
  auto keys = u64_array({1, std::nullopt, 3, 4, 5});
  auto schema = arrow::schema({arrow::field("k", arrow::uint64()), arrow::field("s", arrow::utf8())});
  auto whole = arrow::RecordBatch::Make(schema, 5, {keys, strings});
  // Cases cover one whole batch, slices with nonzero offsets plus a zero-row slice, and a batch
  // with no columns but 7 rows.
  const std::vector<std::vector<BatchPtr>> cases = {
      {whole},
      {whole->Slice(1, 3), whole->Slice(4), whole->Slice(0, 0)},
      {arrow::RecordBatch::Make(arrow::schema({}), 7, arrow::ArrayVector{})},
  };
  for (const auto& batches : cases) {
    Result<std::shared_ptr<arrow::Buffer>> expected = record_batches_to_ipc_stream(batches);
    ASSERT_TRUE(expected.is_ok());
    // The measured size must equal the encoder's byte count, and writing into a buffer of exactly
    // that size must reproduce the stream byte for byte.
    Result<std::uint64_t> size = measure_ipc_stream(batches);
    ASSERT_TRUE(size.is_ok());
    ASSERT_EQ(size.value(), static_cast<std::uint64_t>(expected.value()->size()));
    std::vector<std::uint8_t> written(size.value());
    ASSERT_TRUE(write_ipc_stream_into(batches, written.data(), written.size()).is_ok());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(written.data()), written.size()),
              std::string_view(*expected.value()));
    // Too little room is an error, never a write past the end.
    const Status short_room = write_ipc_stream_into(batches, written.data(), written.size() - 1);
    ASSERT_FALSE(short_room.is_ok());
    EXPECT_STREQ(short_room.error().code, "VLM-7001");
  }
  // An empty batch list is refused at measuring rather than sized.
  Result<std::uint64_t> none = measure_ipc_stream({});
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.error().message, "cannot write an empty Arrow IPC stream");
}

}  // namespace
}  // namespace velmora
