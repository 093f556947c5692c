/*
 * Resolves labels and types to store snapshots for one query, loading each store from the bundle
 * at most once and caching the result, misses included. open fixes the bundle, the class IRI
 * prefix and the read snapshot; find_node_store and find_edge_store then open every store at that
 * same snapshot LSN. label_of_class builds a reverse index over all node stores on its first call
 * and reuses it afterwards.
 */
#include "velmoradb/query/catalog.h"

#include "velmoradb/core/storage.h"
#include "velmoradb/db/clock.h"

namespace velmora::query {
namespace {

// A name that cannot be a store's local name is simply not in the bundle.
bool is_store_name(std::string_view name, const StoreTraits& traits) {
  return assert_local_name(name, traits.name_code, traits.kind).is_ok();
}

Result<std::optional<Store>> load_store(const Bundle& bundle, const StoreTraits& traits, std::string_view name) {
  // A name that fails the local-name check yields an empty result, not an error.
  if (!is_store_name(name, traits)) return std::optional<Store>();
  Store store{&traits, bundle.child({traits.directory, name}), {}};
  // A store directory without a manifest file counts as absent.
  if (!is_file(store.dir / std::string(kStoreManifestFileName))) return std::optional<Store>();
  VLM_ASSIGN(store.manifest, load_store_manifest(traits, store.dir));
  return std::optional<Store>(std::move(store));
}

}  // namespace

Result<std::shared_ptr<Catalog>> Catalog::open(std::string_view bundle_path, std::string class_iri_prefix,
                                               std::optional<std::uint64_t> snapshot_lsn) {
  auto catalog = std::make_shared<Catalog>();
  VLM_ASSIGN(catalog->bundle_, open_bundle(bundle_path));
  catalog->class_iri_prefix_ = std::move(class_iri_prefix);
  // Without a snapshot of its own a query reads at the bundle's clock, never rows of a write
  // still open (or rows an update has since replaced).
  VLM_ASSIGN(catalog->snapshot_lsn_, db::read_snapshot(catalog->bundle_.root, snapshot_lsn));
  return catalog;
}

Result<std::shared_ptr<exec::StoreSnapshot>> Catalog::find_node_store(std::string_view label) {
  if (auto found = node_stores_.find(label); found != node_stores_.end()) return found->second;
  VLM_ASSIGN(std::optional<Store> store, load_store(bundle_, kNodeStoreTraits, label));
  std::shared_ptr<exec::StoreSnapshot> snapshot;
  // A node store counts only when its manifest IRI is exactly prefix + label: with prefix "ex:",
  // label "Person" needs IRI "ex:Person"; otherwise the label maps to nullptr.
  if (store.has_value() && store->manifest.iri == class_iri_prefix_ + std::string(label)) {
    VLM_ASSIGN(snapshot, exec::StoreSnapshot::open(std::move(*store), snapshot_lsn_));
  }
  // Misses are cached as nullptr too, so asking again for an unknown label does not reread the
  // bundle.
  node_stores_.emplace(std::string(label), snapshot);
  return snapshot;
}

Result<std::shared_ptr<exec::StoreSnapshot>> Catalog::find_edge_store(std::string_view type) {
  if (auto found = edge_stores_.find(type); found != edge_stores_.end()) return found->second;
  VLM_ASSIGN(std::optional<Store> store, load_store(bundle_, kEdgeStoreTraits, type));
  std::shared_ptr<exec::StoreSnapshot> snapshot;
  // Unlike node stores, an edge store needs no IRI match.
  if (store.has_value()) {
    VLM_ASSIGN(snapshot, exec::StoreSnapshot::open(std::move(*store), snapshot_lsn_));
  }
  edge_stores_.emplace(std::string(type), snapshot);
  return snapshot;
}

Result<std::optional<std::string>> Catalog::label_of_class(std::string_view class_iri) {
  if (!labels_by_class_.has_value()) {
    std::map<std::string, std::string, std::less<>> labels;
    VLM_ASSIGN(std::vector<std::string> names, list_node_stores(bundle_));
    for (const std::string& name : names) {
      VLM_ASSIGN(std::optional<Store> store, load_store(bundle_, kNodeStoreTraits, name));
      // The same IRI filter as find_node_store, so both lookups agree on which stores are labels.
      if (store.has_value() && store->manifest.iri == class_iri_prefix_ + name) {
        labels.emplace(store->manifest.iri, name);
      }
    }
    // The index is filled once; a node store appearing in the bundle after this call is never
    // seen.
    labels_by_class_ = std::move(labels);
  }
  auto found = labels_by_class_->find(class_iri);
  if (found == labels_by_class_->end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

}  // namespace velmora::query
