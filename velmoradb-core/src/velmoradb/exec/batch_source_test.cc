/*
 * Checks that the source refuses next_batch before open, returns the same batch pointers it was
 * given, and keeps returning null at the end. It also checks that a second open restarts the
 * sequence and that open rejects a batch whose column type differs.
 */
#include "velmoradb/exec/batch_source.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using BatchSourceTest = testing::ExecTest;

TEST_F(BatchSourceTest, HandsOutItsBatchesSharedAndStartsOverOnOpen) {
  const BatchPtr first = testing::make_batch({{"k", arrow::uint64(), "[1]"}});
  const BatchPtr second = testing::make_batch({{"k", arrow::uint64(), "[2, 3]"}});
  BatchSourceOperator op(first->schema(), {first, second});
  // Calling next_batch before open is an error, not an empty stream.
  EXPECT_FALSE(op.next_batch().is_ok());  // not opened
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(op.open(ctx_).is_ok());
    EXPECT_EQ(op.next_batch().value(), first);
    EXPECT_EQ(op.next_batch().value(), second);
    EXPECT_EQ(op.next_batch().value(), nullptr);
    EXPECT_EQ(op.next_batch().value(), nullptr);
  }
  // The row count is 1 + 2 across the two batches.
  EXPECT_EQ(op.explain(), "BatchSource (2 batches, 3 rows)");
}

TEST_F(BatchSourceTest, RefusesABatchOfAnotherSchema) {
  const BatchPtr batch = testing::make_batch({{"k", arrow::int64(), "[1]"}});
  // Same name `k`, but int64 against uint64, and the mismatch surfaces only at open, not at
  // construction.
  BatchSourceOperator op(arrow::schema({arrow::field("k", arrow::uint64())}), {batch});
  Status status = op.open(ctx_);
  ASSERT_FALSE(status.is_ok());
  EXPECT_NE(status.error().message.find("differs"), std::string::npos);
}

}  // namespace
}  // namespace velmora::exec
