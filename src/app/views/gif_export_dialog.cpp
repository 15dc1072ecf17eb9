// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/gif_export_dialog.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/model/settings_model.hpp"
#include "app/views/choice_selector.hpp"
#include "engine/choices.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

// Collects a length, a frame rate and a format, then hands the first two out through
// startRequested; the format is read separately through format(). The dialog does no exporting
// itself: its owner reacts to the signals, feeds set_progress and calls finish at the end.
// running_ links these steps, blocking a second start and deciding whether closing by Cancel or
// Escape must also emit cancelRequested.
GifExportDialog::GifExportDialog(QWidget* window, SaveFormat format)
    : Popup(window, text_of("gif_settings"), 0.6, 0.5, C_DIALOG_BG,
            find_font_for_lang(current_lang)) {
    setObjectName("gif_export_dialog");
    auto_dismiss = false;
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(15, 15, 15, 15);
    body->setSpacing(10);
    // Each call appends a fixed-height row to the body, so the order of calls is the order on
    // screen.
    auto row = [body] {
        auto* box = new QWidget;
        box->setFixedHeight(40);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(5);
        body->addWidget(box);
        return layout;
    };

    QHBoxLayout* duration_row = row();
    duration_row->addWidget(make_label(text_of("gif_duration") + ":", {.font_path = font}), 3);
    duration_ = new ChoiceSelector;
    duration_->setObjectName("export_duration");
    std::vector<std::string> keys;
    for (const auto& c : EXPORT_DURATIONS) keys.emplace_back(c.key);
    keys.emplace_back(CUSTOM_KEY);
    // No current key is set yet, so the selector falls back to the first fixed duration, which
    // agrees with the custom field starting hidden.
    duration_->set_choices(keys);
    if (!font.empty()) duration_->setFont(font_for(font, 14));
    duration_->set_background_color(C_ACCENT);
    duration_row->addWidget(duration_, 4);
    custom_ = make_text_input(
        {.hint_text = QString("%1~%2").arg(EXPORT_DURATION_RANGE.lo).arg(EXPORT_DURATION_RANGE.hi),
         .integers_only = true,
         .font_path = font});
    custom_->setObjectName("export_custom_duration");
    duration_row->addWidget(custom_, 3);
    QSizePolicy keep = custom_->sizePolicy();
    // The hidden field keeps its space, so the selector does not change width when the custom
    // entry is picked.
    keep.setRetainSizeWhenHidden(true);
    custom_->setSizePolicy(keep);
    custom_->hide();
    connect(duration_, &ChoiceSelector::chosen, this, [this](const std::string& key) {
        const bool custom = key == CUSTOM_KEY;
        custom_->setVisible(custom);
        custom_->setEnabled(custom);
    });
    // This corrects only what the field shows. duration() clamps by itself, so the result does not
    // depend on this handler having run.
    connect(custom_, &QLineEdit::editingFinished, this, [this] {
        if (!custom_->text().trimmed().isEmpty())
            validate_input(custom_, EXPORT_DURATION_RANGE.lo, EXPORT_DURATION_RANGE.hi);
    });

    QHBoxLayout* fps_row = row();
    fps_row->addWidget(make_label("FPS:", {.font_path = font}), 3);
    fps_ = new ChoiceSelector;
    fps_->setObjectName("export_fps");
    keys.clear();
    for (const auto& c : EXPORT_FRAME_RATES) keys.emplace_back(c.key);
    fps_->set_choices(keys);
    if (!font.empty()) fps_->setFont(font_for(font, 14));
    fps_->set_background_color(C_ACCENT);
    fps_row->addWidget(fps_, 7);

    QHBoxLayout* format_row = row();
    format_row->addWidget(make_label(text_of("format") + ":", {.font_path = font}), 3);
    format_ = new ChoiceSelector;
    format_->setObjectName("export_format");
    keys.clear();
    for (SaveFormat f : {SaveFormat::gif, SaveFormat::webp, SaveFormat::apng, SaveFormat::sheet})
        keys.push_back(std::string("format_") + save_format_key(f));
    format_->set_choices(keys);
    // A format outside the four listed is ignored by set_current, leaving the first entry, GIF,
    // selected.
    format_->set_current(std::string("format_") + save_format_key(format));
    format_->setToolTip(text_of("export_format_tip"));
    if (!font.empty()) format_->setFont(font_for(font, 14));
    format_->set_background_color(C_ACCENT);
    format_row->addWidget(format_, 7);

    progress_ = new FlatProgressBar;
    progress_->setObjectName("export_progress");
    progress_->setFixedHeight(20);
    QSizePolicy hidden = progress_->sizePolicy();
    // Space for the bar is reserved from the start, so showing it does not shift the layout.
    hidden.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(hidden);
    progress_->hide();
    body->addWidget(progress_);
    body->addStretch(1);

    start_ = make_button(text_of("start_convert"), {.background = C_HIGHLIGHT, .font_path = font});
    start_->setObjectName("start");
    connect(start_, &QPushButton::clicked, this, [this] {
        if (running_) return;
        // All state is changed before the signal goes out, so a handler that calls set_progress or
        // finish directly meets a dialog already marked as running.
        running_ = true;
        start_->setEnabled(false);
        progress_->setValue(0);
        progress_->show();
        Q_EMIT startRequested(duration(), fps());
    });
    body->addWidget(start_);
    auto* cancel = make_button(text_of("cancel"), {.font_path = font, .height = 36});
    cancel->setObjectName("cancel");
    // The Cancel button goes through escape() as well, so both routes share this handler: during
    // an export it asks for the stop first, then closes without waiting for finish.
    on_escape = [this] {
        if (running_) Q_EMIT cancelRequested();
        dismiss();
    };
    connect(cancel, &QPushButton::clicked, this, [this] { escape(); });
    body->addWidget(cancel);
}

int GifExportDialog::duration() const {
    if (duration_->current() == CUSTOM_KEY) {
        const auto n = parse_whole_number(custom_->text().toStdString());
        // Text that is no number, such as an empty field, yields the first fixed duration, or 5 if
        // that entry has no value. A number outside the range is moved to the nearer limit.
        return n ? EXPORT_DURATION_RANGE.clamp(*n) : EXPORT_DURATIONS[0].value.value_or(5);
    }
    const NumberChoice* c = find_number_choice(EXPORT_DURATIONS, duration_->current());
    return c && c->value ? *c->value : 5;
}

int GifExportDialog::fps() const {
    const NumberChoice* c = find_number_choice(EXPORT_FRAME_RATES, fps_->current());
    return c && c->value ? *c->value : 10;
}

SaveFormat GifExportDialog::format() const {
    const std::string& key = format_->current();
    const std::string_view prefix = "format_";
    // The prefix has 7 characters, so the lookup gets what follows position 7; a key without the
    // prefix or with an unknown remainder ends as GIF.
    const auto format =
        key.starts_with(prefix) ? save_format_from_key(key.substr(prefix.size())) : std::nullopt;
    return format.value_or(SaveFormat::gif);
}

void GifExportDialog::set_progress(int percent) {
    progress_->setValue(percent);
}

void GifExportDialog::finish() {
    // Cleared before closing, so an Escape or Cancel after this point no longer emits
    // cancelRequested.
    running_ = false;
    dismiss();
}

}  // namespace tilvane
