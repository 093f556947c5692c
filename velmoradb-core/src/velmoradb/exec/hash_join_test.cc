/*
 * Tests the hash join through small in-memory sources, running each join to a table or collecting
 * its batches. The cases cover every join kind on one and on two keys, null keys, joins without
 * keys, a probe of zero columns, and output order and batch size on random and skewed inputs. They
 * also cover cancellation during open and during probing, the row and memory bounds, key checks in
 * make, and the schema and explain text before open. Each case makes fresh sources, since make
 * takes ownership of its children.
 */
#include "velmoradb/exec/hash_join.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "velmoradb/exec/batch_test_support.h"
#include "velmoradb/exec/single_row.h"

namespace velmora::exec {
namespace {

using testing::ColumnValues;
using HashJoinTest = testing::ExecTest;

// Short names for the two column types used throughout.
const auto u64 = arrow::uint64();
const auto str = arrow::utf8();

// Probe rows a..f over two batches; keys with repeats and a null.
OperatorPtr probe_side() {
  // The empty middle batch must not end the probe stream; rows d, e and f still come out.
  return testing::source_of({{"a", u64}, {"a.name", str}},
                            {{"[1, 2, null]", R"(["a", "b", "c"])"}, {"[]", "[]"}, {"[3, 1, 9]", R"(["d", "e", "f"])"}});
}

// Build rows: key 1 twice (x then y), key 3 once, a null key, key 7 unmatched; two batches.
OperatorPtr build_side() {
  // r repeats b except on the null-key row, and r.w tells the rows apart in the output.
  return testing::source_of({{"b", u64}, {"r", u64}, {"r.w", arrow::int64()}},
                            {{"[1, 3]", "[1, 3]", "[10, 30]"}, {"[null, 1, 7]", "[100, 1, 7]", "[0, 11, 70]"}});
}

// explain is captured from the operator as made, before it runs; the table holds every output
// batch.
Result<std::shared_ptr<arrow::Table>> run_join(OperatorPtr probe, OperatorPtr build, std::vector<std::string> probe_keys,
                                               std::vector<std::string> build_keys, JoinKind kind, ExecContext& ctx,
                                               std::string* explain = nullptr) {
  VLM_ASSIGN(OperatorPtr op, HashJoinOperator::make(std::move(probe), std::move(build), std::move(probe_keys),
                                                    std::move(build_keys), kind));
  if (explain != nullptr) *explain = op->explain();
  return testing::run_to_table(*op, ctx);
}

TEST_F(HashJoinTest, EachKindOnOneKey) {
  // Key 1 is on build rows 0 and 3 (r.w 10, 11) and key 3 on rows 1 and 5 (r.w 30, 30). Probe rows
  // a, d and e get two rows each, and b, c (null) and f get none: inner gives 6 rows, left adds b,
  // c and f with null build columns for 9, semi keeps a, d and e, and anti keeps b, c and f.
  const struct {
    JoinKind kind;
    std::vector<ColumnValues> expected;
    std::string explain;
  } cases[] = {
      {JoinKind::kInner,
       {{"a", u64, "[1, 1, 3, 3, 1, 1]"},
        {"a.name", str, R"(["a", "a", "d", "d", "e", "e"])"},
        {"r", u64, "[1, 1, 3, 3, 1, 1]"},
        {"r.w", arrow::int64(), "[10, 11, 30, 30, 10, 11]"}},
       "HashJoin inner (a = b)"},
      {JoinKind::kLeft,
       {{"a", u64, "[1, 1, 2, null, 3, 3, 1, 1, 9]"},
        {"a.name", str, R"(["a", "a", "b", "c", "d", "d", "e", "e", "f"])"},
        {"r", u64, "[1, 1, null, null, 3, 3, 1, 1, null]"},
        {"r.w", arrow::int64(), "[10, 11, null, null, 30, 30, 10, 11, null]"}},
       "HashJoin left (a = b)"},
      {JoinKind::kSemi, {{"a", u64, "[1, 3, 1]"}, {"a.name", str, R"(["a", "d", "e"])"}}, "HashJoin semi (a = b)"},
      {JoinKind::kAnti, {{"a", u64, "[2, null, 9]"}, {"a.name", str, R"(["b", "c", "f"])"}}, "HashJoin anti (a = b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.explain);
    std::string explain;
    // Joined on b = a, and on the build's own id column r = a (both keys equal here but for
    // the duplicate row 3): the join keys come out of the build side's columns.
    auto build = testing::source_of({{"b", u64}, {"r", u64}, {"r.w", arrow::int64()}},
                                    {{"[1, 3]", "[1, 3]", "[10, 30]"}, {"[null, 1, 7, 3]", "[100, 1, 7, 3]", "[0, 11, 70, 30]"}});
    // Only b is a key, so r and r.w come out as payload and b does not.
    auto table = run_join(probe_side(), std::move(build), {"a"}, {"b"}, c.kind, ctx_, &explain);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    EXPECT_EQ(explain, c.explain);
    testing::expect_tables_equal(table.value(), testing::expected_table(c.expected));
  }
}

TEST_F(HashJoinTest, TwoKeysMatchOnlyWhenBothAreEqual) {
  auto probe = testing::source_of({{"x", u64}, {"y", u64}}, {{"[1, 1, 2, 2, null]", "[1, 2, 1, null, 1]"}});
  auto build = testing::source_of({{"p", u64}, {"q", u64}, {"v", str}},
                                  {{"[1, 2, 1, 2]", "[2, 1, 2, 2]", R"(["p", "q", "r", "s"])"}});
  // Probe (1, 1) matches no build tuple, (1, 2) matches p and r in build order, and (2, 1) matches
  // q, while (2, null) and (null, 1) never match because of their nulls. Left keeps the three
  // unmatched rows with null v, which gives 6 rows, and build (2, 2) matches nothing.
  auto table = run_join(std::move(probe), std::move(build), {"x", "y"}, {"p", "q"}, JoinKind::kLeft, ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({{"x", u64, "[1, 1, 1, 2, 2, null]"},
                                                                       {"y", u64, "[1, 2, 2, 1, null, 1]"},
                                                                       {"v", str, R"([null, "p", "r", "q", null, null])"}}));
}

// As many output rows as probe rows, but not one each: the probe columns must still be gathered.
TEST_F(HashJoinTest, OutputAsLongAsTheProbeBatchIsNotThatBatch) {
  auto probe = testing::source_of({{"a", u64}}, {{"[1, 2]"}});
  auto build = testing::source_of({{"b", u64}, {"v", str}}, {{"[1, 1]", R"(["x", "y"])"}});
  // Row 1 matches twice and row 2 not at all, so whole_probe must be false, and a comes out as [1,
  // 1], not [1, 2].
  auto table = run_join(std::move(probe), std::move(build), {"a"}, {"b"}, JoinKind::kInner, ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(),
                               testing::expected_table({{"a", u64, "[1, 1]"}, {"v", str, R"(["x", "y"])"}}));
}

// Keyless inner repeats each probe row once per build row, in build order across the two build
// batches. Left over an empty build gives each probe row once with a null v, and semi and anti
// pass all probe rows or none depending on whether the build side has a row. The null key of row c
// plays no part without keys.
TEST_F(HashJoinTest, WithoutKeys) {
  auto two_rows = [] { return testing::source_of({{"v", str}}, {{R"(["x"])"}, {R"(["y"])"}}); };
  auto no_rows = [] { return testing::source_of({{"v", str}}, {{"[]"}}); };
  // A factory per case, because each run_join call consumes its build source.
  const struct {
    std::function<OperatorPtr()> build;
    JoinKind kind;
    std::vector<ColumnValues> expected;
  } cases[] = {
      {two_rows, JoinKind::kInner,
       {{"a", u64, "[1, 1, 2, 2, null, null, 3, 3, 1, 1, 9, 9]"},
        {"a.name", str, R"(["a", "a", "b", "b", "c", "c", "d", "d", "e", "e", "f", "f"])"},
        {"v", str, R"(["x", "y", "x", "y", "x", "y", "x", "y", "x", "y", "x", "y"])"}}},
      {no_rows, JoinKind::kInner, {{"a", u64, "[]"}, {"a.name", str, "[]"}, {"v", str, "[]"}}},
      {no_rows, JoinKind::kLeft,
       {{"a", u64, "[1, 2, null, 3, 1, 9]"},
        {"a.name", str, R"(["a", "b", "c", "d", "e", "f"])"},
        {"v", str, "[null, null, null, null, null, null]"}}},
      {two_rows, JoinKind::kSemi, {{"a", u64, "[1, 2, null, 3, 1, 9]"}, {"a.name", str, R"(["a", "b", "c", "d", "e", "f"])"}}},
      {no_rows, JoinKind::kSemi, {{"a", u64, "[]"}, {"a.name", str, "[]"}}},
      {two_rows, JoinKind::kAnti, {{"a", u64, "[]"}, {"a.name", str, "[]"}}},
      {no_rows, JoinKind::kAnti, {{"a", u64, "[1, 2, null, 3, 1, 9]"}, {"a.name", str, R"(["a", "b", "c", "d", "e", "f"])"}}},
  };
  for (const auto& c : cases) {
    auto table = run_join(probe_side(), c.build(), {}, {}, c.kind, ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    testing::expect_tables_equal(table.value(), testing::expected_table(c.expected));
  }
}

// A lone row of no columns (the seed of a plan without MATCH) crossed with a table.
TEST_F(HashJoinTest, ProbeOfNoColumns) {
  // The build's null-key row still comes out, since no null flags are kept without keys: all 5
  // build rows pair with the single probe row, and all 3 build columns are payload.
  auto table = run_join(std::make_unique<SingleRowOperator>(), build_side(), {}, {}, JoinKind::kInner, ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  EXPECT_EQ(table.value()->num_rows(), 5);
  EXPECT_EQ(table.value()->num_columns(), 3);
}

TEST_F(HashJoinTest, MatchesANestedLoopOnManyRows) {
  // A fixed seed makes the run, and any failure, repeat exactly.
  std::mt19937_64 random(7);
  // One probe batch of one and a half batch sizes, so the output has to be split across batches.
  const std::int64_t probe_rows = 3 * kBatchRows / 2;
  arrow::UInt64Builder probe_keys, build_keys, build_ids;
  for (std::int64_t i = 0; i < probe_rows; ++i) ASSERT_TRUE(probe_keys.Append(random() % 5000).ok());
  // matches[k] counts the build rows with key k, which gives the nested-loop row count without a
  // nested loop.
  std::vector<std::int64_t> matches(5000, 0);
  for (std::uint64_t i = 0; i < 4000; ++i) {
    const std::uint64_t key = random() % 5000;
    ++matches[key];
    ASSERT_TRUE(build_keys.Append(key).ok());
    ASSERT_TRUE(build_ids.Append(i).ok());
  }
  auto probe_array = probe_keys.Finish().ValueOrDie();
  auto probe = testing::source(arrow::schema({arrow::field("k", u64)}),
                               {arrow::RecordBatch::Make(arrow::schema({arrow::field("k", u64)}), probe_rows, {probe_array})});
  auto build_schema = arrow::schema({arrow::field("k2", u64), arrow::field("id", u64)});
  auto build = testing::source(build_schema, {arrow::RecordBatch::Make(build_schema, 4000,
                                                                       {build_keys.Finish().ValueOrDie(),
                                                                        build_ids.Finish().ValueOrDie()})});
  auto op = HashJoinOperator::make(std::move(probe), std::move(build), {"k"}, {"k2"}, JoinKind::kInner);
  ASSERT_TRUE(op.is_ok());
  auto batches = collect(*op.value(), ctx_);
  ASSERT_TRUE(batches.is_ok());
  std::int64_t expected_rows = 0;
  const auto& probe_values = static_cast<const arrow::UInt64Array&>(*probe_array);
  for (std::int64_t i = 0; i < probe_rows; ++i) expected_rows += matches[probe_values.Value(i)];
  std::int64_t rows = 0;
  std::int64_t position = 0;  // the probe row the output is at, to check probe order
  for (const BatchPtr& batch : batches.value()) {
    EXPECT_LE(batch->num_rows(), kBatchRows + 64);
    rows += batch->num_rows();
    const auto& keys = static_cast<const arrow::UInt64Array&>(*batch->column(0));
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      while (position < probe_rows && probe_values.Value(position) != keys.Value(i)) ++position;
      ASSERT_LT(position, probe_rows) << "output out of probe order";
    }
  }
  EXPECT_EQ(rows, expected_rows);
  // More than one batch shows that the output was split.
  EXPECT_GT(batches.value().size(), 1u);
}

// A probe row with more matches than a batch holds (a cross product with a large build side, a
// key shared by many build rows) goes on over several batches, none larger than kBatchRows, so
// the row bound and the stop conditions above the join see its output as it grows.
TEST_F(HashJoinTest, MatchesOfOneProbeRowSpanBatches) {
  // Key 1 has more than two batches' worth of matches, so its output must go on over at least
  // three batches.
  const std::int64_t many = 2 * kBatchRows + 5;
  arrow::UInt64Builder keys, values;
  for (std::int64_t i = 0; i < many; ++i) {
    ASSERT_TRUE(keys.Append(1).ok());
    ASSERT_TRUE(values.Append(static_cast<std::uint64_t>(i)).ok());
  }
  // One last build row with key 2 and v = many, after all the key 1 rows.
  ASSERT_TRUE(keys.Append(2).ok());
  ASSERT_TRUE(values.Append(static_cast<std::uint64_t>(many)).ok());
  const auto build_schema = arrow::schema({arrow::field("k", u64), arrow::field("v", u64)});
  const BatchPtr build_batch =
      arrow::RecordBatch::Make(build_schema, many + 1, {keys.Finish().ValueOrDie(), values.Finish().ValueOrDie()});
  const struct {
    const char* name;
    std::vector<std::string> keys;
    JoinKind kind;
    std::int64_t rows;  // probe rows 1, 3, 2: key 1 has `many` matches, 3 none, 2 one
  } cases[] = {
      {"cross product", {}, JoinKind::kInner, 3 * (many + 1)},
      {"inner on a key", {"a"}, JoinKind::kInner, many + 1},
      {"left on a key", {"a"}, JoinKind::kLeft, many + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = testing::source_of({{"a", u64}}, {{"[1, 3, 2]"}});
    auto build = testing::source(build_schema, {build_batch});
    // The build keys mirror the probe keys: none for the cross product, otherwise k.
    std::vector<std::string> build_keys(c.keys.size(), "k");
    auto op = HashJoinOperator::make(std::move(probe), std::move(build), c.keys, build_keys, c.kind);
    ASSERT_TRUE(op.is_ok()) << op.error().message;
    auto batches = collect(*op.value(), ctx_);
    ASSERT_TRUE(batches.is_ok()) << batches.error().message;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> rows;
    for (const BatchPtr& batch : batches.value()) {
      EXPECT_LE(batch->num_rows(), kBatchRows);
      const auto& a = static_cast<const arrow::UInt64Array&>(*batch->column(0));
      // v is last in every case, because keyless output is (a, k, v) and keyed output is (a, v).
      const auto& v = static_cast<const arrow::UInt64Array&>(*batch->column(batch->num_columns() - 1));
      for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
        rows.emplace_back(a.Value(i), v.IsNull(i) ? std::nullopt : std::optional<std::uint64_t>(v.Value(i)));
      }
    }
    ASSERT_EQ(static_cast<std::int64_t>(rows.size()), c.rows);
    // Probe order, and each probe row's matches in build order, across the batch boundaries.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> expected;
    // The expected rows come from a nested loop over probe values 1, 3, 2 and build rows 0..many;
    // left adds one null row for 3, the only probe value without a match.
    for (const std::uint64_t a : {1, 3, 2}) {
      for (std::int64_t i = 0; i <= many; ++i) {
        const std::uint64_t key = i < many ? 1 : 2;
        if (c.keys.empty() || key == a) expected.emplace_back(a, static_cast<std::uint64_t>(i));
      }
      if (c.kind == JoinKind::kLeft && a == 3) expected.emplace_back(a, std::nullopt);
    }
    EXPECT_TRUE(rows == expected);
  }
}

// A cancellation stops the join while it reads its build side and while it goes through probe
// batches that match nothing, not after it has read them all.
TEST_F(HashJoinTest, StopsSoonAfterACancellation) {
  // Three build rows, and a probe batch whose keys 7, 8 and 9 match none of them.
  const BatchPtr build_batch = testing::make_batch({{"b", u64, "[1, 2, 3]"}, {"v", str, R"(["x", "y", "z"])"}});
  const BatchPtr unmatched = testing::make_batch({{"a", u64, "[7, 8, 9]"}});
  {
    CancelToken token;
    // The test expects exactly 2 build batches read before open reports kQueryStopped, which needs
    // open to look for cancellation on every build batch.
    auto build = std::make_unique<testing::CancellingSource>(testing::repeated(build_batch, 50), &token, 2);
    const testing::CancellingSource& read = *build;
    auto op = HashJoinOperator::make(testing::source_of({{"a", u64}}, {{"[1]"}}), std::move(build), {"a"}, {"b"},
                                     JoinKind::kInner);
    ASSERT_TRUE(op.is_ok());
    // The fixture's context carries the token into open.
    ctx_.cancel = &token;
    const Status opened = op.value()->open(ctx_);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_STREQ(opened.error().code, code::kQueryStopped);
    EXPECT_EQ(read.handed_out(), 2u);
  }
  // Inner and semi joins make nothing of these probe rows; left and anti pass each batch on.
  const struct {
    JoinKind kind;
    int batches_out;
  } cases[] = {{JoinKind::kInner, 0}, {JoinKind::kSemi, 0}, {JoinKind::kLeft, 3}, {JoinKind::kAnti, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Each case has its own token and context, so a cancellation in one case cannot reach the
    // next.
    CancelToken token;
    auto probe = std::make_unique<testing::CancellingSource>(testing::repeated(unmatched, 50), &token, 3);
    const testing::CancellingSource& read = *probe;
    auto op = HashJoinOperator::make(std::move(probe), testing::source(build_batch->schema(), {build_batch}), {"a"},
                                     {"b"}, c.kind);
    ASSERT_TRUE(op.is_ok());
    ExecContext ctx;
    ctx.cancel = &token;
    ASSERT_TRUE(op.value()->open(ctx).is_ok());
    // Left and anti return each unmatched batch, so three come out before the failing call; inner
    // and semi loop inside a single next_batch call, which only the per-round poll check can end.
    for (int i = 0; i < c.batches_out; ++i) {
      auto batch = op.value()->next_batch();
      ASSERT_TRUE(batch.is_ok() && batch.value() != nullptr);
    }
    auto next = op.value()->next_batch();
    ASSERT_FALSE(next.is_ok());
    EXPECT_EQ(next.error().message, "the query was cancelled");
    // Exactly three probe batches are read for every kind, so none is pulled after the
    // cancellation is seen.
    EXPECT_EQ(read.handed_out(), 3u);
  }
}

TEST_F(HashJoinTest, BuildSideIsBounded) {
  // build_side holds 5 rows, its null-key row included, so a bound of 4 fails once the second
  // batch brings the count to 5, and a bound of 5 passes.
  ctx_.limits.max_held_rows = 4;
  auto table = run_join(probe_side(), build_side(), {"a"}, {"b"}, JoinKind::kInner, ctx_);
  ASSERT_FALSE(table.is_ok());
  EXPECT_STREQ(table.error().code, code::kQueryLimit);
  EXPECT_EQ(table.error().message, "HashJoin: the build side holds more than 4 rows (max_held_rows)");
  ctx_.limits.max_held_rows = 5;
  EXPECT_TRUE(run_join(probe_side(), build_side(), {"a"}, {"b"}, JoinKind::kInner, ctx_).is_ok());
  // With a 1-byte bound, the error carries the join's own name in its message.
  ctx_.limits.max_memory_bytes = 1;
  ctx_.pool_baseline = 0;  // count the input batches too
  auto memory = run_join(probe_side(), build_side(), {"a"}, {"b"}, JoinKind::kInner, ctx_);
  ASSERT_FALSE(memory.is_ok());
  EXPECT_EQ(memory.error().message, "HashJoin: the query's memory passed 1 bytes (max_memory_bytes)");
}

TEST_F(HashJoinTest, RefusesKeysThatAreNotIds) {
  const struct {
    std::vector<std::string> probe_keys;
    std::vector<std::string> build_keys;
    std::string message;
  } cases[] = {
      {{"a.name"}, {"b"}, "HashJoin: the probe key \"a.name\" is string, not uint64"},
      {{"a"}, {"r.w"}, "HashJoin: the build key \"r.w\" is int64, not uint64"},
      {{"a"}, {"nope"}, "HashJoin: no build key column \"nope\""},
      {{"a"}, {}, "HashJoin: 1 probe keys but 0 build keys"},
  };
  // make checks the key counts first, then the probe keys, then the build keys, so each case hits
  // exactly one of its errors.
  for (const auto& c : cases) {
    auto op = HashJoinOperator::make(probe_side(), build_side(), c.probe_keys, c.build_keys, JoinKind::kInner);
    ASSERT_FALSE(op.is_ok());
    EXPECT_STREQ(op.error().code, code::kQueryType);
    EXPECT_EQ(op.error().message, c.message);
  }
}

TEST_F(HashJoinTest, SchemaBeforeOpen) {
  auto op = HashJoinOperator::make(probe_side(), build_side(), {"a"}, {"b"}, JoinKind::kLeft);
  ASSERT_TRUE(op.is_ok());
  // make has already fixed the schema: r and r.w follow the probe columns, and b is dropped as a
  // build key.
  EXPECT_EQ(op.value()->output_schema()->ToString(), "a: uint64\na.name: string\nr: uint64\nr.w: int64");
  // Children are listed probe first, then build, each with its own batch and row counts.
  EXPECT_EQ(explain_tree(*op.value()),
            "HashJoin left (a = b)\n  BatchSource (3 batches, 6 rows)\n  BatchSource (2 batches, 5 rows)\n");
}

}  // namespace
}  // namespace velmora::exec
