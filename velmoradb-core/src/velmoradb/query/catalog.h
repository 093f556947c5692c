// What one query reads: its bundle, opened once, and the stores its labels and types name, each
// captured once (manifest and snapshot) and shared by every operator of the query, so that a
// query sees one state of the bundle however long it runs.
//
//   label L   the node store whose local name is L, holding the class IRI prefix + L
//   type T    the edge store whose local name is T
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoradb/core/bundle.h"
#include "velmoradb/core/error.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::query {

class Catalog {
 public:
  static Result<std::shared_ptr<Catalog>> open(std::string_view bundle_path, std::string class_iri_prefix,
                                               std::optional<std::uint64_t> snapshot_lsn);

  const Bundle& bundle() const { return bundle_; }
  const std::optional<std::uint64_t>& snapshot_lsn() const { return snapshot_lsn_; }

  // The store of a label or type, or nullptr when the bundle has none of that name.
  Result<std::shared_ptr<exec::StoreSnapshot>> find_node_store(std::string_view label);
  Result<std::shared_ptr<exec::StoreSnapshot>> find_edge_store(std::string_view type);
  // The label of the node store holding `class_iri`, or nullopt when no node store holds it.
  Result<std::optional<std::string>> label_of_class(std::string_view class_iri);

 private:
  Bundle bundle_;
  std::string class_iri_prefix_;
  std::optional<std::uint64_t> snapshot_lsn_;
  std::map<std::string, std::shared_ptr<exec::StoreSnapshot>, std::less<>> node_stores_;
  std::map<std::string, std::shared_ptr<exec::StoreSnapshot>, std::less<>> edge_stores_;
  std::optional<std::map<std::string, std::string, std::less<>>> labels_by_class_;
};

}  // namespace velmora::query
