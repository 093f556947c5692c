// Manifests: the input is taken as the bundle MANIFEST and as the manifest of a node store and
// of an edge store in turn. Each is parsed, written back and parsed again (the same record must
// come back), and the bundle or store holding it is opened and, when it opens, scanned: the
// stores' directories hold a real chunk, so manifests that list it reach the chunk readers.
#include <cstddef>
#include <cstdint>
#include <new>

#include "fuzz_support.h"
#include "velmoradb/core/storage.h"

namespace velmora::fuzz {
namespace {

struct Layout {
  Bundle bundle;
  fs::path manifest;
  fs::path node_dir;
  fs::path edge_dir;
  fs::path rewritten;  // where records are written back
};

const Layout& layout() {
  // Built once per process; later inputs only overwrite manifest files, so the chunks appended
  // here stay on disk for every run and a fuzzed store manifest that names them reaches the chunk
  // readers.
  static const Layout made = [] {
    Layout layout;
    layout.bundle = setup(create_bundle((scratch_dir() / "m").string(), false), "creating the bundle");
    layout.manifest = layout.bundle.child({"MANIFEST"});
    NodeStore nodes = setup(open_node_store(layout.bundle, class_iri("Person"), "Person", true), "node store");
    // Appending at LSN 1 writes the store's chunk and its manifest; the fuzzer later replaces that
    // manifest but not the chunk.
    setup(append_node_batch_ipc_stream(nodes, ipc_stream(people_batches()), 1).status(), "node append");
    EdgeStore edges = setup(open_edge_store(layout.bundle, kKnowsIri, "knows", class_iri("Person"),
                                            class_iri("Person"), true),
                            "edge store");
    setup(append_edge_batch_ipc_stream(edges, ipc_stream(knows_batches()), 1).status(), "edge append");
    layout.node_dir = nodes.dir;
    layout.edge_dir = edges.dir;
    // Records are written back under this separate directory, so the rewrite never touches the
    // files the input was placed in.
    layout.rewritten = scratch_dir() / "rewritten";
    return layout;
  }();
  return made;
}

// Field-by-field comparison for the round trip; the file lists must match in order, so a reordered
// list counts as different, and only path, size and crc32 are compared per file.
bool same_manifest(const Manifest& a, const Manifest& b) {
  if (a.format_version != b.format_version || a.created_at != b.created_at || a.last_lsn != b.last_lsn ||
      a.checkpoint_lsn != b.checkpoint_lsn || a.current_snapshot != b.current_snapshot ||
      a.catalog_file != b.catalog_file || a.snapshots != b.snapshots || a.files.size() != b.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const ManifestFile& x = a.files[i];
    const ManifestFile& y = b.files[i];
    if (x.path != y.path || x.size != y.size || x.crc32 != y.crc32) return false;
  }
  return true;
}

// The same check for store manifests: chunks are compared in order on path, row count, start and
// end.
bool same_store_manifest(const StoreManifest& a, const StoreManifest& b) {
  if (a.iri != b.iri || a.local_name != b.local_name || a.schema != b.schema || a.src_class_iri != b.src_class_iri ||
      a.dst_class_iri != b.dst_class_iri || a.next_id != b.next_id || a.chunks.size() != b.chunks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    const ChunkRef& x = a.chunks[i];
    const ChunkRef& y = b.chunks[i];
    if (x.path != y.path || x.row_count != y.row_count || x.start != y.start || x.end != y.end) return false;
  }
  return true;
}

void bundle_manifest(const Layout& layout, const std::uint8_t* data, std::size_t size) {
  put_file(layout.manifest, data, size);
  Result<Manifest> manifest = Manifest::read(layout.manifest);
  Result<Bundle> opened = open_bundle(layout.bundle.root.string());
  // The bundle must open exactly when its MANIFEST parses; a mismatch in either direction fails
  // the run.
  require(manifest.is_ok() == opened.is_ok(), "open_bundle fails exactly when its manifest does not read");
  if (!manifest.is_ok()) return;
  const fs::path copy = layout.rewritten / "MANIFEST";
  setup(manifest.value().write_atomic(copy), "writing a manifest back");
  Result<Manifest> again = Manifest::read(copy);
  // Parse, write, parse again must give an equal record, so any field the writer drops or changes
  // is caught here.
  require(again.is_ok() && same_manifest(manifest.value(), again.value()), "a manifest reads back as written");
}

void store_manifest(const Layout& layout, const StoreTraits& traits, const std::uint8_t* data, std::size_t size) {
  const fs::path dir = traits.is_edge ? layout.edge_dir : layout.node_dir;
  // The input replaces this store's manifest; the other store keeps what the previous call or run
  // left there.
  put_file(dir / std::string(kStoreManifestFileName), data, size);
  Result<StoreManifest> manifest = load_store_manifest(traits, dir);
  if (manifest.is_ok()) {
    const fs::path copy = layout.rewritten / traits.directory;
    setup(save_store_manifest(traits, copy, manifest.value()), "writing a store manifest back");
    Result<StoreManifest> again = load_store_manifest(traits, copy);
    require(again.is_ok() && same_store_manifest(manifest.value(), again.value()),
            "a store manifest reads back as written");
  }
  // The store is opened whether or not the manifest parsed, with the last argument false unlike at
  // start-up, so a bad manifest must be refused here or survive the scans below; the edge store is
  // opened without class IRIs.
  Result<Store> store = traits.is_edge
                            ? open_edge_store(layout.bundle, kKnowsIri, "knows", std::nullopt, std::nullopt, false)
                            : open_node_store(layout.bundle, class_iri("Person"), "Person", false);
  // Scan results are discarded: only a crash, a hang or a sanitizer report counts, and scanning
  // with no snapshot and at 1 reaches both paths.
  if (!store.is_ok()) return;
  (void)first_chunk_schema(store.value());
  (void)scan_store_summary(store.value());
  (void)scan_store_ipc_streams(store.value(), std::nullopt);
  (void)scan_store_ipc_streams(store.value(), 1);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  // An allocation failure caused by sizes in the input ends the run quietly; any other exception
  // propagates.
  try {
    const Layout& files = layout();
    bundle_manifest(files, data, size);
    // The same bytes go through the bundle, node store and edge store parsers in turn.
    store_manifest(files, kNodeStoreTraits, data, size);
    store_manifest(files, kEdgeStoreTraits, data, size);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
