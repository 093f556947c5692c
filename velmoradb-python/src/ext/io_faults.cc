// Test hooks of the I/O fault injector, built into the package's module only with the CMake
// option VELMORA_IO_FAULTS (the development build; never a released wheel). They stay out of
// __all__ and the stubs: nothing but the tests calls them.
//
//   _arm_io_fault(call_index, errno_name)  fails the call_index-th write-side system call from
//                                          now (1 is the next) with that errno; 0 only restarts
//                                          the count
//   _io_fault_calls()                      write-side calls since the last arm
//   _record_io_opens(on)                   starts (or stops) a fresh list of the files opened
//   _io_opens()                            the files opened since, in order; the list restarts
//   _record_io_syncs(on)                   starts (or stops) a fresh list of flushes and renames
//   _io_syncs()                            "datasync {file}", "rename {from} {to}" and
//                                          "dirsync {directory}" since, in order; the list restarts
#include <cerrno>
#include <string_view>

#include "ext/ext.h"
#include "velmoradb/core/io.h"

namespace velmora::py {
namespace {

// The errors a write can meet on a real system, by their C names.
struct ErrnoName {
  std::string_view name;
  int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO},   {"EACCES", EACCES}, {"EDQUOT", EDQUOT},
    {"EROFS", EROFS},   {"EPERM", EPERM}, {"EFBIG", EFBIG},   {"EINTR", EINTR},
};

VLM_PY_FUNCTION(_arm_io_fault, "_arm_io_fault(call_index, errno_name)") {
  std::uint64_t call_index = 0;
  std::string errno_name;
  if (!call.parse(&call_index, &errno_name)) return nullptr;
  for (const ErrnoName& known : kErrnoNames) {
    if (known.name != errno_name) continue;
    io_faults::arm(call_index, known.value);
    return Py_NewRef(Py_None);
  }
  PyErr_Format(PyExc_ValueError, "_arm_io_fault() argument 'errno_name' names no known error: %s", errno_name.c_str());
  return nullptr;
}

VLM_PY_FUNCTION(_io_fault_calls, "_io_fault_calls()") {
  if (!call.parse()) return nullptr;
  return new_u64(io_faults::calls());
}

VLM_PY_FUNCTION(_record_io_opens, "_record_io_opens(on)") {
  bool on = false;
  if (!call.parse(&on)) return nullptr;
  io_faults::record_opens(on);
  return Py_NewRef(Py_None);
}

VLM_PY_FUNCTION(_io_opens, "_io_opens()") {
  if (!call.parse()) return nullptr;
  return new_text_list(io_faults::taken_opens());
}

VLM_PY_FUNCTION(_record_io_syncs, "_record_io_syncs(on)") {
  bool on = false;
  if (!call.parse(&on)) return nullptr;
  io_faults::record_syncs(on);
  return Py_NewRef(Py_None);
}

VLM_PY_FUNCTION(_io_syncs, "_io_syncs()") {
  if (!call.parse()) return nullptr;
  return new_text_list(io_faults::taken_syncs());
}

PyMethodDef kFaultFunctions[] = {
    VLM_PY_DEF(_arm_io_fault),
    VLM_PY_DEF(_io_fault_calls),
    VLM_PY_DEF(_record_io_opens),
    VLM_PY_DEF(_io_opens),
    VLM_PY_DEF(_record_io_syncs),
    VLM_PY_DEF(_io_syncs),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_io_faults(PyObject* module) { return PyModule_AddFunctions(module, kFaultFunctions) == 0; }

}  // namespace velmora::py
