// IPC stream input to append: the input is appended twice to a fresh node store and to a fresh
// edge store of a scratch bundle (the second append meets the first chunk's schema), and what
// was written is scanned back. Stores are made anew for every input so that a run never
// depends on the runs before it; the store directories are emptied every kResetRuns inputs.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "fuzz_support.h"
#include "velmoradb/core/storage.h"

namespace velmora::fuzz {
namespace {

constexpr std::uint64_t kResetRuns = 256;

// Every row costs 16 bytes of stored identifier and version columns, whatever the input holds,
// and a batch without columns (or of null-type columns) claims any number of rows in a few
// bytes. Batches above kMaxRows would be written out in full, too slow to fuzz, or ask for
// more than libFuzzer's malloc limit; they are skipped, except counts from kUnsizableRows up,
// whose columns cannot even be sized and must fail before anything is allocated.
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 16;
constexpr std::uint64_t kUnsizableRows = std::uint64_t{1} << 60;

const Bundle& scratch_bundle() {
  static const Bundle bundle = setup(create_bundle((scratch_dir() / "a").string(), false), "creating the bundle");
  return bundle;
}

std::uint64_t scanned_rows(const Store& store, std::uint64_t snapshot_lsn) {
  std::uint64_t rows = 0;
  Result<std::vector<std::shared_ptr<arrow::Buffer>>> streams = scan_store_ipc_streams(store, snapshot_lsn);
  require(streams.is_ok(), "a store the engine wrote scans", streams.is_ok() ? "" : streams.error().message);
  for (const auto& stream : streams.value()) {
    Result<IpcStream> read = read_ipc_stream(stream);
    require(read.is_ok(), "a scanned stream reads", read.is_ok() ? "" : read.error().message);
    rows += read.value().total_rows;
  }
  return rows;
}

void append_twice(Store store, std::string_view input) {
  Result<AppendResult> first = append_batch_ipc_stream(store, input, 1);
  if (!first.is_ok()) return;
  Result<AppendResult> second = append_batch_ipc_stream(store, input, 2);
  require(second.is_ok(), "the same stream appends again", second.is_ok() ? "" : second.error().message);
  const std::uint64_t rows = first.value().row_count;
  require(first.value().start == 0 && first.value().end == rows && second.value().start == rows &&
              second.value().end == 2 * rows,
          "identifiers follow on");
  Result<StoreSummary> summary = scan_store_summary(store);
  require(summary.is_ok() && summary.value().row_count == 2 * rows && summary.value().chunk_count == 2,
          "the summary counts both chunks", summary.is_ok() ? "" : summary.error().message);
  require(scanned_rows(store, 1) == rows && scanned_rows(store, 2) == 2 * rows, "each snapshot sees its appends");
}

bool worth_appending(std::string_view input) {
  Result<IpcBatchInput> read = read_ipc_batches(input);
  if (!read.is_ok()) return true;  // the append fails the same way
  for (const BatchPtr& batch : read.value().batches) {
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    if (rows > kMaxRows) return rows >= kUnsizableRows;
  }
  return true;
}

void run(std::string_view input) {
  if (!worth_appending(input)) return;
  static std::uint64_t runs = 0;
  const Bundle& bundle = scratch_bundle();
  if (++runs % kResetRuns == 0) {
    for (const char* directory : {"nodes", "edges"}) {
      fs::remove_all(bundle.child({directory}));
      setup(make_directories(bundle.child({directory})), "emptying the store directories");
    }
  }
  const std::string name = "s" + std::to_string(runs);
  append_twice(setup(open_node_store(bundle, class_iri(name), name, true), "a fresh node store"), input);
  append_twice(setup(open_edge_store(bundle, kKnowsIri, name, std::nullopt, std::nullopt, true), "a fresh edge store"),
               input);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    velmora::fuzz::run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
