// Plan JSON: the input is decoded and run against a small bundle made at start-up, as
// execute_plan does, and a result is encoded as the module returns it. The snapshot follows
// the input's length, so that the same plan is also run at LSN 1 and without one.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "velmoradb/core/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string& bundle = sample_bundle();
  const std::optional<std::uint64_t> snapshot = size % 2 == 0 ? std::nullopt : std::optional<std::uint64_t>(1);
  try {
    Result<std::vector<BatchPtr>> batches =
        run_plan(bundle, std::string_view(reinterpret_cast<const char*>(data), size), snapshot);
    if (batches.is_ok()) check_result_stream(batches.value());
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
