/*
 * Tests SortOperator against a small two-batch source and against generated batches. Null
 * placement and stability are read off the "seq" column that each output row carries. Top-k runs
 * are compared with a std::stable_sort reference, or with the operator's own full sort of the same
 * input. The held-row limit, the memory limit and the key-type checks are tested through the
 * errors they return.
 */
#include "velmoradb/exec/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using SortTest = testing::ExecTest;

// Two batches; "seq" records input order, so stability shows in the output.
OperatorPtr rows() {
  // Each batch has a null name and a null age, and both key columns repeat values across batches,
  // so every expected order below depends on stability and on where nulls go.
  return testing::source_of({{"name", arrow::utf8()}, {"age", arrow::int64()}, {"seq", arrow::int64()}},
                            {{R"(["b", null, "a", "b"])", "[1, 5, null, 1]", "[0, 1, 2, 3]"},
                             {R"(["a", null, "b", "a"])", "[7, null, 2, 7]", "[4, 5, 6, 7]"}});
}

// Runs one sort and renders its "seq" column as text. A result with no chunks (k = 0) is replaced
// by an empty int64 array so chunk(0) exists, and only the first chunk is compared.
std::string seq_after(std::vector<SortKey> keys, std::optional<std::uint64_t> top_k, ExecContext& ctx) {
  auto op = SortOperator::make(rows(), std::move(keys), top_k);
  EXPECT_TRUE(op.is_ok());
  auto table = testing::run_to_table(*op.value(), ctx);
  EXPECT_TRUE(table.is_ok()) << table.error().message;
  auto column = table.value()->GetColumnByName("seq");
  return arrow::ChunkedArray(column->chunks().empty() ? arrow::ArrayVector{testing::json_array(arrow::int64(), "[]")}
                                                      : column->chunks())
      .chunk(0)
      ->ToString();
}

// Renders the expected JSON the way Arrow prints an int64 array, so the two strings compare
// exactly.
std::string seqs(const std::string& json) { return testing::json_array(arrow::int64(), json)->ToString(); }

TEST_F(SortTest, StableWithNullsLastAscendingAndFirstDescending) {
  // Worked example: ascending by name gives the "a" rows 2, 4, 7 in input order, then the "b" rows
  // 0, 3, 6, then the null rows 1, 5; descending puts the nulls first. With name then age
  // descending, the "b" group becomes 6 (age 2), then 0, 3 (both age 1, kept in input order). k =
  // 100, which is above the row count, returns all eight rows; k = 0 returns none; no keys with k
  // = 2 keeps the first two rows in input order.
  const struct {
    std::vector<SortKey> keys;
    std::optional<std::uint64_t> top_k;
    std::string expected;
  } cases[] = {
      {{{"name"}}, std::nullopt, "[2, 4, 7, 0, 3, 6, 1, 5]"},
      {{{"name", true}}, std::nullopt, "[1, 5, 0, 3, 6, 2, 4, 7]"},
      {{{"age"}}, std::nullopt, "[0, 3, 6, 1, 4, 7, 2, 5]"},
      {{{"age", true}}, std::nullopt, "[2, 5, 4, 7, 1, 6, 0, 3]"},
      {{{"name"}, {"age", true}}, std::nullopt, "[2, 4, 7, 6, 0, 3, 5, 1]"},
      {{{"name", true}, {"age"}}, std::nullopt, "[1, 5, 0, 3, 6, 4, 7, 2]"},
      {{{"name"}, {"age", true}}, 3, "[2, 4, 7]"},
      {{{"age", true}}, 1, "[2]"},
      {{{"age"}}, 100, "[0, 3, 6, 1, 4, 7, 2, 5]"},
      {{{"age"}}, 0, "[]"},
      {{}, 2, "[0, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(seq_after(c.keys, c.top_k, ctx_), seqs(c.expected));
  }
}

// Many ties over several batches: the top k must be the stable sort's first k, also when the
// held rows are cut back more than once while reading.
TEST_F(SortTest, TopKIsTheStableSortsPrefix) {
  // The fixed seed makes the keys repeatable. Values below 1000 over this many rows give long runs
  // of equal keys, where only a stable top-k matches the reference.
  std::mt19937_64 random(11);
  const std::int64_t total = 5 * kBatchRows / 2;
  std::vector<std::int64_t> keys(static_cast<std::size_t>(total));
  for (auto& key : keys) key = static_cast<std::int64_t>(random() % 1000);
  std::vector<BatchPtr> batches;
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("seq", arrow::int64())});
  // Input batches are cut at 10000 rows, so the rows arrive over several batches.
  for (std::int64_t begin = 0; begin < total; begin += 10000) {
    const std::int64_t end = std::min(total, begin + 10000);
    arrow::Int64Builder k, seq;
    for (std::int64_t i = begin; i < end; ++i) {
      ASSERT_TRUE(k.Append(keys[static_cast<std::size_t>(i)]).ok());
      ASSERT_TRUE(seq.Append(i).ok());
    }
    batches.push_back(arrow::RecordBatch::Make(schema, end - begin, {k.Finish().ValueOrDie(), seq.Finish().ValueOrDie()}));
  }
  // Reference order: row indices stably sorted by key descending, so equal keys keep ascending
  // seq. The first k entries are what the operator must return.
  std::vector<std::int64_t> order(static_cast<std::size_t>(total));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return keys[static_cast<std::size_t>(a)] > keys[static_cast<std::size_t>(b)];
  });
  // One small k and one large k. The row count is asserted equal to k, so k must not exceed total.
  for (std::uint64_t k : {std::uint64_t{5}, std::uint64_t{40000}}) {
    SCOPED_TRACE(k);
    auto op = SortOperator::make(testing::source(schema, batches), {{"k", true}}, k);
    ASSERT_TRUE(op.is_ok());
    // With top_k set, explain() prints the TopK form with k and the key's direction.
    EXPECT_EQ(op.value()->explain(), "TopK " + std::to_string(k) + " by k DESC");
    auto table = testing::run_to_table(*op.value(), ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    ASSERT_EQ(table.value()->num_rows(), static_cast<std::int64_t>(k));
    // Only chunk 0 is read, and its rows are checked one by one against the reference prefix.
    const auto& seq = static_cast<const arrow::Int64Array&>(*table.value()->GetColumnByName("seq")->chunk(0));
    for (std::int64_t i = 0; i < seq.length(); ++i) ASSERT_EQ(seq.Value(i), order[static_cast<std::size_t>(i)]) << i;
  }
}

