// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAudioOutput>
#include <QHBoxLayout>
#include <QRegularExpression>

#include "app/tilvane_app.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Turns what is picked or typed in the settings panel into the stored conversion settings, and
// writes the panel's texts back from those settings. A spinner handler translates the shown text
// to a key: a preset is stored at once and its field locked, while a custom entry only opens and
// clears the field. The stored value then waits for the field's own handler, which ignores text
// that is not a whole number and clamps the rest. An empty output_size, output_fps or max_duration
// means the source's own value is kept. Percentages need original_width and original_height, which
// _update_size_spinner_for_aspect stores.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

// A whole number typed into a field; no value for anything else.
std::optional<long long> whole_number(const QString& text) {
    // The limit of 15 digits keeps toLongLong from overflowing. " -5 " gives -5, while "1.5",
    // "12px" and an empty field give no value.
    static const QRegularExpression re("^\\s*[-+]?[0-9]{1,15}\\s*$");
    if (!re.match(text).hasMatch()) return std::nullopt;
    return text.trimmed().toLongLong();
}

// Reads the number out of a preset's label, so "15fps" gives 15 whatever unit follows it. Only the
// first run of digits counts, cut to 15 so that it fits a long long.
std::optional<long long> first_digits(const QString& text) {
    static const QRegularExpression re("[0-9]+");
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(0).left(15).toLongLong();
}

}  // namespace

// The timed entries are built as number plus unit, the same way _update_all_texts builds the text
// it shows for a stored duration. The two must stay alike, or the spinner would show a text that
// is not in its list.
QStringList TilvaneApp::duration_entries() const {
    const QString sec = qt(t("sec"));
    return {qt(t("original_length")), "10" + sec, "20" + sec, "30" + sec, "60" + sec,
            qt(t("custom"))};
}

void TilvaneApp::_on_dot_size_change(int value) {
    dot_size = value;
    dot_label->setText(qt(t("dot_size")) + ": " + QString::number(dot_size) + "px");
}

void TilvaneApp::_on_color_level_change(const QString& text) {
    const std::string key = _get_key_from_text(text.toStdString());
    // Choosing custom leaves color_level as it was; it changes once _on_color_custom_change gets a
    // usable number.
    if (key == "custom") {
        color_custom_input->setEnabled(true);
        color_custom_input->setText("");
        return;
    }
    static const std::map<std::string, QString> divisors = {{"color_original", "-"},
                                                            {"color_many", "11"},
                                                            {"color_standard", "17"},
                                                            {"color_few", "28"}};
    const auto it = divisors.find(key);
    // A text that belongs to none of the levels changes neither the field nor the setting.
    if (it == divisors.end()) return;
    color_custom_input->setEnabled(false);
    color_custom_input->setText(it->second);
    // Stored after the field is written. If that write reaches _on_color_custom_change, "17" would
    // store "custom:17", and this line puts the preset's key back.
    color_level = key;
}

void TilvaneApp::_on_color_custom_change(const QString& text) {
    const auto n = whole_number(text);
    if (!n) return;
    // The number is kept inside the string behind a "custom:" prefix, which _update_all_texts
    // looks for. Out-of-range input is pulled in: 1 becomes "custom:2" and 80 becomes "custom:50".
    color_level = "custom:" + std::to_string(std::clamp<long long>(*n, 2, 50));
}

void TilvaneApp::_switch_size_input_mode(const QString& mode) {
    // All five widgets leave the row first, so the ones added below get the right order and
    // stretch whichever mode was active before. Taking a widget out of a layout does not delete
    // it, so the same fields are used again. The casts give the list a single element type.
    for (QWidget* w : {static_cast<QWidget*>(size_percent_input),
                       static_cast<QWidget*>(percent_label), static_cast<QWidget*>(size_w_input),
                       static_cast<QWidget*>(size_x_label), static_cast<QWidget*>(size_h_input)}) {
        size_custom_row->removeWidget(w);
        w->hide();
    }
    if (mode == "percent") {
        size_custom_row->addWidget(size_percent_input, 8);
        size_custom_row->addWidget(percent_label, 2);
        size_percent_input->show();
        percent_label->show();
    } else {
        // The stretch factors share the width 45:10:45, leaving the two number fields equal.
        size_custom_row->addWidget(size_w_input, 45);
        size_custom_row->addWidget(size_x_label, 10);
        size_custom_row->addWidget(size_h_input, 45);
        size_w_input->show();
        size_x_label->show();
        size_h_input->show();
    }
}

