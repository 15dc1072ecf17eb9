// SPDX-License-Identifier: GPL-3.0-or-later
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/tilvane_app.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Builds the colour adjustment popup and applies its presets to the app's brightness, contrast,
// saturation and hue_shift fields. The sliders and value labels get object names made from the
// SLIDERS keys, and color_slider and apply_color_preset find them again by those names. A slider
// moved by hand writes its field at once and marks the preset as "custom", while a preset writes
// the fields first and then brings the widgets into line.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

struct PresetValues {
    const char* key;
    int brightness, contrast, saturation, hue_shift;
};
// The popup splits this table by fixed positions, 0 to 3 in its first row and 4 to 6 in its
// second, so a new entry also needs new loop bounds there.
constexpr PresetValues PRESETS[] = {
    {"reset", 0, 0, 0, 0},          {"retro", -10, 10, -30, 0}, {"vivid", 5, 20, 40, 0},
    {"sepia", 5, 10, -50, 15},      {"cool", 0, 5, -10, -20},   {"warm", 5, 5, 10, 15},
    {"monochrome", 0, 10, -100, 0},
};

struct SliderSpec {
    const char* key;
    int lo, hi;
};
// The order must match the arrays of values and field pointers below, which share its index. The
// ranges hold every preset: monochrome's saturation of -100 is just the lower end.
constexpr SliderSpec SLIDERS[] = {{"brightness", -50, 50},
                                  {"contrast", -50, 50},
                                  {"saturation", -100, 100},
                                  {"hue_shift", -180, 180}};

}  // namespace

// Gives null when there is no popup or no child of that name, so callers must check.
FlatSlider* TilvaneApp::color_slider(const std::string& key) const {
    if (!color_popup) return nullptr;
    return color_popup->findChild<FlatSlider*>(qt("slider_" + key));
}

// Works without the popup too: the fields are set and the widgets skipped. An unknown key changes
// nothing.
void TilvaneApp::apply_color_preset(const std::string& key) {
    for (const auto& p : PRESETS) {
        if (key != p.key) continue;
        brightness = p.brightness;
        contrast = p.contrast;
        saturation = p.saturation;
        hue_shift = p.hue_shift;
        color_preset = key;
        _update_color_preset_button();
        // Moving the sliders here is not a hand-made change.
        const int values[] = {brightness, contrast, saturation, hue_shift};
        for (int i = 0; i < 4; ++i) {
            if (FlatSlider* s = color_slider(SLIDERS[i].key)) {
                // Unblocked, setValue would run the valueChanged handler, which sets color_preset
                // to "custom". As that handler also updates the label, the label is set by hand
                // here.
                const QSignalBlocker block(s);
                s->setValue(values[i]);
                if (auto* label =
                        color_popup->findChild<QLabel*>(qt(std::string("value_") + SLIDERS[i].key)))
                    label->setText(QString::number(values[i]));
            }
        }
        return;
    }
}

void TilvaneApp::_open_color_adjust_popup() {
    const std::string font = _find_font_for_lang(current_lang);
    auto* popup = new Popup(window, qt(t("color_adjust")), 0.7, 0.65, C_DIALOG_BG, font);
    color_popup = popup;
    QVBoxLayout* content = popup->content();
    content->setContentsMargins(15, 15, 15, 15);
    content->setSpacing(10);

    for (int row = 0; row < 2; ++row) {
        auto* box = new QWidget;
        box->setFixedHeight(40);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(5);
        for (int i = row == 0 ? 0 : 4; i < (row == 0 ? 4 : 7); ++i) {
            auto* b = make_button(qt(t(PRESETS[i].key)), {.font_path = font, .height = 36});
            b->setObjectName(qt(std::string("preset_") + PRESETS[i].key));
            const std::string key = PRESETS[i].key;
            connect(b, &QPushButton::clicked, this, [this, key] { apply_color_preset(key); });
            layout->addWidget(b, 1);
        }
        content->addWidget(box);
    }

    const int current[] = {brightness, contrast, saturation, hue_shift};
    int* fields[] = {&brightness, &contrast, &saturation, &hue_shift};
    for (int i = 0; i < 4; ++i) {
        auto* box = new QWidget;
        box->setFixedHeight(50);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* name = make_label(qt(t(SLIDERS[i].key)) + ":", {.font_path = font, .wrap = true});
        auto* slider = new FlatSlider;
        slider->setObjectName(qt(std::string("slider_") + SLIDERS[i].key));
        slider->setRange(SLIDERS[i].lo, SLIDERS[i].hi);
        // Comes after setRange, because a slider clamps to its current range, and before connect,
        // so that opening the popup does not mark the preset as "custom".
        slider->setValue(current[i]);
        auto* value = make_label(QString::number(current[i]), {.font_path = font});
        value->setObjectName(qt(std::string("value_") + SLIDERS[i].key));
        layout->addWidget(name, 25);
        layout->addWidget(slider, 55);
        layout->addWidget(value, 20);
        // The handler copies this pointer to the member, as the fields array is gone once the
        // popup is built.
        int* field = fields[i];
        connect(slider, &QSlider::valueChanged, this, [this, field, value](int v) {
            *field = v;
            value->setText(QString::number(v));
            color_preset = "custom";
            _update_color_preset_button();
        });
        content->addWidget(box);
    }
    content->addStretch(1);
    auto* close = make_button(qt(t("close")), {.background = C_SUCCESS, .font_path = font});
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, popup, &Popup::dismiss);
    content->addWidget(close);
    popup->open();
}

}  // namespace tilvane
