// Keeps the main window's place and its page zoom in settings.json, and gives it the zoom keys.
#pragma once

#include <QKeyEvent>
#include <QObject>
#include <QTimer>

#include <filesystem>

#include "app/src/core/policy.h"

namespace tavo {

class WebWindow;

class WindowKeeper : public QObject {
 public:
  // A child of `window`; `settings` is the settings.json to read and write.
  WindowKeeper(WebWindow* window, std::filesystem::path settings);

  // Puts the window where it last was, when that is still on a screen, and applies the zoom. Call
  // before the window is first shown.
  void restore();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static constexpr int NOT_ZOOM = 2;
  // +1, -1, 0 (Ctrl+plus, Ctrl+minus, Ctrl+0, on the main keys or the keypad), or NOT_ZOOM.
  [[nodiscard]] static int zoom_step(const QKeyEvent& key);
  void zoom(int step);
  void apply_zoom();
  void note_place();
  void save();

  WebWindow* window_;
  std::filesystem::path settings_;
  QTimer save_later_;
  WindowSettings kept_;
  double zoom_ = 1.0;
};

}  // namespace tavo
