/*
 * Builds the dictionary an append returns: the path and row count under fixed keys, and the start
 * and end values under keys that the store's traits name.
 */
#include "store_results.h"

namespace velmora::py {

PyObject* new_append_result(const StoreTraits& traits, const AppendResult& result) {
  PyRef dict(PyDict_New());
  if (!dict || !dict_put(dict.get(), "path", new_text(result.path)) ||
      !dict_put(dict.get(), "row_count", new_u64(result.row_count)) ||
      !dict_put(dict.get(), traits.start_key, new_u64(result.start)) ||
      !dict_put(dict.get(), traits.end_key, new_u64(result.end))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace velmora::py
