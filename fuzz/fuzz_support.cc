/*
 * Shared helpers for the fuzz targets: Arrow set up for the sanitizers, a scratch directory for
 * each process, small sample batches, streams and a sample bundle, and the adjacency-file
 * traversals whose rows are checked against the file. A broken property and a failed set-up step
 * both end in property_failed, which prints and aborts so that libFuzzer keeps the input.
 * scratch_dir and sample_bundle are function-local statics built on their first call, and the
 * sample bundle lives inside the scratch directory. initialize has to run before Arrow first
 * chooses its memory pool, because it makes that choice through the environment.
 */
#include "fuzz_support.h"

#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <arrow/json/from_string.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "velmoradb/core/exec.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/storage.h"

namespace velmora::fuzz {

// Parses Arrow's JSON notation into an array of `type`. A parse error aborts through
// property_failed, so callers never get a failed result, and a sample with a typo stops the
// process at once.
std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, std::string_view json) {
  auto made = arrow::json::ArrayFromJSONString(type, json);
  if (!made.ok()) property_failed("building a sample array", made.status().ToString());
  return *made;
}

namespace {

// Appends the batches as one IPC stream at created_lsn. Calling it twice with the same local name
// adds a second chunk to the same store, which is how sample_bundle gives Person two chunks.
void append_sample(const Bundle& bundle, const char* local_name, const std::vector<BatchPtr>& batches,
                   std::uint64_t created_lsn) {
  NodeStore store = setup(open_node_store(bundle, class_iri(local_name), local_name, true), "opening a sample store");
  setup(append_node_batch_ipc_stream(store, ipc_stream(batches), created_lsn).status(), "appending to a sample store");
}

}  // namespace

void initialize() {
  // Arrow's buffers from the system allocator, so that the address sanitizer sees their bounds
  // (the library's own allocator would hide them); set before the pool is first chosen.
  ::setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 1);
  // A failure here aborts inside LLVMFuzzerInitialize, before any input runs.
  setup(initialize_arrow(), "registering Arrow's kernels");
}

namespace {

// scratch_dir names its directories "<prefix><target>-<pid>". remove_stale_scratch_dirs only looks
// at names that start with this prefix.
constexpr std::string_view kScratchPrefix = "velmora-fuzz-";

// libFuzzer ends a process with _Exit on a crash or a timeout, and without the exit handlers at
// the end of some runs, so scratch directories can outlive their process: those of processes
// that are gone ("velmora-fuzz-<target>-<pid>") are removed when another one starts.
void remove_stale_scratch_dirs(const fs::path& base) {
  // Errors go into `error` instead of being thrown. If the base cannot be read, the loop simply
  // has no entries and startup goes on.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    // The pid comes from after the last dash, so target names that contain dashes still parse. For
    // example, "velmora-fuzz-csr_crc-4123" yields 4123.
    const std::size_t dash = name.rfind('-');
    if (name.rfind(kScratchPrefix, 0) != 0 || dash == std::string::npos) continue;
    // strtol gives 0 when the tail has no digits, and the next check skips that as not a pid.
    const long pid = std::strtol(name.c_str() + dash + 1, nullptr, 10);
    // kill with signal 0 sends nothing and only probes. A directory is removed only when the probe
    // fails with ESRCH, meaning no such process. A live process, or one that denies the probe
    // (EPERM), keeps its directory.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    // /dev/shm is a tmpfs, so the per-input file writes stay in memory. Without it, the system
    // temporary directory is used.
    const fs::path base = is_dir("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // Stale directories are cleared once, on the first call, before this process makes its own.
    remove_stale_scratch_dirs(base);
    fs::path path = base / (std::string(kScratchPrefix) + program_invocation_short_name + "-" +
                            std::to_string(::getpid()));
    // A directory left behind by an earlier process that had the same pid is removed, so each run
    // starts empty.
    fs::remove_all(path);
    setup(make_directories(path), "making the scratch directory");
    // Remove errors are ignored, because nothing can act on them at exit.
    std::atexit([] { std::error_code ignored; fs::remove_all(scratch_dir(), ignored); });
    return path;
  }();
  return dir;
}

// Creates or truncates the file, writes all size bytes and closes it through close(), so a failure
// in any of the three steps aborts through setup.
void put_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  FileDescriptor file = setup(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666), "opening a scratch file");
  setup(write_fully(file.fd(), data, size), "writing a scratch file");
  setup(file.close(), "closing a scratch file");
}

