// SPDX-License-Identifier: GPL-3.0-or-later
// A button that shows the current entry and drops a menu of entries below itself.
#pragma once

#include <functional>
#include <vector>

#include <QPointer>

#include "widgets/controls.hpp"

namespace tilvane {

class DropDownButton;

// The open menu of a selector: a transparent layer over the whole window
// that takes every press. Entries light up under the mouse; a press on one
// chooses it, a press anywhere else closes the menu.
class DropDownMenu : public QWidget {
    Q_OBJECT
  public:
    DropDownMenu(DropDownButton* button, QWidget* window);
    const std::vector<HoverButton*>& entries() const { return entries_; }
    QWidget* box() const { return box_; }
    void close_menu();

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

  private:
    QPointer<DropDownButton> button_;
    QWidget* box_;
    std::vector<HoverButton*> entries_;
    QString opened_text_;
    bool chosen_ = false;
    bool closed_ = false;
};

// A flat button that shows the current choice and opens its menu of entries
// directly below itself when released.
class DropDownButton : public FlatButton {
    Q_OBJECT
  public:
    using Callback = std::function<void(DropDownButton*, const QString&)>;
    DropDownButton(QStringList entries = {}, const QString& text = {}, Callback callback = {},
                   QWidget* parent = nullptr);

    const QStringList& entries() const { return entries_; }
    void set_entries(QStringList entries) { entries_ = std::move(entries); }
    // Called with an entry chosen from the menu, after entryChosen.
    void set_callback(Callback callback) { callback_ = std::move(callback); }
    // The open menu; null while closed.
    DropDownMenu* menu() const { return menu_; }

  Q_SIGNALS:
    void entryChosen(const QString& text);

  private:
    friend class DropDownMenu;
    void toggle_menu();

    QStringList entries_;
    Callback callback_;
    QPointer<DropDownMenu> menu_;
};

// Closes what lies on top of the window: an open selector menu, else the
// topmost dialog layer (as its Escape would). False when there is none.
bool close_top_layer(QWidget* window);

}  // namespace tilvane
