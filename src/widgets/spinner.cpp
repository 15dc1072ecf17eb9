// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/spinner.hpp"

#include <algorithm>

#include <QMouseEvent>

#include "i18n/i18n.hpp"

namespace tilvane {

namespace {
// A button that opens a list of values over its window and takes the chosen one as its text. The
// menu covers the whole window and receives the mouse itself, finding the entry under the pointer
// by position, so a press elsewhere closes it. Choosing sets the text, closes the menu and then
// notifies listeners; closing without a choice restores the text from when it opened. The
// spinner's dropdown pointer tells whether a menu is open, and close_menu clears it.
constexpr int ENTRY_HEIGHT = 36;
constexpr int ENTRY_PITCH = 37;  // entry and one pixel of spacing
}  // namespace

HoverSpinner::HoverSpinner(QStringList values_, const QString& text, Callback callback,
                           QWidget* parent)
    : FlatButton(text, parent), values(std::move(values_)), on_text_callback(std::move(callback)) {
    set_background_color(theme::SPINNER_BG);
    set_text_color(rgba(1, 1, 1));
    setFont(font_for(FONT_PATH, 14));
    connect(this, &QPushButton::clicked, this, &HoverSpinner::toggle_menu);
}

void HoverSpinner::toggle_menu() {
    if (dropdown) {
        dropdown->close_menu();
        return;
    }
    QWidget* win = window();
    // The menu is a child of the window and is placed within it, so a spinner that is its own
    // window cannot open one.
    if (!win || win == this) return;
    dropdown = new SpinnerMenu(this, win);
}

SpinnerMenu::SpinnerMenu(HoverSpinner* spinner, QWidget* window)
    : QWidget(window), spinner_(spinner), opened_text_(spinner->text()) {
    setGeometry(0, 0, window->width(), window->height());
    setMouseTracking(true);
    box_ = new QWidget(this);
    // Mouse events pass through the box and its entries to the menu, which does the hit testing.
    box_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The pixel between entries shows the box, not what lies under the menu.
    QPalette box_palette = box_->palette();
    box_palette.setColor(QPalette::Window, theme::POPUP_BG);
    box_->setPalette(box_palette);
    box_->setAutoFillBackground(true);
    const std::string font = FONT_PATH.empty() ? std::string() : find_font_for_lang(current_lang);
    // As wide as the selector, or as its longest entry's text.
    int width = spinner->width();
    {
        const QFontMetrics metrics(font.empty() ? spinner->font() : font_for(font, 14));
        // The 24 pixels leave room around the text, and the window's width is the upper limit.
        for (const QString& value : spinner->values)
            width = std::max(width, metrics.horizontalAdvance(value) + 24);
        width = std::min(width, window->width());
    }
    int y = 0;
    for (const QString& value : spinner->values) {
        auto* entry = new HoverButton(value, box_);
        if (!font.empty()) entry->setFont(font_for(font, 14));
        entry->setAttribute(Qt::WA_TransparentForMouseEvents);
        entry->setGeometry(0, y, width, ENTRY_HEIGHT);
        entries_.push_back(entry);
        y += ENTRY_PITCH;
    }
    // Left-aligned with the selector, its top on the selector's bottom edge;
    // a menu too long for the room below opens upwards from the selector's
    // top edge, and one too long for either side opens beside the selector,
    // as far down as the window lets it.
    const int height = static_cast<int>(spinner->values.size()) * ENTRY_PITCH;
    const QPoint top_left = spinner->mapTo(window, QPoint(0, 0));
    int left = std::min(top_left.x(), window->width() - width);
    int top = top_left.y() + spinner->height();
    // In a window 600 high, a selector at y 500 and 40 high with 5 values needs 185 pixels. Below
    // it would end at 725, so it opens upwards from 315.
    if (top + height > window->height()) {
        if (top_left.y() - height >= 0) {
            top = top_left.y() - height;
        } else {
            top = std::clamp(top_left.y(), 0, std::max(0, window->height() - height));
            const int right = top_left.x() + spinner->width();
            // The right side is preferred; without room there it goes to the left, no further than
            // the window's edge.
            left = right + width <= window->width() ? right : std::max(0, top_left.x() - width);
        }
    }
    box_->setGeometry(left, top, width, height);
    show();
    raise();
}

void SpinnerMenu::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pos = mapTo(window(), e->position().toPoint());
    for (auto* entry : entries_) entry->on_mouse_pos(pos);
}

void SpinnerMenu::mousePressEvent(QMouseEvent* e) {
    e->accept();
    const QPoint pos = mapTo(window(), e->position().toPoint());
    for (auto* entry : entries_) {
        const QPoint o = entry->mapTo(window(), QPoint(0, 0));
        // The inclusive bounds give the pixel of spacing below an entry to that entry, so a press
        // there still chooses.
        if (pos.x() >= o.x() && pos.x() <= o.x() + entry->width() && pos.y() >= o.y() &&
            pos.y() <= o.y() + entry->height()) {
            const QString value = entry->text();
            // Set before close_menu, which would otherwise put the old text back.
            chosen_ = true;
            // Listeners may delete the spinner, so the guarded pointer is tested again before the
            // callback.
            QPointer<HoverSpinner> spinner = spinner_;
            if (spinner) spinner->setText(value);
            close_menu();
            if (spinner) {
                Q_EMIT spinner->on_text_change(value);
                if (spinner->on_text_callback) spinner->on_text_callback(spinner, value);
            }
            return;
        }
    }
    close_menu();
}

void SpinnerMenu::close_menu() {
    // deleteLater leaves the object alive until the event loop runs, so a second call can still
    // arrive and must do nothing.
    if (closed_) return;
    closed_ = true;
    for (auto* entry : entries_) entry->unsubscribe();
    if (spinner_) {
        if (!chosen_) spinner_->setText(opened_text_);
        spinner_->dropdown = nullptr;
    }
    hide();
    deleteLater();
}

// Closes the topmost visible menu or popup among the window's direct children and tells whether
// there was one. Closed menus awaiting deletion are hidden and so are passed over.
bool close_top_layer(QWidget* window) {
    const QObjectList& children = window->children();
    // Later children lie above earlier ones (raise() moves a child last).
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        auto* w = qobject_cast<QWidget*>(*it);
        if (!w || !w->isVisible()) continue;
        if (auto* menu = qobject_cast<SpinnerMenu*>(w)) {
            menu->close_menu();
            return true;
        }
        if (auto* popup = qobject_cast<Popup*>(w)) {
            popup->escape();
            return true;
        }
    }
    return false;
}

}  // namespace tilvane
