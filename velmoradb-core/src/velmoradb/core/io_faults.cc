// The state of the I/O fault injector (see io_faults in io.h): built, only with the CMake option
// VELMORA_IO_FAULTS, as a shared library that every copy of the core in a process calls.
#include <atomic>
#include <cerrno>

#include "velmoradb/core/io.h"

namespace velmora::io_faults {
namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_armed_call{0};  // 0: nothing armed
std::atomic<int> g_armed_error{0};

}  // namespace

void arm(std::uint64_t call_index, int error) {
  g_armed_call.store(0);
  g_calls.store(0);
  g_armed_error.store(error);
  g_armed_call.store(call_index);
}

std::uint64_t calls() { return g_calls.load(); }

bool strikes() {
  std::uint64_t call = g_calls.fetch_add(1) + 1;
  // Only the call that finds its own number armed takes the fault, and disarms it.
  if (!g_armed_call.compare_exchange_strong(call, 0)) return false;
  errno = g_armed_error.load();
  return true;
}

}  // namespace velmora::io_faults
