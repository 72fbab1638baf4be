// The parts of the HTTPS clients that differ by platform: how the verifier is given one more trusted
// root beside the system's, and the texts of the verifier's and the system's error numbers.
//
// Linux: OpenSSL verifies, with the system's CA bundle; the extra root is added to the store of each
// TLS context. Windows: Schannel is the TLS layer; with an extra root, libcurl checks the chain
// itself (CertGetCertificateChain with an engine whose only roots are those it was given), so it is
// given the machine's Root store and the extra root.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavo {

// What a client keeps while its transfers may verify with the extra root.
struct ExtraRootState;
struct ExtraRootStateDeleter {
  void operator()(ExtraRootState* state) const;
};
using ExtraRoot = std::unique_ptr<ExtraRootState, ExtraRootStateDeleter>;

// Settings every client takes on this platform (Windows: a certificate whose revocation state
// cannot be learned, offline or without a list, is not refused for that; a revoked one is).
[[nodiscard]] CURLcode apply_platform_tls(CURL* handle);

// Servers are trusted when their chain ends at one of the system's roots or at `pem` (one PEM
// certificate). Fails, changing nothing that a transfer would use, when `pem` is not a certificate.
[[nodiscard]] std::expected<ExtraRoot, std::string> trust_extra_root(CURL* handle, std::string_view pem);

// The verifier's words for CURLINFO_SSL_VERIFYRESULT; empty when it reported nothing.
[[nodiscard]] std::string verify_result_text(long result);

// The system's words for CURLINFO_OS_ERRNO (errno, or a Windows socket error), as UTF-8.
[[nodiscard]] std::string os_error_text(long code);

}  // namespace tavo