// The first batch may hold exactly k rows in no order: its k-th row is no cut-off until sorted.
TEST_F(SortTest, TopKFirstBatchOfExactlyKRows) {
  // Worked case: k = 3 ascending over [5, 9, 1] then [2, 3]. The unsorted first batch's third row
  // is 1, and a cut-off of 1 would drop 2 and 3. The sorted cut-off is 9, so 2 and 3 enter and the
  // result is [1, 2, 3]; descending keeps [9, 5, 3].
  const struct {
    bool descending;
    std::uint64_t k;
    std::string expected;
  } cases[] = {{false, 3, "[1, 2, 3]"}, {true, 3, "[9, 5, 3]"}, {false, 2, "[1, 2]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    OperatorPtr input = testing::source_of({{"v", arrow::int64()}}, {{"[5, 9, 1]"}, {"[2, 3]"}});
    // For k = 2 the first batch must again hold exactly k rows, so the input is replaced with [9,
    // 1] then [2, 3].
    if (c.k == 2) input = testing::source_of({{"v", arrow::int64()}}, {{"[9, 1]"}, {"[2, 3]"}});
    auto op = SortOperator::make(std::move(input), {{"v", c.descending}}, c.k);
    ASSERT_TRUE(op.is_ok());
    auto table = testing::run_to_table(*op.value(), ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    EXPECT_EQ(table.value()->GetColumnByName("v")->chunk(0)->ToString(), seqs(c.expected));
  }
}

// Top k against the full sort's first k rows, on keys with nulls, NaNs and many ties, so the
// rows kept while reading are filtered against a threshold of every kind.
TEST_F(SortTest, TopKMatchesTheFullSortWithNullsAndNaNs) {
  std::mt19937_64 random(5);
  auto schema = arrow::schema(
      {arrow::field("s", arrow::utf8()), arrow::field("d", arrow::float64()), arrow::field("seq", arrow::int64())});
  std::vector<BatchPtr> batches;
  std::int64_t seq = 0;
  // Four batches of 8000 rows. s is null about one time in ten and otherwise "a", "b" or "c". d is
  // null or NaN about one time in twelve each and otherwise 0 to 3, so each key has few distinct
  // values.
  for (int b = 0; b < 4; ++b) {
    arrow::StringBuilder s;
    arrow::DoubleBuilder d;
    arrow::Int64Builder n;
    for (int i = 0; i < 8000; ++i, ++seq) {
      const auto pick = random() % 10;
      ASSERT_TRUE((pick == 0 ? s.AppendNull() : s.Append(std::string(1, static_cast<char>('a' + random() % 3)))).ok());
      const auto kind = random() % 12;
      ASSERT_TRUE((kind == 0   ? d.AppendNull()
                   : kind == 1 ? d.Append(std::nan(""))
                               : d.Append(static_cast<double>(random() % 4)))
                      .ok());
      ASSERT_TRUE(n.Append(seq).ok());
    }
    batches.push_back(arrow::RecordBatch::Make(
        schema, 8000, {s.Finish().ValueOrDie(), d.Finish().ValueOrDie(), n.Finish().ValueOrDie()}));
  }
  // Two keys in mixed directions plus each key alone, so nulls and NaNs fall at both the front and
  // the back of the order.
  const std::vector<std::vector<SortKey>> orders = {
      {{"s"}, {"d", true}}, {{"s", true}, {"d"}}, {{"d"}}, {{"d", true}}, {{"s", true}}};
  for (const auto& keys : orders) {
    // The full sort without top_k is the reference, and its first k rows must equal the top-k
    // output.
    auto full = SortOperator::make(testing::source(schema, batches), keys, std::nullopt);
    ASSERT_TRUE(full.is_ok());
    auto full_table = testing::run_to_table(*full.value(), ctx_);
    ASSERT_TRUE(full_table.is_ok());
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{3000}}) {
      SCOPED_TRACE(keys[0].column + (keys[0].descending ? " desc, k " : " asc, k ") + std::to_string(k));
      auto top = SortOperator::make(testing::source(schema, batches), keys, k);
      ASSERT_TRUE(top.is_ok());
      auto top_table = testing::run_to_table(*top.value(), ctx_);
      ASSERT_TRUE(top_table.is_ok()) << top_table.error().message;
      // nans_equal lets NaN values compare equal. Whole tables are compared, so the seq column
      // must match too, which also checks stability.
      EXPECT_TRUE(top_table.value()->Equals(*full_table.value()->Slice(0, static_cast<std::int64_t>(k)),
                                            arrow::EqualOptions::Defaults().nans_equal(true)));
    }
  }
}

