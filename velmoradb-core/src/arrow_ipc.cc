/*
 * Runs Arrow compute initialisation once, through a function-local static, and turns the stored
 * outcome into a status on every call.
 */
#include "arrow_ipc.h"

#include <arrow/compute/initialize.h>

namespace velmora {

Status initialize_arrow() {
  static const arrow::Status kInitialized = arrow::compute::Initialize();
  if (!kInitialized.ok()) return make_error(code::kArrow, "Arrow compute initialisation failed: " + kInitialized.ToString());
  return Status::ok();
}

}  // namespace velmora
