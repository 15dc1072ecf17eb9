// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <vector>

#include <QPointer>

#include "widgets/controls.hpp"

namespace tilvane {

class HoverSpinner;

// The open menu of a selector: a transparent layer over the whole window
// that takes every press. Entries light up under the mouse; a press on one
// chooses it, a press anywhere else closes the menu.
class SpinnerMenu : public QWidget {
    Q_OBJECT
  public:
    SpinnerMenu(HoverSpinner* spinner, QWidget* window);
    const std::vector<HoverButton*>& entries() const { return entries_; }
    QWidget* box() const { return box_; }
    void close_menu();

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

  private:
    QPointer<HoverSpinner> spinner_;
    QWidget* box_;
    std::vector<HoverButton*> entries_;
    QString opened_text_;
    bool chosen_ = false;
    bool closed_ = false;
};

// A flat button that shows the current choice and opens its menu of entries
// directly below itself when released.
class HoverSpinner : public FlatButton {
    Q_OBJECT
  public:
    using Callback = std::function<void(HoverSpinner*, const QString&)>;
    HoverSpinner(QStringList values = {}, const QString& text = {}, Callback callback = {},
                 QWidget* parent = nullptr);

    QStringList values;
    Callback on_text_callback;
    QPointer<SpinnerMenu> dropdown;

  Q_SIGNALS:
    void on_text_change(const QString& text);

  private:
    friend class SpinnerMenu;
    void toggle_menu();
};

// Closes what lies on top of the window: an open selector menu, else the
// topmost dialog layer (as its Escape would). False when there is none.
bool close_top_layer(QWidget* window);

}  // namespace tilvane
