// StoreHandle: one node or edge store of a bundle, its bundle checked and its directory and
// manifest resolved once, then reused by every append and schema read of the Python store object
// that holds it.
//
//   open_store_handle(bundle_path, kind, iri, local_name)   the handle of an existing store
//   handle.append(data, created_lsn, token, endpoints, expected_end)
//                      rows from an Arrow C stream (a PyCapsule "arrow_array_stream", or an object
//                      with __arrow_c_stream__) or Arrow IPC stream bytes
//   handle.schema()    the first chunk's schema as an IPC schema message, or None
//   handle.chunks()    the chunks the manifest lists now, as (index, path, rows, start, end)
//   handle.end_id()    the end of the last chunk the handle has seen, without reading anything
//
// The manifest the handle keeps is a hint, never the truth an append builds on: every append
// reads the manifest again under the store's lock (other threads and processes append too), and
// the handle keeps the manifest that append put in place.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/align_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "ext/ext.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/index_cache.h"

namespace velmora::py {
namespace {

// An argument taken as the object it is, borrowed for the call.
struct AnyObject {
  PyObject* object = nullptr;
};

bool convert(PyObject* value, ArgName, AnyObject* out) {
  out->object = value;
  return true;
}

// Which file a chunk's path names, and which version of it: chunk files are never written again
// in place, so a file with another identity is another chunk (one rolled back and written anew).
std::optional<FileIdentity> identity_of(const Store& store, const ChunkRef& chunk) {
  Result<fs::path> path = chunk_file(store, chunk);
  if (!path.is_ok()) return std::nullopt;
  return FileIdentity::of(path.value());
}

struct HandleState {
  std::string bundle_path;
  std::mutex mutex;  // guards what follows; never held across a change of the interpreter lock
  Store store;
  // The manifest was read moments ago by the call that opened the handle and no schema lookup
  // has relied on it yet: the first lookup may, instead of reading it again.
  bool manifest_unused = true;
  std::optional<std::string> schema_message;  // of the chunk `schema_chunk` names
  std::string schema_chunk;
  std::optional<FileIdentity> schema_file;  // that chunk's file when the schema was read
};

struct StoreHandleObject {
  PyObject_HEAD
  HandleState* state;
};

PyObject* g_store_handle_type = nullptr;

HandleState& state_of(PyObject* self) { return *reinterpret_cast<StoreHandleObject*>(self)->state; }

void store_handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<StoreHandleObject*>(self)->state;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

std::uint64_t end_of(const StoreManifest& manifest) {
  return manifest.chunks.empty() ? 0 : manifest.chunks.back().end;
}

// The manifest in place now, for the store `store` names (a store put in its place under another
// IRI is refused, as opening it would be).
Result<StoreManifest> reload_manifest(const Store& store) {
  VLM_ASSIGN(StoreManifest manifest, load_store_manifest(*store.traits, store.dir));
  if (manifest.iri != store.manifest.iri) {
    return make_error(store.traits->mismatch_code, std::string(store.traits->store_word) + " store " +
                                                       quote_name(store.manifest.local_name) + " now holds " +
                                                       store.traits->kind + " " + quote_name(manifest.iri));
  }
  return manifest;
}

// Every batch of an Arrow C stream, read holding the interpreter lock: a stream made in Python
// (a pyarrow reader over a generator, a library's own producer) may call back into Python
// without taking the lock itself. Reading hands over the producer's memory and copies nothing;
// the checks, which touch every value, run later without the lock.
Result<IpcBatchInput> read_c_stream(PyObject* capsule, const IpcReadErrors& errors) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return make_error(errors.code, std::string(errors.stream_prefix) + "the capsule holds no Arrow C stream");
  }
  if (stream->release == nullptr) {
    return make_error(errors.code, std::string(errors.stream_prefix) + "the stream was already consumed");
  }
  // The producer's stream and batches are its own to release, through Python.
  struct Imported {
    std::shared_ptr<arrow::RecordBatchReader> reader;
    IpcBatchInput input;
  };
  LentByPython<Imported> imported;
  {
    auto reader = arrow::ImportRecordBatchReader(stream);  // takes the stream over, released or not
    if (!reader.ok()) return make_error(errors.code, std::string(errors.stream_prefix) + reader.status().ToString());
    imported->reader = std::move(*reader);
  }
  IpcBatchInput& input = imported->input;
  input.schema = imported->reader->schema();
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status next = imported->reader->ReadNext(&batch);
    if (!next.ok()) return make_error(errors.code, std::string(errors.stream_prefix) + next.ToString());
    if (batch == nullptr) break;
    if (!batch->schema()->Equals(*input.schema, false)) {
      return make_error(errors.code, std::string(errors.stream_prefix) + "a batch's schema differs from the stream's");
    }
    input.total_rows += static_cast<std::uint64_t>(batch->num_rows());
    input.batches.push_back(std::move(batch));
  }
  return std::move(input);
}