// The same, for bytes held in a string_view.
void put_file(const fs::path& path, std::string_view bytes) {
  put_file(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The fixed "==velmora-fuzz==" tag sets broken properties apart from sanitizer reports. The ": "
// separator is printed only when there is a detail. abort() raises SIGABRT, which libFuzzer treats
// as a crash.
void property_failed(const char* what, const std::string& detail) {
  std::fprintf(stderr, "==velmora-fuzz== broken property: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

// The detail carries both the error code and its message, joined by ": ".
void setup(const Status& status, const char* what) {
  if (!status.is_ok()) property_failed(what, std::string(status.error().code) + ": " + status.error().message);
}

std::string class_iri(std::string_view local_name) {
  return std::string(kDefaultClassIriPrefix) + std::string(local_name);
}

// Both batches share one schema, so they can go into one stream. The non-ASCII names exercise
// multi-byte UTF-8.
std::vector<BatchPtr> people_batches() {
  auto schema = arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("age", arrow::uint64())});
  return {arrow::RecordBatch::Make(schema, 3, {array_of(arrow::utf8(), R"(["Ada", "Grace", "Linus"])"),
                                               array_of(arrow::uint64(), "[36, null, 28]")}),
          arrow::RecordBatch::Make(schema, 2, {array_of(arrow::utf8(), R"(["\u00c9milie", "\u674e"])"),
                                               array_of(arrow::uint64(), "[41, 30]")})};
}

// One body is longer than twelve bytes, Arrow's inline limit for view strings, so the column holds
// both an inline value and an out-of-line value, and also an empty one.
std::vector<BatchPtr> message_batches() {
  auto tags = arrow::list(arrow::utf8());
  auto schema = arrow::schema({arrow::field("body", arrow::utf8_view()), arrow::field("likes", arrow::uint64()),
                               arrow::field("tags", tags)});
  return {arrow::RecordBatch::Make(
      schema, 3, {array_of(arrow::utf8_view(), R"(["hello", "a body longer than twelve bytes", ""])"),
                  array_of(arrow::uint64(), "[3, 0, 7]"), array_of(tags, R"([["a", "b"], [], null])")})};
}

// The src and dst values form a three-vertex cycle: 0->1, 1->2, 2->0.
std::vector<BatchPtr> knows_batches() {
  auto schema = arrow::schema({arrow::field("src", arrow::uint64()), arrow::field("dst", arrow::uint64()),
                               arrow::field("since", arrow::int64())});
  return {arrow::RecordBatch::Make(schema, 3, {array_of(arrow::uint64(), "[0, 1, 2]"),
                                               array_of(arrow::uint64(), "[1, 2, 0]"),
                                               array_of(arrow::int64(), "[2001, -5, null]")})};
}

// nid and _created_lsn are declared not nullable. Only the row with nid 1 carries a _deleted_lsn,
// so the nulls appear only where the schema allows them.
std::vector<BatchPtr> versioned_batches() {
  auto schema = arrow::schema({arrow::field("nid", arrow::uint64(), false), arrow::field("name", arrow::utf8()),
                               arrow::field("_created_lsn", arrow::uint64(), false),
                               arrow::field("_deleted_lsn", arrow::uint64())});
  return {arrow::RecordBatch::Make(schema, 3, {array_of(arrow::uint64(), "[0, 1, 2]"),
                                               array_of(arrow::utf8(), R"(["a", null, "ccc"])"),
                                               array_of(arrow::uint64(), "[1, 1, 2]"),
                                               array_of(arrow::uint64(), "[null, 2, null]")}),
          arrow::RecordBatch::Make(schema, 1, {array_of(arrow::uint64(), "[3]"), array_of(arrow::utf8(), R"(["d"])"),
                                               array_of(arrow::uint64(), "[3]"), array_of(arrow::uint64(), "[null]")})};
}

// Writes through write_ipc_stream into an in-memory sink and copies the finished buffer into a
// string. ValueOrDie aborts if the sink cannot be created or finished.
std::string ipc_stream(const std::vector<BatchPtr>& batches) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  setup(write_ipc_stream(batches, sink), "writing a sample stream");
  return sink->Finish().ValueOrDie()->ToString();
}

// Re-reads the messages of `stream` and re-emits each one as marker, length, metadata, zero
// padding and the unchanged body. It then appends its own end-of-stream marker.
std::string odd_metadata_stream(std::string_view stream) {
  auto messages = arrow::ipc::MessageReader::Open(std::make_shared<arrow::io::BufferReader>(borrow_bytes(stream)));
  std::string out;
  const auto put_u32 = [&out](std::uint32_t value) {
    std::uint8_t bytes[4];
    put_u32_le(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  };
  for (;;) {
    auto message = messages->ReadNextMessage();
    if (!message.ok()) property_failed("re-reading a sample stream", message.status().ToString());
    // A null message with an ok status marks the end of the source stream. The source's own end
    // marker is not copied.
    if (*message == nullptr) break;
    const arrow::Buffer& metadata = *(*message)->metadata();
    const auto metadata_size = static_cast<std::size_t>(metadata.size());
    // The body follows the continuation marker, the length and the (padded) metadata.
    std::size_t padding = 1;
    while ((out.size() + 8 + metadata_size + padding) % 2 == 0) ++padding;
    // The padding has just been grown from 1 until out.size()+8+metadata_size+padding is odd,
    // where 8 covers the marker and length fields. For example, with out empty and 100 bytes of
    // metadata, 0+8+100+1=109 is already odd, so padding stays 1. With 101 bytes of metadata, 110
    // is even, so padding becomes 2.
    put_u32(0xFFFFFFFFu);
    // The length counts the metadata plus the padding, so a reader that skips it lands exactly on
    // the body.
    put_u32(static_cast<std::uint32_t>(metadata_size + padding));
    out.append(reinterpret_cast<const char*>(metadata.data()), metadata_size);
    out.append(padding, '\0');
    // The body's bytes are copied as they are; only its starting offset moves.
    if ((*message)->body() != nullptr) out.append(std::string_view(*(*message)->body()));
  }
  // End of stream: the continuation marker followed by a zero length.
  put_u32(0xFFFFFFFFu);
  put_u32(0);
  return out;
}

// Measures the stream, writes it into a buffer of exactly that size, then reads it back. The row
// total comes from the original batches, so conforming them must keep every row.
void check_result_stream(const std::vector<BatchPtr>& batches) {
  if (batches.empty()) return;
  const std::vector<BatchPtr> conformed = conform_result_batches(batches);
  Result<std::uint64_t> size = measure_ipc_stream(conformed);
  if (!size.is_ok()) return;  // batches the stream writer refuses
  // The buffer is sized from the measurement alone, so write_ipc_stream_into must need no more
  // bytes than measure_ipc_stream reported.
  std::string stream(static_cast<std::size_t>(size.value()), '\0');
  setup(write_ipc_stream_into(conformed, reinterpret_cast<std::uint8_t*>(stream.data()), size.value()),
        "writing a measured result stream");
  Result<IpcStream> read = read_ipc_stream(borrow_bytes(stream));
  require(read.is_ok(), "reading back a result stream", read.is_ok() ? "" : read.error().message);
  std::uint64_t rows = 0;
  for (const BatchPtr& batch : batches) rows += static_cast<std::uint64_t>(batch->num_rows());
  require(read.value().batches.size() == batches.size() && read.value().total_rows == rows,
          "a result stream holds the batches it was written from");
}

// Built once per process under the scratch directory. The function returns the bundle's root path
// as a string rather than the Bundle itself.
const std::string& sample_bundle() {
  static const std::string path = [] {
    const Bundle bundle = setup(create_bundle((scratch_dir() / "sample").string(), false), "creating the sample bundle");
    const std::vector<BatchPtr> people = people_batches();
    // Two separate appends, at LSN 1 and then 2, give Person two chunks, one per batch. Message
    // gets both of its columns' shapes in a single chunk at LSN 1.
    append_sample(bundle, "Person", {people[0]}, 1);
    append_sample(bundle, "Person", {people[1]}, 2);
    append_sample(bundle, "Message", message_batches(), 1);
    // Empty is only opened, never appended to, so it has a store but no chunks.
    setup(open_node_store(bundle, class_iri("Empty"), "Empty", true).status(), "creating the empty store");
    return bundle.root.string();
  }();
  return path;
}

namespace {

// A step from `from` to `to` over the edge with id `eid` (when the file has ids) exists.
// Runs are bounded here too: a traversal only ever steps out of a vertex whose run it checked.
bool has_edge(const CsrView& csr, std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> eid) {
  // A `from` that is not below num_vertices has no run, so it has no edges.
  if (from >= csr.num_vertices) return false;
  const std::uint64_t begin = csr.offsets[from];
  const std::uint64_t end = csr.offsets[from + 1];
  // A reversed or overlong run counts as no edge instead of being read. This matters because the
  // traversals run over read_csr's copy, which may still hold runs that open_csr refuses.
  if (begin > end || end > csr.neighbors.size()) return false;
  for (std::uint64_t position = begin; position < end; ++position) {
    // Without an eid, any matching neighbour in the run counts. With a repeated edge, the first
    // match is enough.
    if (csr.neighbors[position] == to && (!eid || (*csr.eids)[position] == *eid)) return true;
  }
  return false;
}

// A path that starts at `from`, takes `depth` steps along edges of the file and ends at `to`.
void check_path(const CsrView& csr, const GraphPath& path, std::uint64_t from, std::uint64_t to, std::uint32_t depth) {
  // depth steps need depth+1 nodes. For example, depth 2 from 0 to 3 needs nodes {0, x, 3}, with
  // both 0->x and x->3 being edges of the file. Edge ids are expected only when the file has them,
  // one per step.
  require(path.nodes.size() == std::size_t{depth} + 1, "path length", std::to_string(path.nodes.size()));
  require(path.nodes.front() == from && path.nodes.back() == to, "path ends");
  require(path.eids.size() == (csr.eids ? depth : 0), "path edge ids");
  for (std::size_t step = 0; step < depth; ++step) {
    const std::optional<std::uint64_t> eid = csr.eids ? std::optional(path.eids[step]) : std::nullopt;
    require(has_edge(csr, path.nodes[step], path.nodes[step + 1], eid), "path step is an edge",
            std::to_string(path.nodes[step]) + " -> " + std::to_string(path.nodes[step + 1]));
  }
}

// What a traversal of a checked graph may fail with: never a broken run or neighbour id.
template <typename T>
bool fails_only_on_arguments(const Result<T>& result) {
  // A success passes. An error passes only when its code is not kCsrRead, so the checks below fail
  // only when a traversal reports kCsrRead on a file that open_csr accepted.
  return result.is_ok() || std::string_view(result.error().code) != code::kCsrRead;
}

}  // namespace

// Reads the file three ways and compares their verdicts. It then takes vertices and settings from
// header bytes 8 to 24 and runs neighbours, k-hop, shortest path and sampling, checking every
// returned row with has_edge.
void run_csr_traversals(const std::string& path) {
  Result<CsrFile> copied = read_csr(path);
  Result<MappedCsr> mapped_only = map_csr(path);
  Result<MappedCsr> opened = open_csr(path);
  // When read_csr refuses the file, both mapping readers must refuse it too, with exactly the same
  // message.
  require(mapped_only.is_ok() == copied.is_ok(), "map_csr and read_csr accept the same files");
  if (!copied.is_ok()) {
    require(mapped_only.error().message == copied.error().message && !opened.is_ok() &&
                opened.error().message == copied.error().message,
            "the mapping readers refuse what the reading one refuses, in the same words");
    return;
  }
  // Beyond read_csr's checks, open_csr checks every run and neighbour id.
  const bool checked = opened.is_ok();
  // When open_csr refuses a file that read_csr accepted, its message must name one of its two
  // extra checks. Any other message is a broken property.
  if (!checked) {
    const std::string& message = opened.error().message;
    require(message.starts_with("CSR offsets are inconsistent at vertex: ") ||
                message.starts_with("CSR neighbor id is outside num_vertices: "),
            "open_csr refuses only runs and ids beyond read_csr", message);
  }
  // The traversals run over the copy, so that files open_csr refuses still reach their checks.
  const CsrFile& copy = copied.value();
  // This view is over the heap copy, not the mapping.
  const CsrView csr(copy);
  if (checked) {
    // On files both readers accept, the copy and the mapping must agree field by field. std::equal
    // with both end iterators also compares the array lengths.
    const CsrView& mapped = opened.value().view;
    const auto same = [](U64Span mapped_array, const std::vector<std::uint64_t>& values) {
      return std::equal(mapped_array.begin(), mapped_array.end(), values.begin(), values.end());
    };
    require(copy.num_vertices == mapped.num_vertices && copy.num_edges == mapped.num_edges &&
                copy.flags == mapped.flags && same(mapped.offsets, copy.offsets) &&
                same(mapped.neighbors, copy.neighbors) && copy.eids.has_value() == mapped.eids.has_value() &&
                (!mapped.eids || same(*mapped.eids, *copy.eids)),
            "read_csr reads what open_csr maps");
  }

  const std::string header = setup(read_whole_file(path), "reading the header back").substr(0, kHeaderSize);
  const auto* header_bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  // Bytes 8 to 16 hold three 16-bit fields, each taken modulo num_vertices+1. For example, the
  // seeds' value 2<<32 | 4<<16 | 0 gives a=0, b=4, c=2. With six vertices the bound is 7, so a
  // field value of 6 yields the out-of-range vertex 6.
  const std::uint64_t choices = get_u64_le(header_bytes + 8);
  const std::uint64_t settings = get_u64_le(header_bytes + 16);
  // Vertices in range and one past it, so that both sides of the range check are reached.
  const std::uint64_t bound = csr.num_vertices + 1;
  const std::uint64_t a = (choices & 0xFFFF) % bound;
  const std::uint64_t b = ((choices >> 16) & 0xFFFF) % bound;
  const std::uint64_t c = ((choices >> 32) & 0xFFFF) % bound;
  // The settings pack max_depth into bits 0-2, min_depth into bits 3-4, fanout into bits 5-7 and
  // replacement into bit 8. For example, 3 | 2<<5 | 1<<8 gives max 3, min 0, fanout 2, with
  // replacement. min_depth can exceed max_depth, which reaches the argument checks.
  const std::uint32_t max_depth = settings & 7;
  const std::uint32_t min_depth = (settings >> 3) & 3;
  const std::uint64_t fanout = (settings >> 5) & 7;
  const bool replace = (settings >> 8) & 1;

  // num_vertices is always out of range, so every input also reaches the refusal path.
  // typed_neighbors must fail exactly when csr_neighbors_of does.
  for (const std::uint64_t vertex : {a, b, csr.num_vertices}) {
    Result<CsrNeighbors> run = csr_neighbors_of(csr, vertex);
    Result<std::vector<TypedNeighbor>> typed = typed_neighbors(typed_adjacency("knows", csr), vertex);
    require(run.is_ok() == typed.is_ok(), "typed neighbours fail as neighbours do");
    require(!checked || fails_only_on_arguments(run), "a checked graph has consistent runs");
    if (run.is_ok()) {
      require(typed.value().size() == run.value().neighbors.size(), "one typed row per neighbour");
      for (const std::uint64_t neighbor : run.value().neighbors) {
        require(has_edge(csr, vertex, neighbor, std::nullopt), "neighbour is an edge");
      }
    }
  }

  const std::vector<std::uint64_t> seeds = {a, b, c};
  // All three vertices are seeds, including any that fall one past the range.
  Result<std::vector<KHopRow>> hops = csr_k_hop(csr, seeds, min_depth, max_depth);
  require(!checked || fails_only_on_arguments(hops), "a checked graph walks without a bad run or id");
  if (hops.is_ok()) {
    for (const KHopRow& row : hops.value()) {
      // Every row's depth lies between the requested bounds, and its path must walk real edges
      // from the seed to the node.
      require(row.depth >= min_depth && row.depth <= max_depth, "k-hop depth in range");
      check_path(csr, row.path, row.seed, row.node, row.depth);
    }
  }

  // Searches a->b and b->c, so each input checks two pairs.
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
    Result<std::optional<GraphPath>> shortest = csr_shortest_path(csr, from, to, max_depth);
    require(!checked || fails_only_on_arguments(shortest), "a checked graph searches without a bad run or id");
    if (shortest.is_ok() && shortest.value().has_value()) {
      const GraphPath& found = *shortest.value();
      // A found path has at least one node and at most max_depth+1. Its step count is then checked
      // like a path of that depth.
      require(!found.nodes.empty() && found.nodes.size() <= std::size_t{max_depth} + 1, "shortest path length");
      check_path(csr, found, from, to, static_cast<std::uint32_t>(found.nodes.size() - 1));
    }
  }

  // A fanout field of 0 becomes nullopt, so both the absent argument and the values 1 to 7 are
  // reached.
  const std::optional<std::uint64_t> sample_fanout = fanout == 0 ? std::nullopt : std::optional(fanout);
  Result<std::vector<SampleRow>> sample = csr_neighbor_sample(csr, seeds, sample_fanout, replace);
  require(!checked || fails_only_on_arguments(sample), "a checked graph samples without a bad run");
  if (sample.is_ok()) {
    for (const SampleRow& row : sample.value()) {
      // Each sampled row, with its edge id, must be an edge of the file.
      require(has_edge(csr, row.src, row.dst, row.eid), "sampled row is an edge");
    }
  }
}

namespace {

// Slot by slot, with which slots rows reach (all of them at the top).
bool declared_nulls_in(const arrow::Array& array, const arrow::Field& field, const std::vector<bool>& reached) {
  // `valid` marks the slots that a row reaches and that are not null themselves. Children inherit
  // it, so a null under a null parent is never counted.
  std::vector<bool> valid(static_cast<std::size_t>(array.length()));
  for (int64_t i = 0; i < array.length(); ++i) {
    valid[static_cast<std::size_t>(i)] = reached[static_cast<std::size_t>(i)] && !array.IsNull(i);
    // The finding is a null in a reached slot of a non-nullable field. For example, if struct pair
    // is null at row 1, its member's null there is not reached.
    if (!field.nullable() && reached[static_cast<std::size_t>(i)] && array.IsNull(i)) return true;
  }
  const auto& type = *array.type();
  if (type.id() == arrow::Type::STRUCT) {
    const auto& parent = static_cast<const arrow::StructArray&>(array);
    for (int j = 0; j < type.num_fields(); ++j) {
      if (declared_nulls_in(*parent.field(j), *type.field(j), valid)) return true;
    }
  } else if (type.id() == arrow::Type::LIST || type.id() == arrow::Type::MAP) {
    // A map array is treated as a list array here, and its values are walked as the list's values.
    const auto& list = static_cast<const arrow::ListArray&>(array);
    std::vector<bool> values(static_cast<std::size_t>(list.values()->length()), false);
    for (int64_t i = 0; i < list.length(); ++i) {
      if (!valid[static_cast<std::size_t>(i)]) continue;
      // Only value slots inside a valid list's offsets are marked. For example, with offsets
      // [0,2,2] and list 1 null, values 0 and 1 are marked, from list 0 alone.
      for (int32_t k = list.value_offset(i); k < list.value_offset(i + 1); ++k) values[static_cast<std::size_t>(k)] = true;
    }
    return declared_nulls_in(*list.values(), *type.field(0), values);
  }
  return false;
}

}  // namespace

// Every top-level slot counts as reached, and the first column with a finding ends the search.
bool holds_declared_nulls(const arrow::RecordBatch& batch) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::vector<bool> all(static_cast<std::size_t>(batch.num_rows()), true);
    if (declared_nulls_in(*batch.column(i), *batch.schema()->field(i), all)) return true;
  }
  return false;
}

}  // namespace velmora::fuzz

// An allocation the allocator cannot make fails as it does outside the sanitizer (Arrow then
// reports it as out of memory) instead of aborting; libFuzzer's -malloc_limit_mb still reports
// any single request above the RSS limit, so sizes that inputs merely claim are caught.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// libFuzzer calls this once, before the first input. argc and argv are not used.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::initialize();
  return 0;
}
