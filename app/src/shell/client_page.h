// The web page type of every client window: certificate, permission and pop-up rules.
#pragma once

#include <QWebEnginePage>

namespace tavo {

class ClientPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ClientPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  // Pages cannot open windows of their own; links meant for outside go through open_external.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace tavo
