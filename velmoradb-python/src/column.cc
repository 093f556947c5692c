// Column-segment functions of the module.
#include "velmoradb/core/column.h"

#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

// The nine puts are chained with ||, so the first failure stops the chain, and the PyRef drops the
// partly filled dict.
PyObject* info_dict(const ColumnSegmentInfo& info) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!dict_put(dict.get(), "format_version", new_u64(info.format_version)) ||
      !dict_put(dict.get(), "codec", new_text(info.codec)) ||
      !dict_put(dict.get(), "row_count", new_u64(info.row_count)) ||
      !dict_put(dict.get(), "batch_count", new_u64(info.batch_count)) ||
      !dict_put(dict.get(), "schema", new_text(info.schema)) ||
      !dict_put(dict.get(), "uncompressed_size", new_u64(info.uncompressed_size)) ||
      !dict_put(dict.get(), "payload_size", new_u64(info.payload_size)) ||
      !dict_put(dict.get(), "payload_offset", new_u64(info.payload_offset)) ||
      !dict_put(dict.get(), "footer_offset", new_u64(info.footer_offset))) {
    return nullptr;
  }
  return dict.release();
}

// One dict per batch, holding only its row and column counts.
PyObject* batch_dict(const ColumnBatchShape& batch) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!dict_put(dict.get(), "row_count", new_u64(batch.row_count)) ||
      !dict_put(dict.get(), "column_count", new_u64(batch.column_count))) {
    return nullptr;
  }
  return dict.release();
}

// The batch dicts are put into the list in decoded order; a failure on any of them drops the list
// and everything in it.
PyObject* decoded_dict(const ColumnSegmentDecoded& decoded) {
  PyRef batches(PyList_New(0));
  if (!batches) return nullptr;
  for (const ColumnBatchShape& batch : decoded.batches) {
    if (!list_put(batches.get(), batch_dict(batch))) return nullptr;
  }
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // The result has three keys: info, the same dict read_column_segment_info returns, the field
  // names as a list of str, and the list of batch shapes.
  if (!dict_put(dict.get(), "info", info_dict(decoded.info)) ||
      !dict_put(dict.get(), "field_names", new_text_list(decoded.field_names)) ||
      !dict_put(dict.get(), "batches", batches.release())) {
    return nullptr;
  }
  return dict.release();
}

VLM_PY_FUNCTION(read_column_segment_info, "read_column_segment_info(path)") {
  std::string path;
  if (!call.parse(&path)) return nullptr;
  // Only the segment's header information is read, without the interpreter lock;
  // decode_column_segment also returns the field names and batch shapes.
  Result<ColumnSegmentInfo> info = without_gil([&] { return read_column_segment_info(path); });
  if (!info.is_ok()) return to_py_err(info.error());
  return info_dict(info.value());
}

VLM_PY_FUNCTION(decode_column_segment, "decode_column_segment(path)") {
  std::string path;
  if (!call.parse(&path)) return nullptr;
  Result<ColumnSegmentDecoded> decoded = without_gil([&] { return decode_column_segment(path); });
  if (!decoded.is_ok()) return to_py_err(decoded.error());
  return decoded_dict(decoded.value());
}

VLM_PY_FUNCTION(write_column_segment_from_ipc, "write_column_segment_from_ipc(path, ipc_stream, codec=\"none\")") {
  std::string path;
  std::string_view stream;  // borrows the bytes object, which the caller holds for the call
  // Unless the caller passes a codec, the segment is written with "none".
  std::string codec = "none";
  if (!call.parse(&path, &stream, &codec)) return nullptr;
  // The stream is written as a segment at path without the interpreter lock; the info returned is
  // that of the new segment.
  Result<ColumnSegmentInfo> info = without_gil([&] { return write_column_segment_ipc_stream(path, stream, codec); });
  if (!info.is_ok()) return to_py_err(info.error());
  return info_dict(info.value());
}

PyMethodDef kColumnFunctions[] = {
    VLM_PY_DEF(read_column_segment_info),
    VLM_PY_DEF(decode_column_segment),
    VLM_PY_DEF(write_column_segment_from_ipc),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_column(PyObject* module) { return add_functions(module, kColumnFunctions); }

}  // namespace velmora::py
