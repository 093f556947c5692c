// Adjacency files with a correct checksum: the trailing CRC-32 (of bytes 24 to L-4) is
// recomputed over the input before it is written, so that mutations of the fixed fields and
// the arrays reach the size, layout and run checks behind it.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  static const std::string path = (scratch_dir() / "graph.csr").string();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= kMinCsrSize) {
    auto* body = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::size_t checksum_start = bytes.size() - kCsrChecksumSize;
    put_u32_le(body + checksum_start, crc32(body + kHeaderSize, checksum_start - kHeaderSize));
  }
  try {
    put_file(path, bytes);
    run_csr_traversals(path);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
