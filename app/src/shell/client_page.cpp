// ClientPage: the internal CA as one extra trusted root, and media only for the company's pages.
#include "app/src/shell/client_page.h"

#include <QWebEngineCertificateError>

#include <string>
#include <vector>

#include "app/src/page/permissions.h"
#include "app/src/page/webview_trust.h"
#include "tavo/build_config.h"

namespace tavo {

ClientPage::ClientPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // The company's server presents a certificate from its internal CA, which the embedded
  // browser's own store may not hold. Such a chain is accepted when it verifies against that CA
  // for the requested host; every other certificate error is refused.
  connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
    QWebEngineCertificateError e = error;
    std::vector<std::string> chain;
    for (const auto& cert : e.certificateChain()) {
      const QByteArray der = cert.toDer();
      chain.emplace_back(der.constData(), static_cast<std::size_t>(der.size()));
    }
    const std::string host = e.url().host(QUrl::FullyEncoded).toStdString();
    const bool unknown_issuer = e.type() == QWebEngineCertificateError::CertificateAuthorityInvalid;
    if (unknown_issuer && chain_trusted_by_ca(chain, host, build::INTERNAL_CA_PEM)) {
      e.acceptCertificate();
    } else {
      e.rejectCertificate();
    }
  });
  // Calls need the microphone (and the camera for video calls) on the company's pages only.
  connect(
      this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        const bool media =
            feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
        const bool company = is_company_origin(origin.toString(QUrl::FullyEncoded).toStdString());
        setFeaturePermission(origin, feature,
                             media && company ? PermissionGrantedByUser : PermissionDeniedByUser);
      });
}

}  // namespace tavo
