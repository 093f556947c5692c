// Keys, rows by identifier and checked appends: the package's functions over a store's row
// index (core/key_index.h).
//
//   store_key        the key column of a store, set once at creation
//   checked_append   an append whose keys are unique among live rows, whose edge endpoints are
//                    live nodes of the declared classes, or given by key and resolved here
//   lookup_keys      key values to nids
//   locate_rows      identifiers to the chunk and row holding the visible version
//   store_rows_visible  whether every stored row is visible at a snapshot
#include <arrow/array/concatenate.h>

#include <cstring>

#include "ext/ext.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/key_index.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {

// Accepts only a three-item tuple. A None in the first two slots leaves that optional store name
// as it was, so the default of `out` stands. The third slot is converted as the by_key flag. On a
// wrong shape it raises TypeError and returns false.
bool convert(PyObject* value, ArgName name, EndpointOptions* out) {
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 3) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a tuple (src_store, dst_store, by_key)", name.function,
                 name.argument);
    return false;
  }
  // Index 0 fills src_store and index 1 fills dst_store; the conditional picks the target field
  // from the loop index.
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* item = PyTuple_GetItem(value, i);
    if (item == Py_None) continue;
    std::string text;
    if (!convert(item, name, &text)) return false;
    (i == 0 ? out->src_store : out->dst_store) = std::move(text);
  }
  return convert(PyTuple_GetItem(value, 2), name, &out->by_key);
}

