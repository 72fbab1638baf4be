// Whether the embedded browser may accept a server certificate that the system store does not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// True when the chain (leaf first, DER) verifies up to the company's internal CA with nothing
// else trusted, is valid now and names `host`. The browser's own checks have already failed for
// the system store; this adds the one extra root and nothing more.
[[nodiscard]] bool chain_trusted_by_ca(const std::vector<std::string>& der_chain, std::string_view host,
                                       std::string_view ca_pem);

}  // namespace tavo