// One value of a view column, or nothing when the view points outside the column's data or
// its prefix disagrees with the bytes it points at (what a full validation refuses too).
std::optional<std::string_view> checked_view(const arrow::BinaryViewType::c_type& view,
                                             const std::vector<std::shared_ptr<arrow::Buffer>>& buffers) {
  const int32_t size = view.size();
  if (size < 0) return std::nullopt;
  if (view.is_inline()) return std::string_view(reinterpret_cast<const char*>(view.inlined.data.data()), size);
  // buffers[0] is the validity bitmap, buffers[1] the views, the rest hold the long values.
  const int64_t index = static_cast<int64_t>(view.ref.buffer_index) + 2;
  if (view.ref.buffer_index < 0 || index >= static_cast<int64_t>(buffers.size())) return std::nullopt;
  const std::shared_ptr<arrow::Buffer>& data = buffers[static_cast<std::size_t>(index)];
  if (data == nullptr || view.ref.offset < 0 ||
      static_cast<int64_t>(view.ref.offset) + size > data->size()) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const char*>(data->data()) + view.ref.offset;
  if (std::memcmp(bytes, view.ref.prefix.data(), arrow::BinaryViewType::kPrefixSize) != 0) return std::nullopt;
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

VelmoraError invalid_view(const arrow::Array& column, int64_t row, const IpcReadErrors& errors) {
  return make_error(errors.code, std::string(errors.batch_prefix) + "view " + std::to_string(row) + " of a " +
                                     column.type()->ToString() + " column is not a valid view of its data");
}

// A string_view or binary_view column (its structure checked) in the plain layout a store keeps,
// each view checked as it is copied behind 32-bit offsets. The plain column is then validated as
// any other (UTF-8 for strings): copying first halves the work a full validation of the views
// would take. The values are copied in one pass into room for all the column's data buffers and
// inline values, which holds them unless views share bytes; then a pass that sizes them comes first.
Result<std::shared_ptr<arrow::Array>> plain_column(const arrow::Array& column, std::shared_ptr<arrow::DataType> type,
                                                   const IpcReadErrors& errors) {
  const auto& views = static_cast<const arrow::BinaryViewArray&>(column);
  const arrow::BinaryViewType::c_type* raw = views.raw_values();
  const std::vector<std::shared_ptr<arrow::Buffer>>& buffers = views.data()->buffers;
  const int64_t length = views.length();
  const bool all_valid = views.null_count() == 0;
  int64_t room = length * arrow::BinaryViewType::kInlineSize;
  for (std::size_t k = 2; k < buffers.size(); ++k) room += buffers[k] != nullptr ? buffers[k]->size() : 0;
  if (room > std::numeric_limits<int32_t>::max()) {
    room = 0;
    for (int64_t i = 0; i < length; ++i) {
      if (!all_valid && !views.IsValid(i)) continue;
      const std::optional<std::string_view> value = checked_view(raw[i], buffers);
      if (!value) return invalid_view(column, i, errors);
      room += static_cast<int64_t>(value->size());
    }
    if (room > std::numeric_limits<int32_t>::max()) {
      return make_error(errors.code, std::string(errors.batch_prefix) + "a " + column.type()->ToString() +
                                         " column holds more than 2 GiB of values; split the rows with chunk_rows");
    }
  }
  auto offsets = arrow::AllocateBuffer((length + 1) * static_cast<int64_t>(sizeof(int32_t)));
  // Past `room`, space for one whole inline value: short values are copied whole, in two moves.
  constexpr int64_t kSlack = arrow::BinaryViewType::kInlineSize;
  auto data = arrow::AllocateResizableBuffer(room + kSlack);
  if (!offsets.ok() || !data.ok()) return make_error(code::kArrow, "out of memory");
  auto* offset = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  std::uint8_t* out = (*data)->mutable_data();
  int64_t at = 0;
  for (int64_t i = 0; i < length; ++i) {
    offset[i] = static_cast<int32_t>(at);
    if (!all_valid && !views.IsValid(i)) continue;
    const arrow::BinaryViewType::c_type& view = raw[i];
    if (view.is_inline() && view.size() >= 0 && at + view.size() <= room) {
      std::memcpy(out + at, view.inlined.data.data(), arrow::BinaryViewType::kInlineSize);
      at += view.size();
      continue;
    }
    const std::optional<std::string_view> value = checked_view(view, buffers);
    if (!value) return invalid_view(column, i, errors);
    if (at + static_cast<int64_t>(value->size()) > room) {
      // Views that share bytes hold more than the buffers: size the values first, then copy.
      int64_t total = at;
      for (int64_t j = i; j < length; ++j) {
        if (!all_valid && !views.IsValid(j)) continue;
        const std::optional<std::string_view> rest = checked_view(raw[j], buffers);
        if (!rest) return invalid_view(column, j, errors);
        total += static_cast<int64_t>(rest->size());
      }
      if (total > std::numeric_limits<int32_t>::max()) {
        return make_error(errors.code, std::string(errors.batch_prefix) + "a " + column.type()->ToString() +
                                           " column holds more than 2 GiB of values; split the rows with chunk_rows");
      }
      if (!(*data)->Resize(total + kSlack, false).ok()) return make_error(code::kArrow, "out of memory");
      room = total;
      out = (*data)->mutable_data();
    }
    if (!value->empty()) std::memcpy(out + at, value->data(), value->size());
    at += static_cast<int64_t>(value->size());
  }
  offset[length] = static_cast<int32_t>(at);
  if (!(*data)->Resize(at, false).ok()) return make_error(code::kArrow, "out of memory");
  std::shared_ptr<arrow::Buffer> validity;
  if (!all_valid) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), views.null_bitmap_data(), views.offset(),
                                              length);
    if (!copied.ok()) return make_error(code::kArrow, "out of memory");
    validity = std::move(*copied);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), length,
                                                 {std::move(validity), std::move(*offsets), std::move(*data)},
                                                 views.null_count()));
}