namespace {

// Gathers one named column across all batches into a single array. With one batch its column is
// returned as is. With several, the pieces are concatenated in batch order: batches of 3 and 4
// rows give one 7-row array whose rows line up with the input's row numbers. The caller picks
// `error_code`, so a missing column is reported under the caller's own error code.
Result<std::shared_ptr<arrow::Array>> whole_column(const IpcBatchInput& input, const std::string& name,
                                                   const char* error_code) {
  const int at = first_field_index(*input.schema, name);
  if (at < 0) return make_error(error_code, "the rows lack the column " + quote_name(name));
  arrow::ArrayVector pieces;
  for (const auto& batch : input.batches) pieces.push_back(batch->column(at));
  if (pieces.size() == 1) return pieces.front();
  arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(pieces);
  if (!joined.ok()) return make_error(code::kArrow, "cannot join column " + quote_name(name) + ": " + joined.status().ToString());
  return *joined;
}

// Refuses when the edge store declares no class for this side. Otherwise it opens the named node
// store under that class IRI and returns its row index. The opened store is written to `*opened`
// so the caller keeps it for its name in later messages.
Result<std::shared_ptr<const RowIndex>> endpoint_index(const Store& edges, std::string_view bundle_path,
                                                       const std::optional<std::string>& class_iri,
                                                       const std::string& node_store, Store* opened) {
  if (!class_iri.has_value()) {
    return make_error(code::kEdgeAppend, "edge store " + quote_name(edges.manifest.local_name) +
                                             " declares no endpoint class");
  }
  VLM_ASSIGN(*opened, open_store_at(kNodeStoreTraits, bundle_path, *class_iri, node_store, false));
  return load_row_index(*opened);
}

// The endpoint column `side` given as key values, as the nids of the live nodes holding them.
Result<std::shared_ptr<arrow::Array>> resolve_endpoint(const IpcBatchInput& input, const char* side,
                                                       const RowIndex& nodes, const Store& node_store) {
  // Before any lookup, every key value of this side is gathered into one array, so row i of `keys`
  // is row i of the whole input.
  VLM_ASSIGN(std::shared_ptr<arrow::Array> keys, whole_column(input, side, code::kEdgeAppend));
  // An index with no key kind is only refused when the node store truly has no key. If a key
  // exists, the lookup goes ahead against the index as loaded.
  if (nodes.key_kind == KeyKind::kNone) {
    VLM_ASSIGN(std::optional<std::string> key, load_store_key(node_store));
    if (!key.has_value()) {
      return make_error(code::kEdgeAppend, "node store " + quote_name(node_store.manifest.local_name) +
                                               " has no key, so " + side + " cannot be given by key");
    }
  }
  // No snapshot is passed, so only live nodes match. The result holds one index position per key,
  // negative where nothing matched.
  Result<std::vector<std::int64_t>> rows = find_keys(nodes, *keys, std::nullopt);
  if (!rows.is_ok()) return make_error(code::kEdgeAppend, std::string(side) + ": " + rows.error().message);
  arrow::UInt64Builder builder;
  // Reserving the full length up front is what lets each UnsafeAppend below skip its capacity
  // check.
  if (!builder.Reserve(keys->length()).ok()) return make_error(code::kArrow, "out of memory");
  for (std::int64_t i = 0; i < keys->length(); ++i) {
    const std::int64_t row = rows.value()[static_cast<std::size_t>(i)];
    // The first unmatched key stops the whole resolution. For example, dst keys ["a","z"] with "z"
    // unknown are refused as "dst value … (row 1)".
    if (row < 0) {
      return make_error(code::kEdgeAppend, std::string(side) + " value " + key_text(*keys, i) + " (row " +
                                               std::to_string(i) + ") matches no live node of store " +
                                               quote_name(node_store.manifest.local_name));
    }
    // The index position found for the key is turned into that node's nid through the index's
    // parallel `ids` array.
    builder.UnsafeAppend(nodes.ids[static_cast<std::size_t>(row)]);
  }
  std::shared_ptr<arrow::Array> ids;
  if (!builder.Finish(&ids).ok()) return make_error(code::kArrow, "out of memory");
  return ids;
}

// Checks that every non-null nid in one endpoint column names a live node of the declared store.
Status check_endpoint_ids(const IpcBatchInput& input, const char* side, const RowIndex& nodes,
                          const Store& node_store) {
  VLM_ASSIGN(std::shared_ptr<arrow::Array> column, whole_column(input, side, code::kEdgeAppend));
  // A column of the wrong type passes here; the append itself then refuses it with its own
  // message.
  if (column->type_id() != arrow::Type::UINT64) return Status::ok();  // the append refuses it
  const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
  // The raw buffer also holds slots behind nulls. Those are copied and looked up too, but the
  // IsValid test below ignores their result.
  std::vector<std::uint64_t> values(ids.raw_values(), ids.raw_values() + ids.length());
  const std::vector<std::int64_t> rows = find_ids(nodes, values, std::nullopt);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Nulls are skipped and left for the append to judge. For nids [5, 9] where find_ids gives [2,
    // -1], the check refuses "dst 9 (row 1)".
    if (ids.IsValid(static_cast<std::int64_t>(i)) && rows[i] < 0) {
      return make_error(code::kEdgeAppend, std::string(side) + " " + std::to_string(values[i]) + " (row " +
                                               std::to_string(i) + ") is no live node of store " +
                                               quote_name(node_store.manifest.local_name));
    }
  }
  return Status::ok();
}

// The input with `src` and `dst` replaced by `ids` (whole columns, sliced per batch).
Result<IpcBatchInput> with_endpoints(const IpcBatchInput& input, const std::shared_ptr<arrow::Array>& src,
                                     const std::shared_ptr<arrow::Array>& dst) {
  // Rebuilds the input with both endpoint fields as non-nullable UInt64 and keeps the schema
  // metadata. The caller has already made sure both columns exist, so the indexes are not negative
  // here.
  arrow::FieldVector fields = input.schema->fields();
  const int src_at = first_field_index(*input.schema, "src");
  const int dst_at = first_field_index(*input.schema, "dst");
  fields[static_cast<std::size_t>(src_at)] = arrow::field("src", arrow::uint64(), false);
  fields[static_cast<std::size_t>(dst_at)] = arrow::field("dst", arrow::uint64(), false);
  IpcBatchInput out;
  out.schema = arrow::schema(fields, input.schema->metadata());
  out.total_rows = input.total_rows;
  // `offset` walks the whole resolved columns batch by batch. Batches of 3 and 4 rows take slices
  // [0,3) and [3,7), so the resolved nids stay on their original rows.
  std::int64_t offset = 0;
  for (const auto& batch : input.batches) {
    arrow::ArrayVector columns = batch->columns();
    columns[static_cast<std::size_t>(src_at)] = src->Slice(offset, batch->num_rows());
    columns[static_cast<std::size_t>(dst_at)] = dst->Slice(offset, batch->num_rows());
    out.batches.push_back(arrow::RecordBatch::Make(out.schema, batch->num_rows(), std::move(columns)));
    offset += batch->num_rows();
  }
  return out;
}

// Only endpoint columns that are present are checked; a missing src or dst passes here and is
// handled by the caller or the append.
Status check_endpoint_types(const IpcBatchInput& input) {
  for (const char* side : {"src", "dst"}) {
    const int at = first_field_index(*input.schema, side);
    if (at >= 0 && input.schema->field(at)->type()->id() != arrow::Type::UINT64) {
      return make_error(code::kEdgeAppend, std::string("edge 'src' and 'dst' must be UInt64 (nid) columns, not ") +
                                               input.schema->field(at)->type()->ToString() +
                                               "; by_key=True loads edges by the key values of their nodes");
    }
  }
  return Status::ok();
}

// Holds the parsed arguments of checked_append, filled by call.parse in the order of the Python
// signature.
struct CheckedAppend {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::string_view stream;
  std::uint64_t created_lsn = 0;
  std::optional<std::string> token;
  EndpointOptions endpoints;
};

}  // namespace

