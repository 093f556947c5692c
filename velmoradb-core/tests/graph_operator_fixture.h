// What the graph operators' tests share: a test-only source of given batches, draining an
// operator into plain rows, and random small graphs with the visibility rule applied by hand.
#pragma once

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "test_support.h"
#include "velmoradb/exec/expand.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::exec::testing {

using velmora::testing::batch_of;
using velmora::testing::GraphFixture;
using velmora::testing::u64_array;

// Hands out the batches it was given.
class BatchesSource final : public Operator {
 public:
  BatchesSource(SchemaPtr schema, std::vector<BatchPtr> batches) : schema_(std::move(schema)), batches_(std::move(batches)) {}
  static OperatorPtr of(const std::shared_ptr<arrow::RecordBatch>& batch) {
    return std::make_unique<BatchesSource>(batch->schema(), std::vector<BatchPtr>{batch});
  }
  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext&) override {
    next_ = 0;
    return Status::ok();
  }
  Result<BatchPtr> next_batch() override { return next_ < batches_.size() ? batches_[next_++] : BatchPtr(); }
  std::string explain() const override { return "Batches"; }

 private:
  SchemaPtr schema_;
  std::vector<BatchPtr> batches_;
  std::size_t next_ = 0;
};

// A cell as the tests compare it: a UInt64, a list of UInt64, a string, an Int64, or null.
struct Cell {
  std::optional<std::uint64_t> u64;
  std::optional<std::vector<std::uint64_t>> list;
  std::optional<std::string> text;
  std::optional<std::int64_t> i64;
  bool operator==(const Cell&) const = default;
  auto operator<=>(const Cell&) const = default;
};
using Row = std::vector<Cell>;

inline Cell cell_of(const arrow::Array& column, int64_t i) {
  Cell cell;
  if (column.IsNull(i)) return cell;
  switch (column.type_id()) {
    case arrow::Type::UINT64: cell.u64 = static_cast<const arrow::UInt64Array&>(column).Value(i); break;
    case arrow::Type::INT64: cell.i64 = static_cast<const arrow::Int64Array&>(column).Value(i); break;
    case arrow::Type::STRING: cell.text = static_cast<const arrow::StringArray&>(column).GetString(i); break;
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      const auto& values = static_cast<const arrow::UInt64Array&>(*list.values());
      cell.list.emplace();
      for (int32_t k = list.value_offset(i); k < list.value_offset(i) + list.value_length(i); ++k) {
        cell.list->push_back(values.Value(k));
      }
      break;
    }
    default: ADD_FAILURE() << "unexpected type " << column.type()->ToString();
  }
  return cell;
}

