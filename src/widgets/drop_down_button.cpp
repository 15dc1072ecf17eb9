// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/drop_down_button.hpp"

#include <algorithm>

#include <QMouseEvent>

#include "i18n/i18n.hpp"

namespace tilvane {

namespace {
// Drops a list of entries from a button and reports the one picked. A click creates a menu layer
// over the window, which builds its rows, places their box and does its own hit tests. Picking a
// row and pressing elsewhere both end in close_menu, which clears the button's pointer at once and
// leaves deletion to the event loop. The last function closes the topmost visible menu or popup of
// a window.
constexpr int ENTRY_HEIGHT = 36;
constexpr int ENTRY_PITCH = 37;  // entry and one pixel of spacing
}  // namespace

DropDownButton::DropDownButton(QStringList entries, const QString& text, Callback callback,
                               QWidget* parent)
    : FlatButton(text, parent), entries_(std::move(entries)), callback_(std::move(callback)) {
    set_background_color(theme::SPINNER_BG);
    set_text_color(rgba(1, 1, 1));
    setFont(font_for(FONT_PATH, 14));
    connect(this, &QPushButton::clicked, this, &DropDownButton::toggle_menu);
}

void DropDownButton::toggle_menu() {
    if (menu_) {
        menu_->close_menu();
        return;
    }
    QWidget* win = window();
    // A button without a parent is its own window, so there is nothing to lay a menu over.
    if (!win || win == this) return;
    menu_ = new DropDownMenu(this, win);
}

DropDownMenu::DropDownMenu(DropDownButton* button, QWidget* window)
    : QWidget(window), button_(button), opened_text_(button->text()) {
    setGeometry(0, 0, window->width(), window->height());
    // Without tracking, moves would arrive only while a mouse button is held, and rows would not
    // light up on hover.
    setMouseTracking(true);
    box_ = new QWidget(this);
    // Lets moves and presses fall through to the menu, whose handlers do the hit tests.
    box_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The pixel between entries shows the box, not what lies under the menu.
    QPalette box_palette = box_->palette();
    box_palette.setColor(QPalette::Window, theme::POPUP_BG);
    box_->setPalette(box_palette);
    box_->setAutoFillBackground(true);
    const std::string font = FONT_PATH.empty() ? std::string() : find_font_for_lang(current_lang);
    // As wide as the selector, or as its longest entry's text.
    int width = button->width();
    {
        const QFontMetrics metrics(font.empty() ? button->font() : font_for(font, 14));
        for (const QString& value : button->entries_)
            width = std::max(width, metrics.horizontalAdvance(value) + 24);
        // A longest text of 150 px asks for 174; in a window 160 px wide the menu gets 160.
        width = std::min(width, window->width());
    }
    int y = 0;
    for (const QString& value : button->entries_) {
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
    const int height = static_cast<int>(button->entries_.size()) * ENTRY_PITCH;
    const QPoint top_left = button->mapTo(window, QPoint(0, 0));
    int left = std::min(top_left.x(), window->width() - width);
    int top = top_left.y() + button->height();
    // In a 600 px window with a 40 px button at y 400, 5 entries need 185 px: 440 + 185 is too
    // low, so the top becomes 215. 12 entries need 444 px and fit neither way, so they open beside
    // it at y 156.
    if (top + height > window->height()) {
        if (top_left.y() - height >= 0) {
            top = top_left.y() - height;
        } else {
            top = std::clamp(top_left.y(), 0, std::max(0, window->height() - height));
            const int right = top_left.x() + button->width();
            left = right + width <= window->width() ? right : std::max(0, top_left.x() - width);
        }
    }
    box_->setGeometry(left, top, width, height);
    show();
    raise();
}

void DropDownMenu::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pos = mapTo(window(), e->position().toPoint());
    for (auto* entry : entries_) entry->on_mouse_pos(pos);
}

void DropDownMenu::mousePressEvent(QMouseEvent* e) {
    e->accept();
    const QPoint pos = mapTo(window(), e->position().toPoint());
    for (auto* entry : entries_) {
        const QPoint o = entry->mapTo(window(), QPoint(0, 0));
        // Both ends count: the first row takes y 0 to 36 and the next starts at 37, so the spacing
        // pixel belongs to the row above.
        if (pos.x() >= o.x() && pos.x() <= o.x() + entry->width() && pos.y() >= o.y() &&
            pos.y() <= o.y() + entry->height()) {
            const QString value = entry->text();
            // Must precede close_menu, which otherwise puts the old text back.
            chosen_ = true;
            QPointer<DropDownButton> button = button_;
            if (button) button->setText(value);
            // Closing first means the signal's receivers and the callback find menu() null.
            close_menu();
            if (button) {
                Q_EMIT button->entryChosen(value);
                if (button->callback_) button->callback_(button, value);
            }
            return;
        }
    }
    close_menu();
}

void DropDownMenu::close_menu() {
    if (closed_) return;
    closed_ = true;
    for (auto* entry : entries_) entry->unsubscribe();
    if (button_) {
        if (!chosen_) button_->setText(opened_text_);
        // Deletion comes later, so a pointer left set would make the next click close this dead
        // menu instead of opening a new one.
        button_->menu_ = nullptr;
    }
    hide();
    deleteLater();
}

bool close_top_layer(QWidget* window) {
    const QObjectList& children = window->children();
    // Later children lie above earlier ones (raise() moves a child last).
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        auto* w = qobject_cast<QWidget*>(*it);
        // A menu just closed stays a child until its deferred deletion; being hidden, it is passed
        // over.
        if (!w || !w->isVisible()) continue;
        if (auto* menu = qobject_cast<DropDownMenu*>(w)) {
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