// Runs one of three paths. A node store checks key uniqueness under the store's lock. An edge
// store with by_key turns endpoint keys into nids before appending. An edge store given nids
// checks them against the declared node stores before appending.
Result<AppendResult> checked_append_batches(Store& store, const CheckedAppendOptions& options,
                                            const IpcBatchInput& input) {
  const std::uint64_t created_lsn = options.created_lsn;
  const std::optional<std::string_view> token = options.token;
  const AppendCheck& guard = options.guard;
  // Every append runs the caller's guard first, under the store's lock.
  auto append = [&](const IpcBatchInput& rows, const AppendCheck& check) {
    // With neither a caller guard nor a check, the store is appended to with no callback at all.
    if (!guard && !check) return append_batches(store, rows, created_lsn, token);
    // The guard runs first; if it fails, the path's own check is never reached.
    const AppendCheck both = [&](const Store& locked, const IpcBatchInput& locked_rows) -> Status {
      if (guard) VLM_TRY(guard(locked, locked_rows));
      return check ? check(locked, locked_rows) : Status::ok();
    };
    return append_batches(store, rows, created_lsn, token, both);
  };
  if (!store.traits->is_edge) {
    VLM_ASSIGN(std::optional<std::string> key, load_store_key(store));
    // A node store without a key needs no uniqueness check, so only the caller's guard, if any,
    // runs.
    if (!key.has_value()) return append(input, {});
    // The index is read under the store's lock, so two writers cannot both add one key.
    const AppendCheck check = [&key](const Store& locked, const IpcBatchInput& rows) -> Status {
      // The key column is found by the store key's name; a missing one is refused under the store
      // kind's append code.
      VLM_ASSIGN(std::shared_ptr<arrow::Array> keys, whole_column(rows, *key, locked.traits->append_code));
      VLM_ASSIGN(std::shared_ptr<const RowIndex> index, load_row_index(locked));
      return check_new_keys(locked, *index, *key, *keys);
    };
    return append(input, check);
  }
  // Empty input, or input lacking src or dst, goes straight to the append, which refuses or
  // accepts it with its own messages.
  if (input.total_rows == 0 || first_field_index(*input.schema, "src") < 0 ||
      first_field_index(*input.schema, "dst") < 0) {
    return append(input, {});  // refused there, with its message
  }
  const std::string& bundle_path = options.bundle_path;
  const EndpointOptions& endpoints = options.endpoints;
  // These three arrays are indexed by side: 0 is src and 1 is dst.
  const std::optional<std::string>* classes[] = {&store.manifest.src_class_iri, &store.manifest.dst_class_iri};
  const std::optional<std::string>* names[] = {&endpoints.src_store, &endpoints.dst_store};
  const char* sides[] = {"src", "dst"};
  // by_key is all or nothing: each side must declare its class and name a node store, or the whole
  // append is refused. Both sides are resolved before anything is written.
  if (endpoints.by_key) {
    std::shared_ptr<arrow::Array> resolved[2];
    for (int s = 0; s < 2; ++s) {
      if (!classes[s]->has_value() || !names[s]->has_value()) {
        return make_error(code::kEdgeAppend, std::string("by_key needs the edge store to declare its ") + sides[s] +
                                                 " class, and a node store of that class");
      }
      // Each side opens its own node store, which stays in scope while that side's keys are
      // resolved.
      Store nodes;
      VLM_ASSIGN(std::shared_ptr<const RowIndex> index,
                 endpoint_index(store, bundle_path, *classes[s], **names[s], &nodes));
      VLM_ASSIGN(resolved[s], resolve_endpoint(input, sides[s], *index, nodes));
    }
    // The append then sees only nid columns, with no extra check beyond the caller's guard.
    VLM_ASSIGN(IpcBatchInput by_id, with_endpoints(input, resolved[0], resolved[1]));
    return append(by_id, {});
  }
  // Without by_key the endpoints must already be UInt64 nids; any other type is refused here with
  // a hint about by_key.
  VLM_TRY(check_endpoint_types(input));
  for (int s = 0; s < 2; ++s) {
    // A side with no declared class or no named node store is not checked against any node store.
    if (!classes[s]->has_value() || !names[s]->has_value()) continue;
    Store nodes;
    VLM_ASSIGN(std::shared_ptr<const RowIndex> index,
               endpoint_index(store, bundle_path, *classes[s], **names[s], &nodes));
    VLM_TRY(check_endpoint_ids(input, sides[s], *index, nodes));
  }
  return append(input, {});
}

