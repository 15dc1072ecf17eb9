// SPDX-License-Identifier: GPL-3.0-or-later
// The window's one dark theme: colours and fonts every control is made with.
#pragma once

#include <string>

#include <QColor>
#include <QFont>

class QApplication;

namespace tilvane {

// Colour from red, green, blue, alpha in 0-1.
inline QColor rgba(double r, double g, double b, double a = 1.0) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                            static_cast<float>(a));
}

inline const QColor C_BG{"#1a1a2e"};
inline const QColor C_PANEL{"#16213e"};
inline const QColor C_ACCENT{"#0f3460"};
inline const QColor C_HIGHLIGHT{"#e94560"};
inline const QColor C_TEXT{"#eaeaea"};
inline const QColor C_TEXT_DIM{"#888888"};
inline const QColor C_SUCCESS{"#4ecca3"};
// Dialog background: the window colour at alpha 0xEE.
inline const QColor C_DIALOG_BG{0x1a, 0x1a, 0x2e, 0xEE};

namespace theme {
inline const QColor POPUP_BG = rgba(0.1, 0.1, 0.18);
inline const QColor TRACK = rgba(0.15, 0.15, 0.25);
inline const QColor SLIDER_FILL = rgba(0.06, 0.21, 0.38);
inline const QColor SLIDER_THUMB = rgba(0.35, 0.75, 0.85);
inline const QColor PROGRESS_FILL = rgba(0.91, 0.27, 0.38);
inline const QColor INPUT_BG = rgba(0.15, 0.25, 0.4);
inline const QColor INPUT_TEXT = rgba(1, 1, 1);
inline const QColor INPUT_BG_DISABLED = rgba(0.06, 0.08, 0.15);
inline const QColor INPUT_TEXT_DISABLED = rgba(1, 1, 1, 0.4);
inline const QColor INPUT_HINT = rgba(0.5, 0.5, 0.6);
inline const QColor INPUT_CURSOR = rgba(0.35, 0.75, 0.85);
inline const QColor HOVER_NORMAL = rgba(0.05, 0.15, 0.3);
inline const QColor HOVER_LIT = rgba(0.2, 0.5, 0.7);
inline const QColor SPINNER_BG = rgba(0.06, 0.21, 0.38);
inline const QColor INACTIVE_VIEW_BUTTON = rgba(0.1, 0.12, 0.2);
}  // namespace theme

// Font from a font file (registered with Qt once per path) at a pixel size;
// an empty path gives the application's default family.
QFont font_for(const std::string& font_path, int pixel_size, bool bold = false);

// Window colours and default font for the whole application.
void install_theme(QApplication& app);

}  // namespace tilvane
