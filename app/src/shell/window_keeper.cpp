// WindowKeeper: the main window's place and zoom across runs.
#include "app/src/shell/window_keeper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <cmath>
#include <utility>

#include "app/src/shell/web_window.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A window needs this much of itself on some screen to count as placed there.
constexpr int VISIBLE_MIN_WIDTH = 120;
constexpr int VISIBLE_MIN_HEIGHT = 60;

bool on_some_screen(const QRect& frame) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect seen = screen->availableGeometry().intersected(frame);
    if (seen.width() >= VISIBLE_MIN_WIDTH && seen.height() >= VISIBLE_MIN_HEIGHT) return true;
  }
  return false;
}

}  // namespace

WindowKeeper::WindowKeeper(WebWindow* window, std::filesystem::path settings)
    : QObject(window), window_(window), settings_(std::move(settings)) {
  // Moving and resizing come in bursts: the file is written once they settle, and at the end.
  save_later_.setSingleShot(true);
  save_later_.setInterval(500ms);
  connect(&save_later_, &QTimer::timeout, this, [this] { save(); });
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
    note_place();
    save();
  });

  // The zoom keys are read from the key presses themselves: several shortcuts for one key (Ctrl+"="
  // and Ctrl+"+" are the same key on most layouts) would be ambiguous to Qt and none would fire.
  QCoreApplication::instance()->installEventFilter(this);
  // The engine may drop the zoom when the page moves to another site: it is put back.
  QWebEnginePage* page = window_->view()->page();
  connect(page, &QWebEnginePage::urlChanged, this, [this] { apply_zoom(); });
  connect(page, &QWebEnginePage::loadFinished, this, [this] { apply_zoom(); });
  window_->installEventFilter(this);
}

void WindowKeeper::restore() {
  kept_ = read_window_settings(settings_);
  if (kept_.zoom) zoom_ = *kept_.zoom;
  apply_zoom();
  const auto& place = kept_.place;
  if (!place) return;
  const QRect frame(static_cast<int>(place->x), static_cast<int>(place->y), static_cast<int>(place->width),
                    static_cast<int>(place->height));
  // A screen that is gone (a laptop off its dock) leaves the window where the system puts it.
  if (!on_some_screen(frame)) return;
  window_->resize(frame.size().expandedTo(window_->minimumSize()));
  window_->move(frame.topLeft());
  if (place->maximized) window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
}

int WindowKeeper::zoom_step(const QKeyEvent& key) {
  if (!(key.modifiers() & Qt::ControlModifier) || (key.modifiers() & Qt::AltModifier)) return NOT_ZOOM;
  switch (key.key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      return 1;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      return -1;
    case Qt::Key_0:
    case Qt::Key_ParenRight:
      return 0;
    default:
      return NOT_ZOOM;
  }
}

bool WindowKeeper::eventFilter(QObject* watched, QEvent* event) {
  // A key press in the main window (its web view has the focus), before the page sees it.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    // Told by pointers alone: this filter sees every object's events, the engine's own among them
    // (built without type information, and some on their way out), so it calls nothing on them.
    if (watched == QGuiApplication::focusObject() && QGuiApplication::focusWindow() != nullptr &&
        QGuiApplication::focusWindow() == window_->windowHandle()) {
      const int step = zoom_step(*static_cast<QKeyEvent*>(event));
      if (step != NOT_ZOOM) {
        if (event->type() == QEvent::KeyPress) zoom(step);
        event->accept();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::WindowStateChange:
        note_place();
        save_later_.start();
        break;
      case QEvent::Hide:
        note_place();
        save();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

void WindowKeeper::note_place() {
  // Only a normal, visible window says where the user put it; maximised keeps the normal place.
  if (!window_->isVisible() || window_->isMinimized()) return;
  WindowPlace place = kept_.place.value_or(WindowPlace{});
  place.maximized = window_->isMaximized() || window_->isFullScreen();
  if (!place.maximized) {
    const QPoint at = window_->pos();
    place.x = at.x();
    place.y = at.y();
    place.width = window_->width();
    place.height = window_->height();
  }
  if (place.width > 0 && place.height > 0) kept_.place = place;
}

void WindowKeeper::save() {
  save_later_.stop();
  if (!kept_.place && !kept_.zoom) return;
  write_window_settings(settings_, kept_);
}

void WindowKeeper::zoom(int step) {
  zoom_ = next_zoom(zoom_, step);
  kept_.zoom = zoom_;
  apply_zoom();
  save();
}

void WindowKeeper::apply_zoom() {
  QWebEnginePage* page = window_->view()->page();
  if (std::abs(page->zoomFactor() - zoom_) > 0.001) page->setZoomFactor(zoom_);
}

}  // namespace tavo
