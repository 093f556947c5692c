// The state of the I/O fault injector (see io_faults in io.h): built, only with the CMake option
// VELMORA_IO_FAULTS, as a shared library that every copy of the core in a process calls.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "velmoradb/core/io.h"

namespace velmora::io_faults {
namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_armed_call{0};  // 0: nothing armed
std::atomic<int> g_armed_error{0};
std::atomic<bool> g_recording{false};
std::mutex g_opens_mutex;
std::vector<std::string> g_opens;
std::atomic<bool> g_recording_syncs{false};
std::mutex g_syncs_mutex;
std::vector<std::string> g_syncs;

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

void record_opens(bool on) {
  std::lock_guard<std::mutex> guard(g_opens_mutex);
  g_opens.clear();
  g_recording.store(on);
}

void note_open(const char* path) {
  if (!g_recording.load()) return;
  std::lock_guard<std::mutex> guard(g_opens_mutex);
  g_opens.emplace_back(path);
}

std::vector<std::string> taken_opens() {
  std::lock_guard<std::mutex> guard(g_opens_mutex);
  return std::exchange(g_opens, {});
}

void record_syncs(bool on) {
  std::lock_guard<std::mutex> guard(g_syncs_mutex);
  g_syncs.clear();
  g_recording_syncs.store(on);
}

void note_sync(std::string_view what, const char* path) {
  if (!g_recording_syncs.load()) return;
  std::lock_guard<std::mutex> guard(g_syncs_mutex);
  g_syncs.push_back(std::string(what) + " " + path);
}

std::vector<std::string> taken_syncs() {
  std::lock_guard<std::mutex> guard(g_syncs_mutex);
  return std::exchange(g_syncs, {});
}

}  // namespace velmora::io_faults
