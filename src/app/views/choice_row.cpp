// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/choice_row.hpp"

#include <limits>

#include <QHBoxLayout>
#include <QLabel>

#include "app/views/choice_selector.hpp"
#include "widgets/controls.hpp"

namespace tilvane {

// Builds a row of fixed choices plus a custom entry, and routes what the user picks or types out
// as signals. The selector reports keys through chosen, while the field reports numbers through
// numberTyped only while it is enabled. An owner answers by calling show_value, which enables the
// field for the custom key and otherwise overwrites its text. typed_number pins huge input to the
// limits of int, and range_ is applied later, when editing ends.
std::optional<int> typed_number(const QString& text) {
    const auto n = parse_whole_number(text.toStdString());
    if (!n) return std::nullopt;
    return IntRange{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}.clamp(*n);
}

ChoiceRow::ChoiceRow(std::vector<std::string> keys, IntRange range, QWidget* parent)
    : QWidget(parent), range_(range) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    selector_ = new ChoiceSelector;
    keys.emplace_back(CUSTOM_KEY);
    selector_->set_choices(std::move(keys));
    field_ = make_text_input({.integers_only = true});
    field_->setToolTip(QString("%1~%2").arg(range.lo).arg(range.hi));
    row->addWidget(selector_, 6);
    row->addWidget(field_, 4);

    connect(selector_, &ChoiceSelector::chosen, this, [this](const std::string& key) {
        // Cleared before chosen goes out, so the fixed entry's number or "-" is gone when
        // listeners run; show_value leaves the text alone for the custom key.
        if (key == CUSTOM_KEY) field_->clear();
        Q_EMIT chosen(key);
        // The custom entry asks for a number: the cursor goes where it is typed.
        if (key == CUSTOM_KEY && field_->isEnabled()) field_->setFocus(Qt::OtherFocusReason);
    });
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // show_value writes into the disabled field for fixed choices, and that text must not be
        // reported as typed.
        if (!field_->isEnabled()) return;
        if (const auto n = typed_number(text)) Q_EMIT numberTyped(*n);
    });
    // Leaving the field brings its text into range; an empty field shows the
    // value in force again.
    connect(field_, &QLineEdit::editingFinished, this, [this] {
        if (!field_->text().trimmed().isEmpty()) validate_input(field_, range_.lo, range_.hi);
        const QString in_force = field_->placeholderText();
        // The field is still enabled when custom is chosen, so this setText also emits numberTyped
        // with the value in force.
        if (field_->text().trimmed().isEmpty() && !in_force.isEmpty()) field_->setText(in_force);
    });
}

void ChoiceRow::set_names(const QString& selector, const QString& field) {
    selector_->setObjectName(selector);
    field_->setObjectName(field);
}

void ChoiceRow::set_unit(const QString& text, int width) {
    // The label is created on the first call and reused afterwards; until then set_unit_text does
    // nothing.
    if (!unit_) {
        unit_ = make_label(text, {.color = rgba(1, 1, 1, 0.6), .font_size = 12});
        layout()->addWidget(unit_);
    }
    unit_->setText(text);
    unit_->setFixedWidth(width);
}

void ChoiceRow::set_unit_text(const QString& text) {
    if (unit_) unit_->setText(text);
}

void ChoiceRow::show_value(const std::string& choice, std::optional<int> in_force) {
    selector_->set_current(choice);
    const bool custom = choice == CUSTOM_KEY;
    const QString value = in_force ? QString::number(*in_force) : QString();
    // Must precede the setText below: textChanged fires at once, and its handler relies on the
    // enabled state to ignore text set here.
    field_->setEnabled(custom);
    field_->setPlaceholderText(value);
    if (!custom) field_->setText(in_force ? value : QStringLiteral("-"));
}

void ChoiceRow::retranslate() {
    selector_->retranslate();
}

}  // namespace tilvane
