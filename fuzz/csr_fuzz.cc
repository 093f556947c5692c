// Adjacency files as they come: the input is the file, opened and traversed as the graph
// functions do. Most mutations end at the checksum; csr_crc_fuzz gets past it.
#include <cstddef>
#include <cstdint>
#include <new>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  static const std::string path = (scratch_dir() / "graph.csr").string();
  try {
    put_file(path, data, size);
    run_csr_traversals(path);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
