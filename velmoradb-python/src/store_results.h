// What a store operation answers Python with, built in one place for both modules.
#pragma once

#include "binding.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {

// An append's result: {"path", "row_count", start key, end key}, the keys named by the store's
// kind ("start_nid"/"end_nid" or "start_eid"/"end_eid").
PyObject* new_append_result(const StoreTraits& traits, const AppendResult& result);

}  // namespace velmora::py
