// The row index of a store: every stored row's identifier, versions and place (chunk and row
// within it), and for a node store with a key column, each row's key. The engine keeps it in the
// store directory ("_rows.idx") and answers from it
//
//   lookup_keys      key values to the nids of the rows holding them at a snapshot
//   locate_ids       identifiers to the chunk and row of the version visible at a snapshot
//
// without reading the chunks. The key column's name lives in "_key.json" beside the manifest
// (appends rewrite the manifest and keep only the fields they know).
//
// The file is never trusted: its header, checksum, sizes, chunk places inside the manifest and
// the manifest state it claims to cover are checked, and anything else is rebuilt from the
// chunks. When it covers a prefix of the manifest's chunks, the newer chunks are read and added;
// a rewritten chunk (new path) changes the coverage and makes a rebuild. It is replaced whole
// through an AtomicFile. The hash tables are built when the file is loaded, not stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/adjacency_index.h"
#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {

inline constexpr std::string_view kRowIndexFileName = "_rows.idx";
inline constexpr std::string_view kKeyFileName = "_key.json";

// How key values are held: integers of any width as Int64 (UInt64 beyond its range is refused),
// text as UTF-8 bytes.
enum class KeyKind : std::uint32_t { kNone = 0, kInteger = 1, kText = 2 };

struct RowIndex {
  AdjacencyCoverage coverage;  // the manifest state the rows come from
  KeyKind key_kind = KeyKind::kNone;
  // One entry per stored row, in manifest order. `deleted` is kNotDeleted for a live row.
  std::vector<std::uint64_t> ids, created, deleted;
  std::vector<std::uint32_t> chunk, row;
  // Keys of the rows (key_kind kInteger: `int_keys`; kText: text_offsets[i]..[i + 1] of
  // `text`); a row whose key is null is marked in `key_null`.
  std::vector<std::int64_t> int_keys;
  std::vector<std::uint64_t> text_offsets;
  std::string text;
  std::vector<std::uint8_t> key_null;
  // Open addressing over row positions + 1 (0 is empty), built at load.
  std::vector<std::uint32_t> id_slots, key_slots;

  static constexpr std::uint64_t kNotDeleted = ~std::uint64_t{0};
  std::size_t size() const { return ids.size(); }
  // Whether row `i` is visible at `snapshot` (every row not deleted without one).
  bool visible(std::size_t i, std::optional<std::uint64_t> snapshot) const {
    if (!snapshot.has_value()) return deleted[i] == kNotDeleted;
    return created[i] <= *snapshot && (deleted[i] == kNotDeleted || *snapshot < deleted[i]);
  }
};

// The key column of a store, or none; set names it once (a store keeps its key: another name is
// refused with the store's mismatch code).
Result<std::optional<std::string>> load_store_key(const Store& store);
Status set_store_key(const Store& store, const std::string& column);

// The index for the store's manifest as it stands, through a small process-wide cache, built,
// extended and stored as described above.
Result<std::shared_ptr<const RowIndex>> load_row_index(const Store& store);

// Positions in the index of the row visible at `snapshot` for each key of `keys` (an integer or
// string array); -1 where there is none (nulls included).
Result<std::vector<std::int64_t>> find_keys(const RowIndex& index, const arrow::Array& keys,
                                            std::optional<std::uint64_t> snapshot);
// The same for identifiers.
std::vector<std::int64_t> find_ids(const RowIndex& index, std::span<const std::uint64_t> ids,
                                   std::optional<std::uint64_t> snapshot);
// Renders key `i` of `keys` for messages.
std::string key_text(const arrow::Array& keys, std::int64_t i);

// Refuses keys of an append to a keyed store: null, repeated within `keys`, or held by a live
// row of `index` (naming the value); nothing is written after a refusal.
Status check_new_keys(const Store& store, const RowIndex& index, const std::string& column, const arrow::Array& keys);

// The file's bytes and every check of them; failures are VLM-7081 naming what is wrong.
std::string encode_row_index_file(const RowIndex& index);
Result<RowIndex> decode_row_index_file(std::span<const std::uint8_t> bytes);

}  // namespace velmora