namespace {

// When `key` is given it is first stored through set_store_key. Either way, the function returns
// the store's key as loaded afterwards, or None when it has none.
VLM_PY_FUNCTION(store_key, "store_key(bundle_path, kind, iri, local_name, key=None)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::optional<std::string> key;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &key)) return nullptr;
  // The store work runs inside without_gil, and its error is raised in Python only after the
  // lambda returns.
  Result<std::optional<std::string>> result = without_gil([&]() -> Result<std::optional<std::string>> {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    if (key.has_value()) VLM_TRY(set_store_key(store, *key));
    return load_store_key(store);
  });
  if (!result.is_ok()) return to_py_err(result.error());
  return result.value() ? new_text(*result.value()) : Py_NewRef(Py_None);
}

VLM_PY_FUNCTION(checked_append,
                "checked_append(bundle_path, kind, iri, local_name, ipc_stream, created_lsn, token=None, "
                "endpoints=None)") {
  CheckedAppend request;
  if (!call.parse(&request.bundle_path, &request.kind, &request.iri, &request.local_name, &request.stream,
                  &request.created_lsn, &request.token, &request.endpoints)) {
    return nullptr;
  }
  Result<AppendResult> appended = without_gil([&]() -> Result<AppendResult> {
    VLM_ASSIGN(Store store, open_store_at(*request.kind.traits, request.bundle_path, request.iri, request.local_name, false));
    VLM_ASSIGN(IpcBatchInput input, read_ipc_batches(request.stream));
    // The token starts empty and is set only when one was given. The view refers to request.token,
    // which outlives the append. The trailing {} leaves the caller guard empty.
    CheckedAppendOptions options{request.bundle_path, request.created_lsn, std::nullopt, request.endpoints, {}};
    if (request.token) options.token = *request.token;
    return checked_append_batches(store, options, input);
  });
  if (!appended.is_ok()) return to_py_err(appended.error());
  // The result is converted by the traits of the store's kind.
  return new_append_result(*request.kind.traits, appended.value());
}

// Copies a buffer's raw bytes, in native byte order, into a Python bytes object.
PyObject* bytes_of(const void* data, std::size_t size) {
  return new_bytes(std::string_view(static_cast<const char*>(data), size));
}

// (nids as UInt64 bytes, found flags as bytes of 0/1) for the keys of an IPC stream's first column.
VLM_PY_FUNCTION(lookup_keys, "lookup_keys(bundle_path, iri, local_name, keys_stream, snapshot_lsn=None)") {
  std::string bundle_path;
  std::string iri;
  std::string local_name;
  std::string_view stream;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &iri, &local_name, &stream, &snapshot_lsn)) return nullptr;
  std::vector<std::uint64_t> nids;
  std::vector<std::uint8_t> found;
  Status status = without_gil([&]() -> Status {
    VLM_ASSIGN(const Store store, open_store_at(kNodeStoreTraits, bundle_path, iri, local_name, false));
    VLM_ASSIGN(std::optional<std::string> key, load_store_key(store));
    if (!key.has_value()) {
      return make_error(code::kNodeMismatch, "node store " + quote_name(local_name) + " has no key to look up");
    }
    VLM_ASSIGN(IpcBatchInput input, read_ipc_batches(stream));
    // Exactly one key column is accepted; anything else is refused.
    if (input.schema->num_fields() != 1) return make_error(code::kArrow, "lookup keys must be one column");
    VLM_ASSIGN(std::shared_ptr<const RowIndex> index, load_row_index(store));
    // Unmatched keys keep nid 0, so only the found flags tell "nid 0" apart from "no match".
    nids.assign(input.total_rows, 0);
    found.assign(input.total_rows, 0);
    std::size_t at = 0;
    // `at` counts across batches, so results stay in input row order. Keys ["a","b"] where only
    // "b" matches a node with nid 17 give nids [0,17] and flags [0,1].
    for (const auto& batch : input.batches) {
      // With no snapshot, only live rows match; with one, rows visible at that LSN match.
      VLM_ASSIGN(std::vector<std::int64_t> rows, find_keys(*index, *batch->column(0), snapshot_lsn));
      for (const std::int64_t row : rows) {
        if (row >= 0) {
          nids[at] = index->ids[static_cast<std::size_t>(row)];
          found[at] = 1;
        }
        ++at;
      }
    }
    return Status::ok();
  });
  if (!status.is_ok()) return to_py_err(status.error());
  PyRef first(bytes_of(nids.data(), nids.size() * sizeof(std::uint64_t)));
  PyRef second(bytes_of(found.data(), found.size()));
  // If either bytes object could not be made, nullptr is returned and no tuple is built.
  if (!first || !second) return nullptr;
  // PyTuple_Pack takes its own references, so the PyRef holders can release theirs.
  return PyTuple_Pack(2, first.get(), second.get());
}

