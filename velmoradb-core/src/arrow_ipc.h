// Arrow plumbing shared by the whole core.
#pragma once

#include "error.h"

namespace velmora {

// Registers Arrow's compute kernels (filter, take, ...) once per process.
Status initialize_arrow();

}  // namespace velmora
