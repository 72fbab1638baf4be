// handle_request: the helper's operations by request, apart from any transport.
#pragma once

#include <optional>

#include "common/helper_protocol.h"
#include "helper/src/context.h"

namespace tavo::helper {

// The reply to a request that needs no blocking work (ping), given at once on the caller's thread;
// none for the operations that must run on the worker pool.
[[nodiscard]] std::optional<Response> answer_without_blocking(const Request& request);

// Runs one request to its reply. Blocks while outside tools run: call it on the worker pool.
[[nodiscard]] Response handle_request(const Request& request, const HelperContext& context);

}  // namespace tavo::helper
