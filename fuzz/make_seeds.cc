// Writes the seed corpora of the fuzz targets: valid inputs made by the engine itself, one
// directory per target under the directory given (build/fuzz/corpus). Run it again at will:
// it rewrites its own files and leaves the others there.
//
//   make_fuzz_seeds CORPUS_DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arrow/json/from_string.h>

#include "fuzz_support.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/key_index.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/storage.h"

namespace velmora::fuzz {
namespace {

// Every stream is written as a segment once per codec, which gives three segment seeds per stream.
const char* const kCodecs[] = {"none", "lz4", "zstd"};

// Writes seeds to root/target/name, creating the target directory on each add, and counts them for
// main's summary line. A seed with the same name is overwritten.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void add(const char* target, const std::string& name, std::string_view bytes) {
    const fs::path dir = root_ / target;
    setup(make_directories(dir), "making a corpus directory");
    put_file(dir / name, bytes);
    ++written_;
  }
  int written() const { return written_; }

 private:
  fs::path root_;
  int written_ = 0;
};

// Seeds are the engine's own files read back whole; a failed read aborts.
std::string file_bytes(const fs::path& path) { return setup(read_whole_file(path), "reading back a seed"); }

// One column of every kind a stream can carry, so that the readers' checks of each are reached.
std::vector<BatchPtr> assorted_batches() {
  using namespace arrow;
  // Every column has two values, so the batch has two rows. A dictionary column takes its values
  // as the dictionary, and its indices [0, 1] are supplied separately below.
  const std::vector<std::pair<std::shared_ptr<Field>, std::string>> columns = {
      {field("i8", int8()), "[-1, 2]"},
      {field("u16", uint16()), "[65535, null]"},
      {field("i32", int32()), "[7, -8]"},
      {field("f32", float32()), "[1.5, null]"},
      {field("f64", float64()), "[-0.0, 1e300]"},
      {field("flag", boolean()), "[true, null]"},
      {field("day", date32()), "[0, 19000]"},
      {field("at", timestamp(TimeUnit::MICRO, "UTC")), "[0, 1700000000000000]"},
      {field("clock", time64(TimeUnit::NANO)), "[1, null]"},
      {field("wait", duration(TimeUnit::SECOND)), "[5, 6]"},
      {field("price", decimal128(10, 2)), R"(["12.34", null])"},
      {field("big", large_utf8()), R"(["x", "\u00fc"])"},
      {field("raw", binary()), R"(["", "abc"])"},
      {field("raw_view", binary_view()), R"(["short", "a value longer than twelve"])"},
      {field("fixed", fixed_size_binary(3)), R"(["abc", null])"},
      {field("pair", struct_({field("a", int64()), field("b", utf8())})), R"([{"a": 1, "b": "x"}, null])"},
      {field("scores", large_list(float64())), "[[1.0], []]"},
      {field("point", fixed_size_list(int16(), 2)), "[[1, 2], null]"},
      {field("props", map(utf8(), int32())), R"([[["k", 1]], null])"},
      {field("label", dictionary(int8(), utf8())), R"(["a", "b"])"},
  };
  FieldVector fields;
  ArrayVector arrays;
  for (const auto& [field, values] : columns) {
    fields.push_back(field);
    // Dictionary columns need indices and a dictionary, so array_of cannot build them.
    if (field->type()->id() == Type::DICTIONARY) {
      auto dictionary = arrow::json::DictArrayFromJSONString(field->type(), "[0, 1]", values);
      if (!dictionary.ok()) property_failed("building a dictionary column", dictionary.status().ToString());
      arrays.push_back(*dictionary);
    } else {
      arrays.push_back(array_of(field->type(), values));
    }
  }
  return {RecordBatch::Make(schema(fields), 2, arrays)};
}

// Each stream is turned into a segment file at one scratch path, read back and stored as
// "<name>-<codec>.col". The same path is overwritten for the next one.
void segments(Corpus& corpus) {
  const fs::path path = scratch_dir() / "seed.col";
  const std::pair<const char*, std::string> streams[] = {
      {"people", ipc_stream(people_batches())},
      {"versioned", ipc_stream(versioned_batches())},
      {"messages", ipc_stream(message_batches())},
      {"assorted", ipc_stream(assorted_batches())},
      {"odd-metadata", odd_metadata_stream(ipc_stream(versioned_batches()))},
  };
  for (const auto& [name, stream] : streams) {
    for (const char* codec : kCodecs) {
      setup(write_column_segment_ipc_stream(path, stream, codec).status(), "writing a seed segment");
      corpus.add("segment", std::string(name) + "-" + codec + ".col", file_bytes(path));
    }
  }
}

