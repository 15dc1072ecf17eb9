// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop side of the platform seam: windows and the file manager.
#pragma once

#include <QString>

class QWidget;

namespace tilvane::platform {

// Brings the window to the front and gives it the keyboard focus.
void activate_window(QWidget* window);

// Shows a file in the system's file manager, selected where the file manager
// can do that, else its folder. Does not wait. Returns whether anything
// could be started.
bool show_in_file_manager(const QString& file_path);

// Whether media libraries here need plain ASCII paths (working copies of
// other files are made then).
bool needs_ascii_paths();

}  // namespace tilvane::platform
