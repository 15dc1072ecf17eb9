// SPDX-License-Identifier: GPL-3.0-or-later
// A row of keyed choices with a custom entry and the field for its number (colour levels, frame
// rate, length).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "engine/choices.hpp"

class QLabel;

namespace tilvane {

class ChoiceSelector;
class StyledTextInput;

// A whole number typed into a field, saturated to int; no value for text
// that is no number.
std::optional<int> typed_number(const QString& text);

// The field is in use only while the custom entry is chosen; it then keeps
// what the user types, and its placeholder shows the value in force. UI thread.
class ChoiceRow : public QWidget {
    Q_OBJECT
  public:
    // `keys` are the fixed entries; the custom entry comes last. Numbers
    // outside `range` are brought into it when the field is left.
    ChoiceRow(std::vector<std::string> keys, IntRange range, QWidget* parent = nullptr);

    // Object names of the selector and the field, for tests and styling.
    void set_names(const QString& selector, const QString& field);
    // A unit after the field ("fps", "s"), of a fixed width.
    void set_unit(const QString& text, int width);
    void set_unit_text(const QString& text);

    ChoiceSelector* selector() const { return selector_; }
    StyledTextInput* field() const { return field_; }

    // The entry in force and the number it stands for; no value shows "-".
    void show_value(const std::string& choice, std::optional<int> in_force);
    void retranslate();

  Q_SIGNALS:
    // A key picked from the menu; picking the custom entry empties the field
    // and puts the cursor in it.
    void chosen(const std::string& key);
    // A number typed while the custom entry is chosen, not yet in range.
    void numberTyped(int value);

  private:
    ChoiceSelector* selector_ = nullptr;
    StyledTextInput* field_ = nullptr;
    QLabel* unit_ = nullptr;
    IntRange range_;
};

}  // namespace tilvane
