// Small stores for the graph tests: a bundle in the test's directory, node and edge stores made
// through the core's own store functions, and batches appended at chosen sequence numbers.
#pragma once

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/storage.h"

namespace velmora::testing {

// std::nullopt entries become nulls; EXPECT_TRUE reports a failed append without stopping the
// test.
inline std::shared_ptr<arrow::Array> u64_array(const std::vector<std::optional<std::uint64_t>>& values) {
  arrow::UInt64Builder builder;
  for (const auto& value : values) {
    EXPECT_TRUE(value.has_value() ? builder.Append(*value).ok() : builder.AppendNull().ok());
  }
  return builder.Finish().ValueOrDie();
}

// All values are non-null and appended in one call.
inline std::shared_ptr<arrow::Array> u64_values(const std::vector<std::uint64_t>& values) {
  arrow::UInt64Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> i64_array(const std::vector<std::optional<std::int64_t>>& values) {
  arrow::Int64Builder builder;
  for (const auto& value : values) {
    EXPECT_TRUE(value.has_value() ? builder.Append(*value).ok() : builder.AppendNull().ok());
  }
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> str_array(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder builder;
  for (const auto& value : values) {
    EXPECT_TRUE(value.has_value() ? builder.Append(*value).ok() : builder.AppendNull().ok());
  }
  return builder.Finish().ValueOrDie();
}

// One record batch of named columns.
inline std::shared_ptr<arrow::RecordBatch> batch_of(
    const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  // The row count comes from the first column alone; no columns gives a zero-row batch.
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// Serializes one batch as an IPC stream, the form the store's append functions take.
inline std::string ipc_stream_of(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(write_ipc_stream({batch}, sink).is_ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// A bundle at dir/db with stores made on demand.
class GraphFixture {
 public:
  explicit GraphFixture(const std::filesystem::path& dir)
      : bundle_(create_bundle((dir / "db").string(), true).value()) {}

  Store node_store(const std::string& name) {
    // The class IRI is formed from the example.org base followed by the store name.
    auto store = open_node_store(bundle_, "http://example.org/" + name, name, true);
    EXPECT_TRUE(store.is_ok()) << store.error().message;
    return store.value();
  }
  Store edge_store(const std::string& name) {
    // Both nullopt arguments are passed through to open_edge_store unchanged.
    auto store = open_edge_store(bundle_, "http://example.org/" + name, name, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(store.is_ok()) << store.error().message;
    return store.value();
  }
  // Appends one batch at `created_lsn`; the store's manifest follows.
  static void append(Store& store, const std::shared_ptr<arrow::RecordBatch>& batch, std::uint64_t created_lsn) {
    // A failed ASSERT here returns from append only, not from the calling test, which then goes
    // on.
    auto appended = append_batch_ipc_stream(store, ipc_stream_of(batch), created_lsn);
    ASSERT_TRUE(appended.is_ok()) << appended.error().message;
  }
  static void append_edges(Store& store, const std::vector<std::uint64_t>& src, const std::vector<std::uint64_t>& dst,
                           std::uint64_t created_lsn) {
    // Both columns are non-null uint64; src and dst should be the same length, since the row count
    // comes from src.
    append(store, batch_of({{"src", u64_values(src)}, {"dst", u64_values(dst)}}), created_lsn);
  }

  const Bundle& bundle() const { return bundle_; }

 private:
  Bundle bundle_;
};

}  // namespace velmora::testing