// What the plain layout of a top-level view column is, or nullptr for any other column.
std::shared_ptr<arrow::DataType> plain_type(const arrow::DataType& type) {
  if (type.id() == arrow::Type::STRING_VIEW) return arrow::utf8();
  if (type.id() == arrow::Type::BINARY_VIEW) return arrow::binary();
  return nullptr;
}

// The batch with its top-level view columns in the plain layout: a store keeps plain layouts,
// which every reader takes. The package leaves these to the engine, which copies them once.
// `schema` is the batch's schema with those columns plain.
Result<BatchPtr> views_plain(const BatchPtr& batch, const std::shared_ptr<arrow::Schema>& schema,
                             const std::vector<int>& views, const IpcReadErrors& errors) {
  if (views.empty()) return batch;
  arrow::ArrayVector columns = batch->columns();
  for (int i : views) {
    auto& column = columns[static_cast<std::size_t>(i)];
    VLM_ASSIGN(column, plain_column(*column, schema->field(i)->type(), errors));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

// The input's schema with its top-level view columns plain, and their places.
std::vector<int> plain_schema(IpcBatchInput& input) {
  arrow::FieldVector fields = input.schema->fields();
  std::vector<int> views;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    if (std::shared_ptr<arrow::DataType> plain = plain_type(*fields[static_cast<std::size_t>(i)]->type())) {
      fields[static_cast<std::size_t>(i)] = fields[static_cast<std::size_t>(i)]->WithType(plain);
      views.push_back(i);
    }
  }
  if (!views.empty()) input.schema = arrow::schema(std::move(fields), input.schema->metadata());
  return views;
}

// Batches decoded from IPC bytes, checked in full there, with their view columns plain.
Status store_views_plain(IpcBatchInput& input, const IpcReadErrors& errors) {
  const std::vector<int> views = plain_schema(input);
  for (auto& batch : input.batches) {
    VLM_ASSIGN(batch, views_plain(batch, input.schema, views, errors));
  }
  return Status::ok();
}

// The checks every batch from outside the engine gets, as a decoded IPC stream's do, with view
// columns made plain on the way: their structure is checked first, each view as it is copied,
// and the plain column in full with the rest of the batch.
Status check_c_stream_input(IpcBatchInput& input, const IpcReadErrors& errors) {
  VLM_TRY(check_schema_text(*input.schema, errors));
  const std::vector<int> views = plain_schema(input);
  for (auto& batch : input.batches) {
    if (!views.empty()) {
      auto aligned = arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                                  arrow::default_memory_pool());
      if (!aligned.ok()) return make_error(errors.code, std::string(errors.batch_prefix) + aligned.status().ToString());
      const arrow::Status structure = (*aligned)->Validate();
      if (!structure.ok()) return make_error(errors.code, std::string(errors.batch_prefix) + structure.ToString());
      VLM_ASSIGN(batch, views_plain(*aligned, input.schema, views, errors));
    }
    VLM_ASSIGN(batch, check_outside_batch(std::move(batch), errors));
  }
  return Status::ok();
}

