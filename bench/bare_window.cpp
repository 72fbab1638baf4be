// The client benchmarks' baseline: a bare Qt WebEngine window showing one local page, nothing more.
// Usage: bench_bare_window PAGE.html
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QWebEngineView view;
  view.resize(1360, 860);
  view.setUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
