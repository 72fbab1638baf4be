// How the windows draw: a file of its own, since Qt Quick's headers declare names that the rest of
// the shell defines in its own namespace.
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>

#include "app/src/shell/web_window.h"

namespace tavo {

void choose_scene_graph(const std::vector<std::string>& browser_switches) {
  // With Chromium's GPU off its frames are drawn in memory anyway: painting them through Qt Quick's
  // OpenGL path only copies them into an emulated GPU (Mesa's llvmpipe under a bare X server: about
  // 50 MiB of the main process's heap for the main window and two toasts).
  if (std::ranges::find(browser_switches, std::string("--disable-gpu")) != browser_switches.end() &&
      !qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace tavo