// Opens and drains `op`, checking every batch against its declared schema; rows in order.
inline std::vector<Row> drain(Operator& op, ExecContext& ctx) {
  auto batches = collect(op, ctx);
  EXPECT_TRUE(batches.is_ok()) << velmora::testing::message_of(batches);
  std::vector<Row> rows;
  if (!batches.is_ok()) return rows;
  for (const BatchPtr& batch : batches.value()) {
    EXPECT_TRUE(batch->schema()->Equals(*op.output_schema())) << batch->schema()->ToString() << " vs "
                                                              << op.output_schema()->ToString();
    EXPECT_TRUE(batch->ValidateFull().ok());
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      Row row;
      for (int c = 0; c < batch->num_columns(); ++c) row.push_back(cell_of(*batch->column(c), i));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

inline Cell u(std::uint64_t value) { return Cell{value, {}, {}, {}}; }
inline Cell ids(std::vector<std::uint64_t> values) { return Cell{{}, std::move(values), {}, {}}; }
inline Cell null_cell() { return Cell{}; }

// A random graph over one node store, appended in two steps (created_lsn 1 and 2) so that a
// snapshot at 1 sees part of it; edges may be self-loops or reach nodes only appended at 2.
struct RandomGraph {
  struct Edge {
    std::uint64_t src, dst, eid, lsn;
  };
  Store nodes, edges;
  std::vector<std::uint64_t> node_lsn;  // by nid
  std::vector<Edge> edge_list;

  RandomGraph(GraphFixture& fixture, std::uint64_t seed, std::uint64_t node_count, std::uint64_t edge_count)
      : nodes(fixture.node_store("Node")), edges(fixture.edge_store("link")) {
    std::mt19937_64 rng(seed);
    const std::uint64_t early_nodes = node_count * 3 / 4;
    for (std::uint64_t lsn : {1, 2}) {
      std::vector<std::optional<std::int64_t>> weights;
      const std::uint64_t count = lsn == 1 ? early_nodes : node_count - early_nodes;
      for (std::uint64_t i = 0; i < count; ++i) {
        weights.push_back(static_cast<std::int64_t>(rng() % 100));
        node_lsn.push_back(lsn);
      }
      GraphFixture::append(nodes, batch_of({{"weight", velmora::testing::i64_array(weights)}}), lsn);
    }
    // A tenth of the edges come later: few enough to stay a tail of the stored index.
    const std::uint64_t early_edges = edge_count - edge_count / 10;
    append_edges(rng, early_edges, node_count, 1);
    // The index is stored before the last edges come, which it then reads as a tail.
    EXPECT_TRUE(load_store_adjacency(edges).is_ok());
    append_edges(rng, edge_count - early_edges, node_count, 2);
  }

  void append_edges(std::mt19937_64& rng, std::uint64_t count, std::uint64_t node_count, std::uint64_t lsn) {
    std::vector<std::uint64_t> src, dst;
    for (std::uint64_t i = 0; i < count; ++i) {
      src.push_back(rng() % node_count);
      dst.push_back(rng() % 5 == 0 ? src.back() : rng() % node_count);
      edge_list.push_back({src.back(), dst.back(), edge_list.size(), lsn});
    }
    GraphFixture::append_edges(edges, src, dst, lsn);
  }

  // The steps from `node` in `direction` that a query at `snapshot` may take: the edge and
  // both its ends visible; under kBoth a self-loop once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps(std::uint64_t node, ExpandDirection direction,
                                                             std::optional<std::uint64_t> snapshot) const {
    auto visible = [&](std::uint64_t lsn) { return !snapshot.has_value() || lsn <= *snapshot; };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Edge& e : edge_list) {
      if (!visible(e.lsn) || !visible(node_lsn[e.src]) || !visible(node_lsn[e.dst])) continue;
      if (direction != ExpandDirection::kIn && e.src == node) out.emplace_back(e.dst, e.eid);
      else if (direction != ExpandDirection::kOut && e.dst == node) out.emplace_back(e.src, e.eid);
    }
    return out;
  }
  std::vector<std::uint64_t> visible_nodes(std::optional<std::uint64_t> snapshot) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 0; n < node_lsn.size(); ++n) {
      if (!snapshot.has_value() || node_lsn[n] <= *snapshot) out.push_back(n);
    }
    return out;
  }
};

inline std::shared_ptr<StoreSnapshot> snapshot_of(const Store& store, std::optional<std::uint64_t> lsn) {
  auto opened = StoreSnapshot::open(store, lsn);
  EXPECT_TRUE(opened.is_ok()) << velmora::testing::message_of(opened);
  return opened.value();
}

// An expansion from `from` (new columns `rel` and `to`, "" for none; or the bound `to_existing`).
inline ExpandSpec spec_of(std::string from, std::string rel, std::string to, std::string to_existing = "",
                          ExpandDirection direction = ExpandDirection::kOut, bool optional = false) {
  ExpandSpec spec;
  spec.from_column = std::move(from);
  spec.rel_output = std::move(rel);
  spec.to_output = std::move(to);
  spec.to_existing = std::move(to_existing);
  spec.direction = direction;
  spec.optional = optional;
  return spec;
}

// A source of one UInt64 column "a" holding `values`.
inline OperatorPtr ids_source(const std::vector<std::optional<std::uint64_t>>& values, const std::string& name = "a") {
  return BatchesSource::of(batch_of({{name, u64_array(values)}}));
}

}  // namespace velmora::exec::testing
