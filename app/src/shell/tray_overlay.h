// The tray icon per connection state: the application icon with a small badge in its corner.
#pragma once

#include <QIcon>
#include <QString>

#include <string_view>

namespace tavo {

// "direto", "tunel", "nuvem", "sem-acesso", or "verificando" for every other state.
[[nodiscard]] QString tray_overlay_name(std::string_view state);
// `base` with the badge of `overlay` drawn over its lower right corner, at the usual tray sizes.
[[nodiscard]] QIcon tray_icon_with_overlay(const QIcon& base, const QString& overlay);

}  // namespace tavo
