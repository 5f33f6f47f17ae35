#pragma once
// Small bridges between the engine's plain C++ values and Qt's: text, window
// sizes and the UI thread's event loop.

#include <filesystem>
#include <string>
#include <string_view>

#include <QSize>
#include <QString>

#include "gui/ui_dispatcher.h"

class QObject;
class QWidget;

namespace dorazo {

// UTF-8 text as Qt text, and back.
[[nodiscard]] QString qt_text(std::string_view text);
[[nodiscard]] std::string std_text(const QString& text);
// A folder typed or chosen in the window as a path, and back, for a field.
[[nodiscard]] std::filesystem::path path_of(const QString& text);
[[nodiscard]] QString qt_path(const std::filesystem::path& path);

// A size written width, "x", height ("580x740"), as the constants give it.
[[nodiscard]] QSize window_size(std::string_view geometry);

// A modal error box whose text the player can select and copy (an address or
// a path to open by hand). UI thread; returns when the box is dismissed.
void show_copyable_error(QWidget* parent, const QString& title, const QString& text);

// Posts a step onto the event loop of `context`'s thread from any thread and
// returns at once; steps still queued when `context` is deleted are dropped.
[[nodiscard]] UiDispatcher::PostToLoop event_loop_of(QObject& context);

}  // namespace dorazo
