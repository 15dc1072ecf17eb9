// SPDX-License-Identifier: GPL-3.0-or-later
// A selector over keyed choices: shows each key's text from the catalogue
// and reports the key chosen, never the text. UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "widgets/drop_down_button.hpp"

namespace tilvane {

class ChoiceSelector : public DropDownButton {
    Q_OBJECT
  public:
    explicit ChoiceSelector(QWidget* parent = nullptr);
    void set_choices(std::vector<std::string> keys);
    const std::vector<std::string>& choices() const { return keys_; }
    // Shows `key`'s text; nothing changes for a key not in the list.
    void set_current(const std::string& key);
    const std::string& current() const { return current_; }
    // How a key is shown; the catalogue's text when not set.
    void set_labeler(std::function<QString(const std::string&)> labeler);
    // What picking `key` from the menu does: shown and announced.
    void choose(const std::string& key);
    // Texts again from the catalogue, in the current language.
    void retranslate();

  Q_SIGNALS:
    void chosen(const std::string& key);

  private:
    std::vector<std::string> keys_;
    std::string current_;
    std::function<QString(const std::string&)> labeler_;
};

// The catalogue's text of a key as a QString.
QString text_of(std::string_view key);

}  // namespace tilvane
