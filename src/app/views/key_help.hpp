// SPDX-License-Identifier: GPL-3.0-or-later
// The window's keys in one table: what each does, the keys that do it, the
// tooltips that name them and the "Keys" dialog (F1) that lists them. UI thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include <QKeySequence>
#include <QString>

#include "widgets/controls.hpp"

namespace tilvane {

// One thing a key does: its catalogue key (which also names it in the code)
// and the keys that do it, the first one shown in tooltips.
struct KeyBinding {
    std::string_view action;
    std::vector<QKeySequence> keys;
};

// Every key of the window, in the order the Keys dialog lists them.
const std::vector<KeyBinding>& key_bindings();
// The keys of `action` ("key_open", ...); empty for an unknown one.
std::vector<QKeySequence> keys_for(std::string_view action);
// The keys of `action` as the platform writes them ("Ctrl+O").
QString keys_text(std::string_view action);
// A button's tooltip: `what` it does and the first key of each action.
QString tip_with_keys(const QString& what, std::initializer_list<std::string_view> actions);

class KeyHelpDialog : public Popup {
    Q_OBJECT
  public:
    explicit KeyHelpDialog(QWidget* window);
};

}  // namespace tilvane