void adjacency(Corpus& corpus) {
  // A small graph with a self-loop, a repeated edge and a vertex without edges.
  const std::vector<std::uint64_t> src = {0, 0, 1, 2, 2, 3, 3, 4, 0};
  const std::vector<std::uint64_t> dst = {1, 2, 2, 0, 3, 3, 4, 1, 1};
  // The edge ids are distinct, so a wrong id in a path or sample row is told apart from the right
  // one.
  const std::vector<std::uint64_t> eids = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::uint64_t kVertices = 6;
  struct Graph {
    const char* name;
    CsrFile csr;
  };
  // CSR and CSC builds, each with and without ids, plus an empty graph and a single vertex that is
  // given an empty id span rather than none.
  const Graph graphs[] = {
      {"csr", setup(build_csr_arrays(src, dst, kVertices, std::nullopt), "building a CSR")},
      {"csr-eids", setup(build_csr_arrays(src, dst, kVertices, U64Span(eids)), "building a CSR")},
      {"csc", setup(build_csc_arrays(src, dst, kVertices, std::nullopt), "building a CSC")},
      {"csc-eids", setup(build_csc_arrays(src, dst, kVertices, U64Span(eids)), "building a CSC")},
      {"empty", setup(build_csr_arrays({}, {}, 0, std::nullopt), "building a CSR")},
      {"lone-vertex", setup(build_csr_arrays({}, {}, 1, U64Span()), "building a CSR")},
  };
  const std::string path = (scratch_dir() / "seed.csr").string();
  for (const Graph& graph : graphs) {
    setup(write_csr(path, graph.csr).status(), "writing a seed CSR");
    std::string bytes = file_bytes(path);
    // Header bytes 8 to 24 choose the traversal arguments (vertices 0, 4 and 2; depth up to
    // 3; fanout 2, with replacement); the checksum does not cover them.
    auto* header = reinterpret_cast<std::uint8_t*>(bytes.data());
    // Vertex 0 sits in bits 0-15, 4 in bits 16-31 and 2 in bits 32-47, matching how
    // run_csr_traversals reads them.
    put_u64_le(header + 8, (std::uint64_t{2} << 32) | (std::uint64_t{4} << 16) | 0);
    // Max depth 3 in bits 0-2, min depth 0, fanout 2 in bits 5-7 and replacement in bit 8.
    put_u64_le(header + 16, 3 | (std::uint64_t{2} << 5) | (std::uint64_t{1} << 8));
    // Both targets get the same bytes; csr_crc recomputes the checksum over them in any case.
    for (const char* target : {"csr", "csr_crc"}) corpus.add(target, std::string(graph.name) + ".csr", bytes);
  }
}

// The row index of a keyed store of the fuzz target's shape, as the engine writes it.
void row_indexes(Corpus& corpus) {
  const fs::path root = scratch_dir() / "seed-rows.vlmr";
  Bundle bundle = setup(create_bundle(root.string(), true), "creating the bundle");
  Store store = setup(open_node_store(bundle, class_iri("Person"), "people", true), "creating the store");
  // The store is keyed on "name", the text column of people_batches.
  setup(set_store_key(store, "name"), "setting the key");
  for (const BatchPtr& batch : people_batches()) {
    setup(append_batch_ipc_stream(store, ipc_stream({batch}), 1).status(), "appending people");
  }
  setup(load_row_index(store).status(), "building the row index");
  // The first byte is the target's flag: 1 has it recompute the file's checksum.
  const std::string bytes = file_bytes(store.dir / std::string(kRowIndexFileName));
  // The leading flag byte is not part of the index file. Seeding both values reaches both the
  // unchecked and the recomputed-checksum paths on the same bytes.
  corpus.add("rows", "people.idx", std::string(1, '\0') + bytes);
  corpus.add("rows", "people-crc.idx", std::string(1, '\1') + bytes);
}

