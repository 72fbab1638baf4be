// The client benchmarks' baseline: a bare Qt WebEngine window showing one local page, nothing more.
// Usage: bench_bare_window PAGE.html [--hide-when-loaded]
// --hide-when-loaded hides the window 3 s after the page has loaded, as the client's window goes to
// the tray when it is closed: later than the moment just after a load in which the engine's view of
// a hidden window goes on drawing (the client tells its view again then; this window cannot).
#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QWebEngineView view;
  view.resize(1360, 860);
  if (argc > 2 && QByteArray(argv[2]) == "--hide-when-loaded") {
    QObject::connect(&view, &QWebEngineView::loadFinished, &view,
                     [&view] { QTimer::singleShot(3000, &view, [&view] { view.hide(); }); });
  }
  view.setUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
