// The parts of the HTTPS clients that differ by platform: which roots the verifier trusts (the
// system's, and at times one more), and the texts of the verifier's and the system's error numbers.
//
// Linux: OpenSSL verifies, with the system's CA bundle, parsed once per process for each set of roots
// and shared by the clients that trust that set. Windows: Schannel is the TLS layer; with an extra
// root, libcurl checks the chain itself (CertGetCertificateChain with an engine whose only roots are
// those it was given), so it is given the machine's Root store and the extra root.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// What a client keeps while its transfers may verify with the roots it was given.
struct TlsTrustState;
struct TlsTrustStateDeleter {
  void operator()(TlsTrustState* state) const;
};
using TlsTrust = std::unique_ptr<TlsTrustState, TlsTrustStateDeleter>;

// Settings every client takes on this platform (Windows: a certificate whose revocation state
// cannot be learned, offline or without a list, is not refused for that; a revoked one is), and
// its roots: servers are trusted when their chain ends at one of the system's roots, or at
// `extra_root_pem` (one PEM certificate) when given. Fails when `extra_root_pem` is not a
// certificate or the system's roots cannot be read.
[[nodiscard]] std::expected<TlsTrust, std::string> apply_platform_tls(
    CURL* handle, std::optional<std::string_view> extra_root_pem);

// The verifier's words for CURLINFO_SSL_VERIFYRESULT; empty when it reported nothing.
[[nodiscard]] std::string verify_result_text(long result);

// The system's words for CURLINFO_OS_ERRNO (errno, or a Windows socket error), as UTF-8.
[[nodiscard]] std::string os_error_text(long code);

}  // namespace tavo
