// A read-only mapping of a whole file that another process may truncate without the reader
// dying of SIGBUS.
//
//   GuardedMapping      maps a file and registers the range with the process-wide guard
//   changed()           true once a read of the range faulted
//
// A read past the end of a file that shrank after it was mapped raises SIGBUS. The guard is one
// SIGBUS handler for the whole process (installed by the first mapping, chaining to whatever
// handler was there before for every fault outside a registered range) that answers a fault in
// a registered range by mapping zero pages over the whole range and marking it changed; the
// faulting read is then repeated by the processor and reads zeros. Whoever reads the range
// checks changed() after reading and reports the file as changed instead of using what it read.
//
// Rewriting a file in place without shrinking it raises no signal: the mapping then shows the
// new bytes, so every reader of a mapping checks whatever it uses as if it came from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmoradb/core/error.h"
#include "velmoradb/core/io.h"

namespace velmora {

// How many mappings can be guarded at once; beyond that, map() reads the file into private
// memory instead, which no other process can change.
inline constexpr std::size_t kMaxGuardedMappings = 4096;

class GuardedMapping {
 public:
  GuardedMapping() = default;
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;
  GuardedMapping(GuardedMapping&& other) noexcept;
  GuardedMapping& operator=(GuardedMapping&& other) noexcept;
  // Unregisters the range before unmapping it.
  ~GuardedMapping();

  // Failures (sizing, mapping, installing the guard) are VLM-9000 with the system's text.
  static Result<GuardedMapping> map(const FileDescriptor& file);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Whether a read of the range faulted (the file shrank) and the range now reads as zeros.
  bool changed() const;

 private:
  void reset() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;  // the registry slot, or -1 for an empty range or a private copy
};

}  // namespace velmora
