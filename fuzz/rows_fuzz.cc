// Row index files ("_rows.idx") of a keyed node store: the input takes the file's place and the
// store's index is loaded and used. A file that is not exactly right must be rebuilt from the
// chunks, never read as an index; a loaded index answers only with its own rows. The input's first byte is a flag, the rest the file: with an
// odd flag the file's trailing CRC-32 is recomputed, so that mutations reach the size, offset
// and coverage checks behind it.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/key_index.h"

namespace {

using namespace velmora;
using namespace velmora::fuzz;

// A keyed store of two chunks, made once per process.
const Store& keyed_store() {
  static const Store store = [] {
    const fs::path root = scratch_dir() / "rows.vlmr";
    Bundle bundle = setup(create_bundle(root.string(), true), "creating the bundle");
    Store created = setup(open_node_store(bundle, class_iri("Person"), "people", true), "creating the store");
    setup(set_store_key(created, "name"), "setting the key");
    for (const BatchPtr& batch : people_batches()) {
      setup(append_batch_ipc_stream(created, ipc_stream({batch}), 1).status(), "appending people");
    }
    return created;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Store& store = keyed_store();
  if (size == 0) return 0;
  const bool fix_checksum = (data[0] & 1) != 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (fix_checksum && bytes.size() >= kHeaderSize + 4) {
    auto* body = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::size_t checksum_start = bytes.size() - 4;
    put_u32_le(body + checksum_start, crc32(body + kHeaderSize, checksum_start - kHeaderSize));
  }
  try {
    put_file(store.dir / std::string(kRowIndexFileName), bytes);
    Result<std::shared_ptr<const RowIndex>> index = load_row_index(store);
    require(index.is_ok(), "a damaged row index is rebuilt", index.is_ok() ? "" : index.error().message);
    const auto keys = array_of(arrow::utf8(), R"(["Ada", "\u674e", "nobody", null])");
    // A file whose checksum was made to match may carry other keys than the chunks (the checksum
    // guards against damage, not forgery); whatever it says, answers are rows of the index.
    Result<std::vector<std::int64_t>> found = find_keys(*index.value(), *keys, std::nullopt);
    require(found.is_ok(), "a lookup of text keys", found.is_ok() ? "" : found.error().message);
    for (const std::int64_t row : found.value()) {
      require(row >= -1 && row < static_cast<std::int64_t>(index.value()->size()), "a row of the index");
    }
    const std::uint64_t ids[] = {0, 4, 5, ~std::uint64_t{0}};
    for (const std::int64_t row : find_ids(*index.value(), ids, 1)) {
      require(row >= -1 && row < static_cast<std::int64_t>(index.value()->size()), "a row of the index");
    }
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
