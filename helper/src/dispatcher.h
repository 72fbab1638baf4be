// handle_request: the helper's operations by request, apart from any transport.
#pragma once

#include "common/helper_protocol.h"
#include "helper/src/context.h"

namespace tavo::helper {

// Runs one request to its reply. Blocks while outside tools run: call it on the worker pool.
[[nodiscard]] Response handle_request(const Request& request, const HelperContext& context);

}  // namespace tavo::helper
