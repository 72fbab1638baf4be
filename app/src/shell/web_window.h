// A top-level window with a label, hosting one web page that has the page bridge.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/src/shell/page_bridge.h"

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace tavo {

class ClientPage;

// Before the application object: with Chromium's GPU off (`--disable-gpu` among the browser
// switches) the windows draw through Qt Quick's software renderer, unless QT_QUICK_BACKEND names one.
void choose_scene_graph(const std::vector<std::string>& browser_switches);

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  // `bridge_script` (qwebchannel.js and bridge.js) runs in the client's own script world of every
  // document's main frame, window.tavo (page_api.js) in the page's world, both before its scripts.
  WebWindow(const QString& label, QWebEngineProfile* profile, const Dispatcher& dispatcher,
            PageBridge::PostToUi post_to_ui, const QString& bridge_script);
  ~WebWindow() override;

  [[nodiscard]] const QString& label() const { return label_; }
  [[nodiscard]] QWebEngineView* view() const { return view_; }
  [[nodiscard]] PageBridge* bridge() const { return bridge_; }
  [[nodiscard]] ClientPage* client_page() const { return page_; }
  // Every navigation the client itself starts goes here: the running document stops being
  // answered at once, although Qt already reports the new address while it still runs.
  void navigate(const QUrl& url);

  // Asked when the window is to close (title-bar button, Alt+F4, system menu). Return true to
  // refuse the close; the handler then does what it wants instead.
  std::function<bool(WebWindow&)> on_close_request;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QString label_;
  QWebEngineView* view_ = nullptr;
  ClientPage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  PageBridge* bridge_ = nullptr;
  // A window hidden during a load, or this soon after one, tells the engine's view once more, this
  // long after the load ended.
  static constexpr std::chrono::milliseconds RECENT_LOAD{5000};
  static constexpr std::chrono::milliseconds TELL_HIDDEN_AFTER{2000};
  void tell_hidden_again();
  QTimer hidden_again_;
  QElapsedTimer last_load_;
  bool loading_ = false;
};

}  // namespace tavo