// Captures manifest files at several stages: the bundle's fresh MANIFEST, the same path after
// write_atomic with filled fields, a node store's manifest before and after two appends, and an
// edge store's after one.
void manifests(Corpus& corpus) {
  const Bundle bundle = setup(create_bundle((scratch_dir() / "seed").string(), false), "creating a seed bundle");
  Manifest manifest = Manifest::empty();
  manifest.last_lsn = 7;
  manifest.checkpoint_lsn = 3;
  manifest.current_snapshot = "snapshots/0003";
  manifest.files.push_back(ManifestFile{"nodes/Person/_manifest.json", 412, 0xDEADBEEF});
  manifest.snapshots = {"snapshots/0001", "snapshots/0003"};
  const fs::path manifest_path = bundle.child({"MANIFEST"});
  // The fresh manifest has to be read before write_atomic replaces it at the same path.
  corpus.add("manifest", "bundle-fresh.json", file_bytes(manifest_path));
  setup(manifest.write_atomic(manifest_path), "writing a seed manifest");
  corpus.add("manifest", "bundle-full.json", file_bytes(manifest_path));

  NodeStore nodes = setup(open_node_store(bundle, class_iri("Person"), "Person", true), "a seed node store");
  corpus.add("manifest", "node-store-empty.json", file_bytes(nodes.dir / "_manifest.json"));
  const std::vector<BatchPtr> people = people_batches();
  setup(append_node_batch_ipc_stream(nodes, ipc_stream({people[0]}), 1).status(), "a seed node append");
  // Appends at LSN 1 and then 2 give the node store's manifest two chunks.
  setup(append_node_batch_ipc_stream(nodes, ipc_stream({people[1]}), 2).status(), "a seed node append");
  corpus.add("manifest", "node-store.json", file_bytes(nodes.dir / "_manifest.json"));

  EdgeStore edges = setup(open_edge_store(bundle, kKnowsIri, "knows", class_iri("Person"), std::nullopt, true),
                          "a seed edge store");
  setup(append_edge_batch_ipc_stream(edges, ipc_stream(knows_batches()), 1).status(), "a seed edge append");
  corpus.add("manifest", "edge-store.json", file_bytes(edges.dir / "_manifest.json"));
}

// Each query is seeded twice: as text for the wend target and as its lowered plan JSON for the
// plan target, both numbered 1 to 4 in order. Lowering must succeed, so every text seed has a
// matching plan seed.
void queries_and_plans(Corpus& corpus) {
  const char* const queries[] = {
      "MATCH (p:Person) RETURN p.name, p.age",
      "match (m:Message) return m.body, m.likes, m.tags",
      "MATCH (e:Empty) RETURN e.nid",
      "MATCH (p:Person) RETURN p._created_lsn, p._deleted_lsn, p.nid",
  };
  int index = 0;
  for (const char* query : queries) {
    ++index;
    corpus.add("wend", "query-" + std::to_string(index) + ".txt", query);
    corpus.add("plan", "lowered-" + std::to_string(index) + ".json",
               setup(lower_wend_plan_json(query, std::nullopt), "lowering a seed query"));
  }
}

void streams(Corpus& corpus) {
  const std::pair<const char*, std::string> streams[] = {
      {"people", ipc_stream(people_batches())},
      {"messages", ipc_stream(message_batches())},
      {"knows", ipc_stream(knows_batches())},
      {"assorted", ipc_stream(assorted_batches())},
      {"odd-metadata-people", odd_metadata_stream(ipc_stream(people_batches()))},
      {"odd-metadata-knows", odd_metadata_stream(ipc_stream(knows_batches()))},
  };
  // Streams, including the odd-metadata rewrites, go to the append target as they are.
  for (const auto& [name, stream] : streams) corpus.add("append", std::string(name) + ".arrows", stream);
}

}  // namespace
}  // namespace velmora::fuzz

// Exits with 2 when the argument count is wrong. initialize runs first, so the seeds are built
// with the same Arrow setup as the targets. Any failed step aborts, so a printed count means every
// seed was written.
int main(int argc, char** argv) {
  using namespace velmora::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  initialize();
  Corpus corpus{velmora::fs::path(argv[1])};
  segments(corpus);
  adjacency(corpus);
  manifests(corpus);
  row_indexes(corpus);
  queries_and_plans(corpus);
  streams(corpus);
  std::printf("wrote %d seeds under %s\n", corpus.written(), argv[1]);
  return 0;
}
