// The company's internal certificate authority: its thumbprint and its place in the root store.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/helper_protocol.h"
#include "common/run_command.h"
#include "helper/src/context.h"

namespace tavo::helper {

inline constexpr std::string_view CA_FILE_NAME = "varnel-internal-ca.crt";

// The DER bytes of every certificate in a PEM text (lines may end with CR LF); an error when a
// block does not decode or there is none.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> pem_certificates(std::string_view pem);

// SHA-1 of the first certificate's DER bytes, as 40 upper-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::string> ca_thumbprint(std::string_view pem);

// The operations behind install_ca and ca_installed, and the removal of "uninstall --remove-ca".
// They block: run them on the worker pool.
[[nodiscard]] Response install_ca(const HelperContext& context);
[[nodiscard]] Response ca_installed(const HelperContext& context);
// remove_ca: whether the certificate is gone from the store afterwards (also said in the log).
[[nodiscard]] bool remove_ca(const HelperContext& context);

// The machine's root store (one backend per OS).
//   add: the certificate (PEM text) into the store, replacing an older entry; success, or why not
//        (the tool's output on Linux, the system's error on Windows).
//   contains: whether a certificate with this thumbprint is trusted.
//   remove: the certificate with this thumbprint out of the store; outcome not reported.
[[nodiscard]] CommandOutcome root_store_add(const HelperContext& context, std::string_view pem);
[[nodiscard]] bool root_store_contains(const HelperContext& context, std::string_view thumbprint);
void root_store_remove(const HelperContext& context, std::string_view thumbprint);

}  // namespace tavo::helper
