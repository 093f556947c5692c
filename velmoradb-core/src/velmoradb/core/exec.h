// The executor: a pull-based pipeline of operators over Arrow record batches.
//
//   PhysicalOperator       open(ctx) / next_batch() / close(); a null batch is end of stream
//   BatchSourceOperator    batches held in memory
//   NodeScanOperator       every chunk of one node store, optionally at a snapshot
//   FilterOperator         rows whose UInt64 column equals a value
//   ProjectOperator        columns by name, shared
//   TopKOperator           each batch sorted by a UInt64 column, then skip and limit
//   HashAggregateOperator  one batch with the row count of the whole input
//   execute_to_batches     open, drain, close
//   measure_ipc_stream / write_ipc_stream_into   the result stream, written in place
//
// Inner operators own their input; whoever holds the root owns the tree. Batches are handed
// out by reference (record batches are immutable), so they outlive the operator that made them.
// Every error raised here is VLM-6001 without a hint; errors of the input pass unchanged.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {


struct ExecCtx {
  // Rows of node stores visible at this LSN; absent: every stored row.
  std::optional<std::uint64_t> snapshot_lsn;
};

class PhysicalOperator {
 public:
  virtual ~PhysicalOperator() = default;
  virtual Status open(ExecCtx& ctx) = 0;
  // The next batch, or nullptr at end of stream.
  virtual Result<BatchPtr> next_batch() = 0;
  virtual Status close() = 0;
  // The schema of the batches it gives, known once it is open (and still after it is closed):
  // what a result of no batch at all still carries.
  virtual std::shared_ptr<arrow::Schema> output_schema() const = 0;
};

using OperatorPtr = std::unique_ptr<PhysicalOperator>;

class BatchSourceOperator final : public PhysicalOperator {
 public:
  explicit BatchSourceOperator(std::vector<BatchPtr> batches) : batches_(std::move(batches)) {}
  Status open(ExecCtx& ctx) override;
  Result<BatchPtr> next_batch() override;
  Status close() override;
  std::shared_ptr<arrow::Schema> output_schema() const override;

 private:
  std::vector<BatchPtr> batches_;
  std::size_t position_ = 0;
  bool opened_ = false;
};

class NodeScanOperator final : public PhysicalOperator {
 public:
  explicit NodeScanOperator(NodeStore store) : store_(std::move(store)) {}
  // Reads every chunk (narrowed to the snapshot) before decoding any.
  Status open(ExecCtx& ctx) override;
  Result<BatchPtr> next_batch() override;
  Status close() override;
  // The stored schema: the first chunk's, or the columns every row of the store has.
  std::shared_ptr<arrow::Schema> output_schema() const override { return schema_; }

 private:
  NodeStore store_;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<BatchPtr> batches_;
  std::size_t position_ = 0;
  bool opened_ = false;
};

// An operator over the one input it owns; opening and closing go to the input.
class InnerOperator : public PhysicalOperator {
 public:
  explicit InnerOperator(OperatorPtr input) : input_(std::move(input)) {}
  Status open(ExecCtx& ctx) override { return input_->open(ctx); }
  Status close() override { return input_->close(); }
  // Rows of the input, fewer or reordered.
  std::shared_ptr<arrow::Schema> output_schema() const override { return input_->output_schema(); }

 protected:
  OperatorPtr input_;
};

class FilterOperator final : public InnerOperator {
 public:
  static OperatorPtr eq_u64(OperatorPtr input, std::string column, std::uint64_t value);
  FilterOperator(OperatorPtr input, std::string column, std::uint64_t value)
      : InnerOperator(std::move(input)), column_(std::move(column)), value_(value) {}
  Result<BatchPtr> next_batch() override;

 private:
  std::string column_;
  std::uint64_t value_;
};

class ProjectOperator final : public InnerOperator {
 public:
  ProjectOperator(OperatorPtr input, std::vector<std::string> columns)
      : InnerOperator(std::move(input)), columns_(std::move(columns)) {}
  Result<BatchPtr> next_batch() override;
  // The named columns of the input's schema; a name it lacks (which fails on any batch) is a
  // column of nulls.
  std::shared_ptr<arrow::Schema> output_schema() const override;

 private:
  std::vector<std::string> columns_;
};

class TopKOperator final : public InnerOperator {
 public:
  TopKOperator(OperatorPtr input, std::string column, std::optional<std::uint64_t> limit, std::uint64_t skip)
      : InnerOperator(std::move(input)), column_(std::move(column)), limit_(limit), skip_(skip) {}
  Result<BatchPtr> next_batch() override;

 private:
  std::string column_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t skip_;
};

class HashAggregateOperator final : public InnerOperator {
 public:
  explicit HashAggregateOperator(OperatorPtr input) : InnerOperator(std::move(input)) {}
  Status open(ExecCtx& ctx) override;
  Result<BatchPtr> next_batch() override;
  // One non-null UInt64 column, "count".
  std::shared_ptr<arrow::Schema> output_schema() const override;

 private:
  bool done_ = false;
};

// The positions of the rows of a UInt64 column in ascending stable order (null = largest
// value), cut to [min(n, skip), min(n, skip + limit)) with the sum saturating.
std::vector<std::uint64_t> top_k_row_indices(const arrow::UInt64Array& keys, std::optional<std::uint64_t> limit,
                                             std::uint64_t skip);

// Every batch of the root in order. `close` runs only after an error-free drain.
Result<std::vector<BatchPtr>> execute_to_batches(PhysicalOperator& op, ExecCtx& ctx);

// The batches of a result brought under one schema for its stream: the first batch's, with a
// field widened to nullable where a later batch holds nulls in it, and nested fields made
// nullable where batches declare them differently. Batches that differ from the first in
// anything else are returned as they are (the stream writer refuses them).
std::vector<BatchPtr> conform_result_batches(std::vector<BatchPtr> batches);

// The result as one IPC stream, written by the engine's one stream writer, in two steps so that
// a caller can write it straight into memory of its own: the exact size first, then the stream
// into `size` bytes at `out`.
Result<std::uint64_t> measure_ipc_stream(const std::vector<BatchPtr>& batches);
Status write_ipc_stream_into(const std::vector<BatchPtr>& batches, std::uint8_t* out, std::uint64_t size);

}  // namespace velmora