// `data` as a capsule: itself, or what its __arrow_c_stream__ gives; nullptr (no error set) when
// it is neither.
PyObject* stream_capsule(PyObject* data) {
  if (PyCapsule_CheckExact(data)) return Py_NewRef(data);
  PyRef method(PyObject_GetAttrString(data, "__arrow_c_stream__"));
  if (!method) {
    PyErr_Clear();
    return nullptr;
  }
  return PyObject_CallNoArgs(method.get());
}

VLM_PY_FUNCTION(open_store_handle, "open_store_handle(bundle_path, kind, iri, local_name)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name)) return nullptr;
  Result<Store> store = without_gil([&] { return open_store_at(*kind.traits, bundle_path, iri, local_name, false); });
  if (!store.is_ok()) return to_py_err(store.error());
  auto state = std::make_unique<HandleState>();
  state->bundle_path = std::move(bundle_path);
  state->store = std::move(store).value();
  PyObject* object = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(g_store_handle_type), 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<StoreHandleObject*>(object)->state = state.release();
  return object;
}

// Appends `data` as one chunk. With `expected_end`, the append goes ahead only if the store's
// last chunk still ends there under the lock (what a caller noted before, to undo the append
// later), and answers None, writing nothing, when it does not.
VLM_PY_METHOD(append, "append($self, data, created_lsn, token=None, endpoints=None, expected_end=None)") {
  AnyObject given;
  std::uint64_t created_lsn = 0;
  std::optional<std::string> token;
  EndpointOptions endpoints;
  std::optional<std::uint64_t> expected_end;
  if (!call.parse(&given, &created_lsn, &token, &endpoints, &expected_end)) return nullptr;
  PyObject* data = given.object;
  HandleState& state = state_of(self);
  Store store;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    store = state.store;
  }
  const StoreTraits& traits = *store.traits;
  const IpcReadErrors errors = {traits.append_code, "invalid Arrow C stream: ", "invalid Arrow batch: "};

  std::string_view ipc_bytes;
  LentByPython<IpcBatchInput> lent;  // dropped holding the lock: its memory may belong to Python objects
  IpcBatchInput& input = *lent;
  bool from_bytes = PyBytes_Check(data);
  if (from_bytes) {
    if (!convert(data, ArgName{"append", "data"}, &ipc_bytes)) return nullptr;
  } else {
    PyRef capsule(stream_capsule(data));
    if (!capsule) {
      if (PyErr_Occurred()) return nullptr;
      PyRef type_name(PyType_GetName(Py_TYPE(data)));
      if (!type_name) return nullptr;
      PyErr_Format(PyExc_TypeError,
                   "append() argument 'data' must be an Arrow C stream capsule, an object with "
                   "__arrow_c_stream__ or bytes, not %U",
                   type_name.get());
      return nullptr;
    }
    Result<IpcBatchInput> read = read_c_stream(capsule.get(), errors);
    if (!read.is_ok()) return to_py_err(read.error());
    input = std::move(read).value();
  }

  bool stale = false;
  CheckedAppendOptions options{state.bundle_path, created_lsn, std::nullopt, endpoints, {}};
  if (token) options.token = *token;
  if (expected_end.has_value()) {
    options.guard = [&stale, &expected_end](const Store& locked, const IpcBatchInput&) -> Status {
      if (end_of(locked.manifest) == *expected_end) return Status::ok();
      stale = true;
      return make_error(locked.traits->append_code, "the store's last chunk has moved since its end was noted");
    };
  }
  Result<AppendResult> appended = without_gil([&]() -> Result<AppendResult> {
    if (from_bytes) {
      VLM_ASSIGN(input, read_ipc_batches(ipc_bytes));
      VLM_TRY(store_views_plain(input, errors));
    } else {
      VLM_TRY(check_c_stream_input(input, errors));
    }
    return checked_append_batches(store, options, input);
  });
  {
    // The manifest was read under the store's lock (and replaced, when the append wrote): the
    // freshest the handle can have. A refusal before the lock leaves it as it was, and one under
    // the lock is not told apart from that, so only a store appended to (or found moved on)
    // counts as freshly read.
    std::lock_guard<std::mutex> guard(state.mutex);
    state.store.manifest = std::move(store.manifest);
    if (appended.is_ok() || stale) state.manifest_unused = true;
  }
  if (stale) Py_RETURN_NONE;
  if (!appended.is_ok()) return to_py_err(appended.error());
  return new_append_result(traits, appended.value());
}

