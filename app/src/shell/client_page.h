// The web page type of every client window: certificate, permission, link and pop-up rules.
#pragma once

#include <QWebEnginePage>

#include <functional>

class QWebEngineNewWindowRequest;

namespace tavo {

class ClientPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ClientPage(QWebEngineProfile* profile, QObject* parent);

  // A window the page opens for one of the company's addresses or a packaged page: the shell opens
  // it in a window of the client (never the main one). Unset, such windows are dropped.
  std::function<void(QWebEngineNewWindowRequest&)> open_client_window;

 protected:
  // A link the page follows in its top document (a click, or a script's location change) stays in
  // the window only for the company's addresses and the packaged pages; anything else goes out by
  // the rule of route_link. Other schemes never reach the desktop's own handler by themselves.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // Windows that are not handed to open_client_window are not opened.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace tavo
