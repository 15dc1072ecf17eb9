// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/theme.hpp"

#include <map>

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>

namespace tilvane {

// Builds the fonts and the application palette that controls are drawn with. font_for starts from
// the application's font and swaps in the first family of the given file, remembered per path for
// the life of the process; install_theme sets the style and colours.
QFont font_for(const std::string& font_path, int pixel_size, bool bold) {
    static std::map<std::string, QString> families;
    QFont font = QApplication::font();
    if (!font_path.empty()) {
        auto it = families.find(font_path);
        if (it == families.end()) {
            const int id = QFontDatabase::addApplicationFont(QString::fromStdString(font_path));
            const QStringList names =
                id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
            // A file that fails to register is kept as an empty name, so it is not tried again and
            // the application's family stays.
            it = families.emplace(font_path, names.isEmpty() ? QString() : names.first()).first;
        }
        if (!it->second.isEmpty()) font.setFamily(it->second);
    }
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

void install_theme(QApplication& app) {
    app.setStyle("Fusion");
    QPalette p = app.palette();
    p.setColor(QPalette::Window, C_BG);
    p.setColor(QPalette::WindowText, C_TEXT);
    p.setColor(QPalette::Text, C_TEXT);
    p.setColor(QPalette::ButtonText, C_TEXT);
    p.setColor(QPalette::Base, theme::INPUT_BG);
    p.setColor(QPalette::Button, C_ACCENT);
    app.setPalette(p);
}

}  // namespace tilvane
