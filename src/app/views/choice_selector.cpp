// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/choice_selector.hpp"

#include <algorithm>

#include "i18n/i18n.hpp"

namespace tilvane {

// Keeps a list of keys behind a drop-down that deals only in displayed texts. A pick arrives as
// text, is turned into its position among the entries, and that position selects the key, so keys_
// and the entries must stay in the same order; retranslate rebuilds the entries from keys_ to keep
// them so.
QString text_of(std::string_view key) {
    return QString::fromStdString(t(key));
}

ChoiceSelector::ChoiceSelector(QWidget* parent) : DropDownButton({}, {}, {}, parent) {
    set_callback([this](DropDownButton*, const QString& text) {
        // indexOf finds the first match, so of two keys shown with the same text the earlier one
        // is reported.
        const auto i = entries().indexOf(text);
        if (i < 0 || static_cast<size_t>(i) >= keys_.size()) return;
        current_ = keys_[static_cast<size_t>(i)];
        Q_EMIT chosen(current_);
    });
}

void ChoiceSelector::set_choices(std::vector<std::string> keys) {
    keys_ = std::move(keys);
    // A current key that survives the new list is kept; otherwise the first key takes over,
    // without emitting chosen.
    if (std::find(keys_.begin(), keys_.end(), current_) == keys_.end())
        current_ = keys_.empty() ? std::string() : keys_.front();
    retranslate();
}

// Emits nothing, so owners can mirror their state here without triggering their own chosen
// handlers.
void ChoiceSelector::set_current(const std::string& key) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return;
    current_ = key;
    setText(labeler_ ? labeler_(key) : text_of(key));
}

void ChoiceSelector::set_labeler(std::function<QString(const std::string&)> labeler) {
    labeler_ = std::move(labeler);
    retranslate();
}

void ChoiceSelector::choose(const std::string& key) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return;
    set_current(key);
    Q_EMIT chosen(current_);
}

void ChoiceSelector::retranslate() {
    QStringList texts;
    const auto label = [this](const std::string& key) {
        return labeler_ ? labeler_(key) : text_of(key);
    };
    for (const auto& k : keys_) texts << label(k);
    set_entries(texts);
    setText(current_.empty() ? QString() : label(current_));
}

}  // namespace tilvane