// (chunk numbers, rows within them) as UInt64 bytes for identifiers given as UInt64 bytes; the
// first identifier with no row visible at the snapshot is refused with the store's missing code.
VLM_PY_FUNCTION(locate_rows, "locate_rows(bundle_path, kind, iri, local_name, ids, snapshot_lsn=None)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::string_view id_bytes;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &id_bytes, &snapshot_lsn)) return nullptr;
  std::vector<std::uint64_t> chunks;
  std::vector<std::uint64_t> rows;
  Status status = without_gil([&]() -> Status {
    const StoreTraits& traits = *kind.traits;
    // The byte length must be a whole number of 8-byte ids: 16 bytes give 2 ids, while 12 bytes
    // are refused.
    if (id_bytes.size() % sizeof(std::uint64_t) != 0) return make_error(code::kArrow, "ids must be UInt64 bytes");
    std::vector<std::uint64_t> ids(id_bytes.size() / sizeof(std::uint64_t));
    // Copying with memcpy reads the ids whatever the alignment of the Python buffer. An empty
    // buffer is never copied.
    if (!ids.empty()) std::memcpy(ids.data(), id_bytes.data(), id_bytes.size());
    VLM_ASSIGN(const Store store, open_store_at(traits, bundle_path, iri, local_name, false));
    VLM_ASSIGN(std::shared_ptr<const RowIndex> index, load_row_index(store));
    const std::vector<std::int64_t> found = find_ids(*index, ids, snapshot_lsn);
    chunks.reserve(ids.size());
    rows.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // One missing id refuses the whole call. The message says "visible" when a snapshot was
      // given and "live" otherwise.
      if (found[i] < 0) {
        return make_error(traits.missing_code, std::string(traits.id_column) + " " + std::to_string(ids[i]) +
                                                   " is no " + (snapshot_lsn ? "visible" : "live") + " row of " +
                                                   traits.store_word + " store " + quote_name(local_name));
      }
      // `found` holds index positions, and the index's chunk and row arrays turn each position
      // into its storage place.
      chunks.push_back(index->chunk[static_cast<std::size_t>(found[i])]);
      rows.push_back(index->row[static_cast<std::size_t>(found[i])]);
    }
    return Status::ok();
  });
  if (!status.is_ok()) return to_py_err(status.error());
  PyRef first(bytes_of(chunks.data(), chunks.size() * sizeof(std::uint64_t)));
  PyRef second(bytes_of(rows.data(), rows.size() * sizeof(std::uint64_t)));
  if (!first || !second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

// Whether every stored row of the store is visible at the snapshot: then the engine's adjacency
// of an edge store is exactly the graph at that snapshot. Answered from the row index.
VLM_PY_FUNCTION(store_rows_visible, "store_rows_visible(bundle_path, kind, iri, local_name, snapshot_lsn)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::uint64_t snapshot_lsn = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &snapshot_lsn)) return nullptr;
  bool all_visible = true;
  Status status = without_gil([&]() -> Status {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    VLM_ASSIGN(std::shared_ptr<const RowIndex> index, load_row_index(store));
    // The loop stops at the first row that is not visible. An empty index leaves the answer true.
    for (std::size_t i = 0; i < index->size() && all_visible; ++i) all_visible = index->visible(i, snapshot_lsn);
    return Status::ok();
  });
  if (!status.is_ok()) return to_py_err(status.error());
  return PyBool_FromLong(all_visible ? 1 : 0);
}

// One chunk's rows (all, or those visible at the snapshot) with only `columns` decoded, in the
// order asked; a name the chunk lacks is refused.
PyMethodDef kKeyFunctions[] = {
    VLM_PY_DEF(store_key),
    VLM_PY_DEF(checked_append),
    VLM_PY_DEF(lookup_keys),
    VLM_PY_DEF(locate_rows),
    VLM_PY_DEF(store_rows_visible),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the five key functions to the module; it returns whether the addition succeeded.
bool register_keys(PyObject* module) { return add_functions(module, kKeyFunctions); }

}  // namespace velmora::py