TEST_F(SortTest, EmptyInputKeepsItsSchema) {
  // A source with no batches must still produce a table with the input's single utf8 column and no
  // rows.
  auto op = SortOperator::make(testing::source_of({{"x", arrow::utf8()}}, {}), {{"x"}}, std::nullopt);
  ASSERT_TRUE(op.is_ok());
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok());
  testing::expect_tables_equal(table.value(), testing::expected_table({{"x", arrow::utf8(), "[]"}}));
}

TEST_F(SortTest, HeldRowsAreBounded) {
  // Eight input rows against a limit of 7: a full sort holds every row, so it fails with
  // kQueryLimit.
  ctx_.limits.max_held_rows = 7;
  auto op = SortOperator::make(rows(), {{"age"}}, std::nullopt);
  ASSERT_TRUE(op.is_ok());
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_FALSE(table.is_ok());
  EXPECT_STREQ(table.error().code, code::kQueryLimit);
  EXPECT_EQ(table.error().message, "Sort: holds more than 7 rows (max_held_rows)");

  // Limits are reset so that only the one-byte memory limit applies to the second run.
  ctx_.limits = ExecLimits{};
  ctx_.limits.max_memory_bytes = 1;
  ctx_.pool_baseline = 0;  // count the input batches too
  auto memory = SortOperator::make(rows(), {{"age"}}, std::nullopt);
  ASSERT_TRUE(memory.is_ok());
  auto over = testing::run_to_table(*memory.value(), ctx_);
  ASSERT_FALSE(over.is_ok());
  EXPECT_STREQ(over.error().code, code::kQueryLimit);
  EXPECT_EQ(over.error().message, "Sort: the query's memory passed 1 bytes (max_memory_bytes)");
}

TEST_F(SortTest, RefusesKeysWithoutOrder) {
  // A list column has no order, so make() refuses it with kQueryType before any row is read. An
  // unknown column is refused too, but its code is not checked.
  auto input = testing::source_of({{"l", arrow::list(arrow::int64())}}, {});
  auto op = SortOperator::make(std::move(input), {{"l"}}, std::nullopt);
  ASSERT_FALSE(op.is_ok());
  EXPECT_STREQ(op.error().code, code::kQueryType);
  EXPECT_FALSE(SortOperator::make(rows(), {{"missing"}}, std::nullopt).is_ok());
}

}  // namespace
}  // namespace velmora::exec
