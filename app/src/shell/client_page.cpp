// ClientPage: the internal CA as one extra trusted root, media only for the company's pages, and
// links and new windows that leave the company's addresses opened outside the client.
#include "app/src/shell/client_page.h"

#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>

#include <string>
#include <vector>

#include "app/src/core/url.h"
#include "app/src/page/external_link.h"
#include "app/src/page/permissions.h"
#include "app/src/page/webview_trust.h"
#include "common/logs.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Schemes the engine loads by itself, inside a document or a frame.
bool web_scheme(const QString& scheme) {
  return scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
         scheme == QLatin1String("about") || scheme == QLatin1String("data") ||
         scheme == QLatin1String("blob") || scheme == QLatin1String("qrc");
}

}  // namespace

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
  // target=_blank and window.open: the company's own pop-ups open in a client window; any other
  // address goes out like a link, but only when the person asked for it (a click), so a page cannot
  // start programs on the desktop by itself.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    const LinkRoute route = route_link(url_text(request.requestedUrl()));
    if (route.target == LinkTarget::Client) {
      if (open_client_window) open_client_window(request);
      return;
    }
    if (route.target != LinkTarget::Refused && !request.isUserInitiated()) {
      log_line("janela nova recusada: aberta sem um clique da pessoa (" + route.scheme + ")");
      return;
    }
    follow_outside(route);
  });
}

bool ClientPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  const LinkRoute route = route_link(url_text(url));
  if (route.target == LinkTarget::Client) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked) {
    follow_outside(route);
    return false;
  }
  // A form sent to another site cannot be handed to the browser (its body would be lost), and it
  // would take the window away from the company's pages: it is not sent.
  if (is_main_frame && type == NavigationTypeFormSubmitted) {
    log_line("formulário para outro endereço recusado (" + route.scheme + "://" +
             url_host(url_text(url)).value_or("") + ")");
    return false;
  }
  // Redirects, the client's own loads and frames go on as the engine does them.
  if (web_scheme(url.scheme())) return true;
  // mailto:, tel: and custom schemes from a frame or without a link: never handed to the desktop.
  follow_outside(LinkRoute{LinkTarget::Refused, {}, route.scheme});
  return false;
}

}  // namespace tavo
