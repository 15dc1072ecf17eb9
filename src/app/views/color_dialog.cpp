// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/color_dialog.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/model/settings_model.hpp"
#include "app/views/choice_selector.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {
// Ties preset buttons and adjustment sliders to a shared settings model in both directions. A
// click or a slider move writes to the model, and the model's changed signal runs sync_from_model,
// which puts the stored values back into the sliders and labels. Widgets are not kept as members:
// they are found again by object names built from each adjustment's key, so the names given in the
// constructor and those looked up later must match.
QString name_of(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<int>(key.size()));
}
}  // namespace

ColorDialog::ColorDialog(QWidget* window, SettingsModel& model)
    : Popup(window, text_of("color_adjust"), 0.7, 0.65, C_DIALOG_BG,
            find_font_for_lang(current_lang)),
      model_(model) {
    setObjectName("color_dialog");
    set_movable(true);  // off the picture it adjusts
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(15, 15, 15, 15);
    body->setSpacing(10);

    // Row 0 takes presets 0 to 3 and row 1 takes the rest from index 4, so a preset added to the
    // table lands in the second row.
    const size_t first_row = 4;
    for (size_t row = 0; row < 2; ++row) {
        auto* box = new QWidget;
        box->setFixedHeight(40);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(5);
        const size_t begin = row == 0 ? 0 : first_row;
        const size_t end = row == 0 ? first_row : std::size(COLOR_PRESETS);
        for (size_t i = begin; i < end; ++i) {
            const std::string_view key = COLOR_PRESETS[i].key;
            auto* b = make_button(text_of(key), {.font_path = font, .height = 36});
            b->setObjectName("preset_" + name_of(key));
            // The key is captured by value, but it is only a view: the characters in COLOR_PRESETS
            // must outlive the button.
            connect(b, &QPushButton::clicked, this, [this, key] { model_.apply_preset(key); });
            layout->addWidget(b, 1);
        }
        body->addWidget(box);
    }

    for (const auto& a : ADJUSTMENTS) {
        auto* box = new QWidget;
        box->setFixedHeight(50);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* name = make_label(text_of(a.key) + ":", {.font_path = font, .wrap = true});
        auto* slider = new FlatSlider;
        slider->setObjectName("slider_" + name_of(a.key));
        // The range is set before valueChanged is connected. Setting it can move the slider's
        // value into range, and that move must not be written to the model.
        slider->setRange(a.range.lo, a.range.hi);
        auto* value = make_label({}, {.font_path = font});
        value->setObjectName("value_" + name_of(a.key));
        layout->addWidget(name, 25);
        layout->addWidget(slider, 55);
        layout->addWidget(value, 20);
        const Adjustment which = a.which;
        connect(slider, &QSlider::valueChanged, this,
                [this, which](int v) { model_.set_adjustment(which, v); });
        body->addWidget(box);
    }
    body->addStretch(1);
    auto* close = make_button(text_of("close"), {.background = C_SUCCESS, .font_path = font});
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, this, &Popup::dismiss);
    body->addWidget(close);
    connect(&model_, &SettingsModel::changed, this, &ColorDialog::sync_from_model);
    // Opening fills the sliders and the still empty value labels from the model, since changed has
    // not fired yet.
    sync_from_model();
}

// Returns null for an adjustment that is not in ADJUSTMENTS, or whose slider has not been created.
FlatSlider* ColorDialog::slider(Adjustment which) const {
    for (const auto& a : ADJUSTMENTS)
        if (a.which == which) return findChild<FlatSlider*>("slider_" + name_of(a.key));
    return nullptr;
}

void ColorDialog::sync_from_model() {
    const FilterSettings& f = model_.settings().filter;
    for (const auto& a : ADJUSTMENTS) {
        const int v = adjustment_value(f, a.which);
        if (FlatSlider* s = slider(a.which)) {
            // Following the model is not a hand-made change.
            const QSignalBlocker block(s);
            s->setValue(v);
        }
        // Labels are set here rather than from valueChanged, which is blocked during the sync;
        // after a drag they therefore update once the model emits changed.
        if (auto* label = findChild<QLabel*>("value_" + name_of(a.key)))
            label->setText(QString::number(v));
    }
}

}  // namespace tilvane