void TilvaneApp::_disable_size_inputs() {
    size_percent_input->setEnabled(false);
    size_w_input->setEnabled(false);
    size_h_input->setEnabled(false);
}

void TilvaneApp::_on_output_size_change(const QString& text) {
    const std::string key = _get_key_from_text(text.toStdString());
    // Widened to long long so that the multiplications by a percentage below are not done in int.
    const long long w = original_width, h = original_height;
    if (key == "custom_percent") {
        _switch_size_input_mode("percent");
        size_percent_input->setEnabled(true);
        size_percent_input->setText("");
        return;
    }
    if (key == "custom_size") {
        _switch_size_input_mode("size");
        size_w_input->setEnabled(true);
        size_h_input->setEnabled(true);
        size_w_input->setText("");
        size_h_input->setText("");
        return;
    }
    if (key == "original_size") {
        _disable_size_inputs();
        size_percent_input->setText("100");
        size_w_input->setText(QString::number(w));
        size_h_input->setText(QString::number(h));
        // Cleared last, because writing the fields above may run their change handlers, and those
        // would store a fixed size.
        output_size.reset();
        return;
    }
    // The custom percent entry was dealt with by its key above, so a text ending in % here is a
    // preset such as "50%". For a 1920×1080 source it gives 960×540; fractions are dropped, so 50%
    // of 101 is 50.
    if (text.endsWith('%')) {
        const auto p = first_digits(text);
        if (!p) return;
        const long long W = w * *p / 100, H = h * *p / 100;
        _disable_size_inputs();
        size_percent_input->setText(QString::number(*p));
        size_w_input->setText(QString::number(W));
        size_h_input->setText(QString::number(H));
        output_size = OutputSize{static_cast<int>(W), static_cast<int>(H)};
        return;
    }
    // Matches the bracketed size that _update_size_spinner_values puts in a video entry, as in
    // "(1280×720)". Both places must use the same × sign, which is not the letter x.
    static const QRegularExpression named(QString::fromUtf8("\\((\\d+)×(\\d+)\\)"));
    const auto m = named.match(text);
    if (!m.hasMatch()) return;
    // Nine digits at most always fit an int.
    const int W = m.captured(1).left(9).toInt(), H = m.captured(2).left(9).toInt();
    _disable_size_inputs();
    size_w_input->setText(QString::number(W));
    size_h_input->setText(QString::number(H));
    // The percentage is worked out from the width alone and rounded down: 1280 of 1920 shows 66.
    // With no known width there is nothing to divide by, so the field keeps its text.
    if (w > 0) size_percent_input->setText(QString::number(static_cast<long long>(W) * 100 / w));
    // The exact size is stored last. Taken back from the rounded 66%, 1920×1080 would give
    // 1267×712 instead of 1280×720.
    output_size = OutputSize{W, H};
}

void TilvaneApp::_on_size_percent_change(const QString& text) {
    const auto p = whole_number(text);
    if (!p) return;
    // Typing 0 counts as 1 and 250 as 200. The field itself keeps what was typed.
    const long long pc = std::clamp<long long>(*p, 1, 200);
    output_size = OutputSize{static_cast<int>(original_width * pc / 100),
                             static_cast<int>(original_height * pc / 100)};
}

void TilvaneApp::_on_size_wh_change() {
    const QString ws = size_w_input->text(), hs = size_h_input->text();
    // An empty field reads as 0, which parses but fails the test for positive sizes below. While
    // one side is still blank, the previous output_size therefore stays in force.
    const auto W = ws.trimmed().isEmpty() ? std::optional<long long>(0) : whole_number(ws);
    const auto H = hs.trimmed().isEmpty() ? std::optional<long long>(0) : whole_number(hs);
    if (!W || !H) return;
    // Sizes outside 1 to 65535 are ignored here, not clamped as the percentage is.
    if (*W > 0 && *H > 0 && *W <= 65535 && *H <= 65535)
        output_size = OutputSize{static_cast<int>(*W), static_cast<int>(*H)};
}