VLM_PY_METHOD(schema, "schema($self)") {
  if (!call.parse()) return nullptr;
  HandleState& state = state_of(self);
  Store store;
  bool reload = false;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    const std::vector<ChunkRef>& chunks = state.store.manifest.chunks;
    if (state.schema_message && !chunks.empty() && chunks.front().path == state.schema_chunk) {
      // The first chunk the handle last saw is still the one the schema came from, unless it was
      // rolled back and written anew since (by this process or another): a stat, not a read.
      if (identity_of(state.store, chunks.front()) == state.schema_file) return new_bytes(*state.schema_message);
      state.manifest_unused = false;
    }
    store = state.store;
    reload = !state.manifest_unused;
    state.manifest_unused = false;
  }
  struct Found {
    std::optional<std::string> message;
    std::string chunk;
    std::optional<FileIdentity> file;
  };
  Result<Found> found = without_gil([&]() -> Result<Found> {
    // A schema read from a manifest that is gone by now fails on the chunk it named, which a
    // rewrite may have replaced: the manifest in place now answers.
    for (int attempt = 0;; ++attempt) {
      if (reload) {
        VLM_ASSIGN(store.manifest, reload_manifest(store));
      }
      if (store.manifest.chunks.empty()) return Found{};
      const std::optional<FileIdentity> file = identity_of(store, store.manifest.chunks.front());
      Result<std::shared_ptr<arrow::Schema>> schema = first_chunk_schema(store);
      if (!schema.is_ok()) {
        if (attempt == 0 && !reload) {
          reload = true;
          continue;
        }
        return std::move(schema).error();
      }
      arrow::Result<std::shared_ptr<arrow::Buffer>> message = arrow::ipc::SerializeSchema(*schema.value());
      if (!message.ok()) return make_error(code::kArrow, "invalid Arrow IPC schema: " + message.status().ToString());
      return Found{std::string(std::string_view(**message)), store.manifest.chunks.front().path, file};
    }
  });
  if (!found.is_ok()) return to_py_err(found.error());
  std::lock_guard<std::mutex> guard(state.mutex);
  if (reload) state.store.manifest = store.manifest;
  if (!found.value().message) Py_RETURN_NONE;
  state.schema_message = found.value().message;
  state.schema_chunk = found.value().chunk;
  state.schema_file = found.value().file;
  return new_bytes(*state.schema_message);
}

VLM_PY_METHOD(chunks, "chunks($self)") {
  if (!call.parse()) return nullptr;
  HandleState& state = state_of(self);
  Store store;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    store = state.store;
  }
  Result<StoreManifest> manifest = without_gil([&] { return reload_manifest(store); });
  if (!manifest.is_ok()) return to_py_err(manifest.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  const std::vector<ChunkRef>& chunks = manifest.value().chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkRef& chunk = chunks[i];
    PyObject* entry = Py_BuildValue("(NNNNN)", new_u64(i), new_text(chunk.path), new_u64(chunk.row_count),
                                    new_u64(chunk.start), new_u64(chunk.end));
    if (!list_put(list.get(), entry)) return nullptr;
  }
  std::lock_guard<std::mutex> guard(state.mutex);
  state.store.manifest = std::move(manifest).value();
  state.manifest_unused = true;
  return list.release();
}

VLM_PY_METHOD(end_id, "end_id($self)") {
  if (!call.parse()) return nullptr;
  HandleState& state = state_of(self);
  std::lock_guard<std::mutex> guard(state.mutex);
  return new_u64(end_of(state.store.manifest));
}

PyMethodDef kStoreHandleMethods[] = {
    VLM_PY_DEF(append),
    VLM_PY_DEF(schema),
    VLM_PY_DEF(chunks),
    VLM_PY_DEF(end_id),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStoreHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(store_handle_dealloc)},
    {Py_tp_methods, kStoreHandleMethods},
    {0, nullptr},
};

PyType_Spec kStoreHandleSpec = {
    "velmoradb._velmoradb_ext.StoreHandle",
    sizeof(StoreHandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kStoreHandleSlots,
};

PyMethodDef kHandleFunctions[] = {
    VLM_PY_DEF(open_store_handle),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_store_handle(PyObject* module) {
  if (g_store_handle_type == nullptr) {
    g_store_handle_type = PyType_FromSpec(&kStoreHandleSpec);
    if (g_store_handle_type == nullptr) return false;
  }
  Py_INCREF(g_store_handle_type);
  return add_object(module, "StoreHandle", g_store_handle_type) && add_functions(module, kHandleFunctions);
}

}  // namespace velmora::py