void TilvaneApp::_on_fps_change(const QString& text) {
    const std::string key = _get_key_from_text(text.toStdString());
    if (key == "original_fps") {
        fps_custom_input->setEnabled(false);
        // "-" is not a whole number, so _on_fps_custom_change would ignore it and could not undo
        // the reset that follows.
        fps_custom_input->setText("-");
        output_fps.reset();
        return;
    }
    if (key == "custom") {
        fps_custom_input->setEnabled(true);
        fps_custom_input->setText("");
        return;
    }
    const auto n = first_digits(text);
    if (!n) return;
    fps_custom_input->setText(QString::number(*n));
    // The presets lie within 1 to 60 already; the clamp holds the same range as
    // _on_fps_custom_change.
    output_fps = static_cast<int>(std::clamp<long long>(*n, 1, 60));
    fps_custom_input->setEnabled(false);
}

void TilvaneApp::_on_fps_custom_change(const QString& text) {
    const auto n = whole_number(text);
    if (n) output_fps = static_cast<int>(std::clamp<long long>(*n, 1, 60));
}

void TilvaneApp::_on_duration_change(const QString& text) {
    // Compared with the same translation that duration_entries puts first in the list, so both
    // must come from the current language.
    if (text == qt(t("original_length"))) {
        custom_duration_input->setEnabled(false);
        custom_duration_input->setText("-");
        max_duration.reset();
        return;
    }
    if (_get_key_from_text(text.toStdString()) == "custom") {
        custom_duration_input->setEnabled(true);
        custom_duration_input->setText("");
        return;
    }
    const auto n = first_digits(text);
    if (!n) return;
    custom_duration_input->setText(QString::number(*n));
    // The limit is 1 to 600 seconds, as for a typed duration: "30" with its unit stores 30.
    max_duration = static_cast<int>(std::clamp<long long>(*n, 1, 600));
    custom_duration_input->setEnabled(false);
}

void TilvaneApp::_on_custom_duration_change(const QString& text) {
    const auto n = whole_number(text);
    if (n) max_duration = static_cast<int>(std::clamp<long long>(*n, 1, 600));
}

void TilvaneApp::_on_volume_change(int value) {
    volume = value / 100.0;
    volume_label->setText(qt(t("volume")) + ": " + QString::number(value) + "%");
    // The slider runs in percent and the audio output takes a fraction, so 75 becomes 0.75.
    // Without an audio output the volume is only remembered.
    if (audio_output) audio_output->setVolume(static_cast<float>(volume));
}

void TilvaneApp::_update_color_preset_button() {
    color_adjust_btn->setText(qt(t("color_adjust")) + ": " + qt(t(color_preset)));
}

void TilvaneApp::_update_size_spinner_for_aspect(int width, int height) {
    // The dimensions must be stored before the list is rebuilt, since the list depends on which
    // side is longer. A size chosen earlier is dropped, and the panel returns to 100% of the new
    // source.
    original_width = width;
    original_height = height;
    _update_size_spinner_values();
    size_spinner->setText(qt(t("original_size")));
    _disable_size_inputs();
    size_percent_input->setText("100");
    size_w_input->setText(QString::number(width));
    size_h_input->setText(QString::number(height));
    output_size.reset();
}

void TilvaneApp::_update_size_spinner_values() {
    QStringList values = {qt(t("original_size"))};
    // With no file chosen file_type is empty and does not equal video, so the percentage entries
    // are offered.
    if (file_type == FileType::video) {
        const char* sizes[3];
        // The named sizes follow the source's orientation: landscape, portrait, or square when
        // both sides are equal.
        if (original_width > original_height) {
            sizes[0] = "1920×1080", sizes[1] = "1280×720", sizes[2] = "854×480";
        } else if (original_height > original_width) {
            sizes[0] = "1080×1920", sizes[1] = "720×1280", sizes[2] = "480×854";
        } else {
            sizes[0] = "1080×1080", sizes[1] = "720×720", sizes[2] = "480×480";
        }
        const char* keys[3] = {"size_large", "size_medium", "size_small"};
        // Keys and sizes are paired by index, largest first. The brackets are what
        // _on_output_size_change reads the numbers back from.
        for (int i = 0; i < 3; ++i)
            values << qt(t(keys[i])) + " (" + QString::fromUtf8(sizes[i]) + ")";
    } else {
        values << "80%"
               << "50%"
               << "30%";
    }
    values << qt(t("custom_percent")) << qt(t("custom_size"));
    size_spinner->values = values;
    // A text that is still in the new list stays, such as "50%" after a language change. Any other
    // falls back to the original size entry.
    if (!values.contains(size_spinner->text())) size_spinner->setText(qt(t("original_size")));
}

void TilvaneApp::_on_language_change(const QString& display_name) {
    const auto it = LANG_MAP.find(display_name.toStdString());
    // An unknown display name falls back to Japanese. The language has to be set before the font
    // is looked up and the texts are rewritten.
    current_lang = it == LANG_MAP.end() ? "ja" : it->second;
    current_font = _find_font_for_lang(current_lang);
    _update_fonts();
    _update_all_texts();
}

void TilvaneApp::_update_fonts() {
    // Without a font for the language the widgets keep the fonts they have.
    if (current_font.empty()) return;
    for (QWidget* w :
         std::initializer_list<QWidget*>{title_label,       file_label,       file_btn,
                                         file_name_label,   dot_label,        color_label,
                                         size_label,        fps_label,        duration_label,
                                         volume_label,      color_adjust_btn, gif_convert_btn,
                                         preview_after_btn, convert_btn,      preview_before_btn,
                                         save_btn,          drop_hint,        fps_unit_label,
                                         sec_unit_label,    percent_label,    drag_overlay->label(),
                                         color_spinner,     size_spinner,     fps_spinner,
                                         duration_spinner}) {
        // Size and weight are read from each widget, so only the typeface changes and headings
        // stay distinct from labels.
        QFont f = font_for(current_font, w->font().pixelSize(), w->font().bold());
        w->setFont(f);
    }
}

void TilvaneApp::_update_all_texts() {
    window->setWindowTitle(qt(t("title")) + " " + APP_VERSION);
    title_label->setText(qt(t("title")));
    file_label->setText(qt(t("file_select")));
    file_btn->setText(qt(t("select_file")));
    // A chosen file's name is not translated, so the label is rewritten only when there is no
    // file.
    if (current_file.isEmpty()) file_name_label->setText(qt(t("no_file")));
    dot_label->setText(qt(t("dot_size")) + ": " + QString::number(dot_size) + "px");
    color_label->setText(qt(t("color_level")));
    size_label->setText(qt(t("output_size")));
    fps_label->setText(qt(t("output_fps")));
    duration_label->setText(qt(t("max_duration")));
    volume_label->setText(qt(t("volume")) + ": " + QString::number(volume_slider->value()) + "%");

    color_spinner->values = {qt(t("color_original")), qt(t("color_many")), qt(t("color_standard")),
                             qt(t("color_few")), qt(t("custom"))};
    // A custom level is stored with its number, which is no translation key, so the prefix is
    // tested first.
    color_spinner->setText(color_level.rfind("custom:", 0) == 0 ? qt(t("custom"))
                                                                : qt(t(color_level)));
    _update_size_spinner_values();
    sec_unit_label->setText(qt(t("sec")));

    fps_spinner->values = {qt(t("original_fps")), "15fps", "10fps", "8fps", qt(t("custom"))};
    // The entry is picked from the stored number, not from the old text, which may be in another
    // language. 15 shows "15fps", and 24 shows the custom entry.
    if (!output_fps) {
        fps_spinner->setText(qt(t("original_fps")));
    } else if (*output_fps == 15 || *output_fps == 10 || *output_fps == 8) {
        fps_spinner->setText(QString::number(*output_fps) + "fps");
    } else {
        fps_spinner->setText(qt(t("custom")));
    }

    duration_spinner->values = duration_entries();
    if (!max_duration) {
        duration_spinner->setText(qt(t("original_length")));
    } else if (*max_duration == 10 || *max_duration == 20 || *max_duration == 30 ||
               *max_duration == 60) {
        duration_spinner->setText(QString::number(*max_duration) + qt(t("sec")));
    } else {
        duration_spinner->setText(qt(t("custom")));
    }

    _update_color_preset_button();
    gif_convert_btn->setText(qt(t("gif_convert")));
    preview_after_btn->setText(qt(t("after")));
    convert_btn->setText(qt(t("convert")));
    preview_before_btn->setText(qt(t("before")));
    save_btn->setText(qt(t("save")));
    drop_hint->setText(qt(t("drop_hint")));
    drag_overlay->label()->setText(qt(t("drop_here")));
    set_play_text(video_playing || _gif_playing);
}

}  // namespace tilvane
