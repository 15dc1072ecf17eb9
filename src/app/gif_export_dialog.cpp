// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include <QHBoxLayout>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/tilvane_app.hpp"
#include "engine/gif_export.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Turns the current video into a GIF: a popup collects the length and frame rate, and a worker
// thread does the export. _open_gif_convert_popup keeps its widgets in members, and start_convert
// reads them, so the popup must exist when it runs. Progress and the result are posted back to the
// UI thread, where the GIF is previewed only if the same file is still current.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

// Queues the call on the target's thread, so the export thread does not touch widgets itself.
template <typename F>
void post(QObject* target, F&& fn) {
    QMetaObject::invokeMethod(target, std::forward<F>(fn), Qt::QueuedConnection);
}

}  // namespace

void TilvaneApp::_open_gif_convert_popup() {
    if (current_file.isEmpty() || file_type != FileType::video) return;
    const std::string font = _find_font_for_lang(current_lang);
    const QString sec = qt(t("sec"));
    auto* popup = new Popup(window, qt(t("gif_settings")), 0.6, 0.5, C_DIALOG_BG, font);
    popup->auto_dismiss = false;
    gif_popup = popup;
    QVBoxLayout* content = popup->content();
    content->setContentsMargins(15, 15, 15, 15);
    content->setSpacing(10);

    // Adds a fixed-height row to the parent and returns its layout for the caller to fill.
    auto row = [](QVBoxLayout* parent) {
        auto* box = new QWidget;
        box->setFixedHeight(40);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(5);
        parent->addWidget(box);
        return layout;
    };
    QHBoxLayout* dur_row = row(content);
    dur_row->addWidget(make_label(qt(t("gif_duration")) + ":", {.font_path = font}), 3);
    _gif_dur_spinner =
        new HoverSpinner({"5" + sec, "10" + sec, "20" + sec, qt(t("custom"))}, "5" + sec,
                         [this](HoverSpinner*, const QString& v) { on_dur_change(v); });
    if (!font.empty()) _gif_dur_spinner->setFont(font_for(font, 14));
    _gif_dur_spinner->set_background_color(C_ACCENT);
    dur_row->addWidget(_gif_dur_spinner, 4);
    _gif_dur_input =
        make_text_input({.hint_text = "1~30", .integers_only = true, .font_path = font});
    dur_row->addWidget(_gif_dur_input, 3);
    // Starts invisible, to match the preselected 5 seconds; on_dur_change shows it for the custom
    // choice.
    set_opacity(_gif_dur_input, 0);

    QHBoxLayout* fps_row = row(content);
    fps_row->addWidget(make_label("FPS:", {.font_path = font}), 3);
    _gif_fps_spinner = new HoverSpinner({"10fps", "8fps", "5fps"}, "10fps");
    if (!font.empty()) _gif_fps_spinner->setFont(font_for(font, 14));
    _gif_fps_spinner->set_background_color(C_ACCENT);
    // Stretches of 3 and 7 add up to the same 10 as 3, 4 and 3 in the row above, so the two rows
    // line up.
    fps_row->addWidget(_gif_fps_spinner, 7);

    _gif_progress = new FlatProgressBar;
    _gif_progress->setFixedHeight(20);
    content->addWidget(_gif_progress);
    set_opacity(_gif_progress, 0);
    content->addStretch(1);

    auto* start =
        make_button(qt(t("start_convert")), {.background = C_HIGHLIGHT, .font_path = font});
    start->setObjectName("start");
    connect(start, &QPushButton::clicked, this, [this, start] {
        // Switched off at once, so that a second click cannot start another export from this
        // popup.
        start->setEnabled(false);
        start_convert();
    });
    content->addWidget(start);
    auto* cancel = make_button(qt(t("cancel")), {.font_path = font, .height = 36});
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, popup, &Popup::dismiss);
    content->addWidget(cancel);
    popup->open();
}

void TilvaneApp::on_dur_change(const QString& text) {
    // Compares translated text, so it relies on the language being the one the popup was built in.
    const bool custom = text == qt(t("custom"));
    set_opacity(_gif_dur_input, custom ? 1 : 0);
    _gif_dur_input->setEnabled(custom);
}

void TilvaneApp::start_convert() {
    int duration = 5;
    if (_gif_dur_spinner->text() == qt(t("custom"))) {
        bool ok = false;
        // Fifteen characters always fit a long long, so a long entry is clamped instead of failing
        // to parse: "999" gives 30, "0" gives 1 and an empty field gives 5.
        const long long n = _gif_dur_input->text().trimmed().left(15).toLongLong(&ok);
        duration = ok ? static_cast<int>(std::clamp<long long>(n, 1, 30)) : 5;
    } else {
        // The choices end in a translated unit, so the number is picked out by its digits alone:
        // "20" with any unit gives 20.
        static const QRegularExpression digits("[0-9]+");
        const auto m = digits.match(_gif_dur_spinner->text());
        if (m.hasMatch()) duration = std::clamp(m.captured(0).left(3).toInt(), 1, 30);
    }
    QString fps_text = _gif_fps_spinner->text();
    fps_text.remove("fps");
    int fps = fps_text.toInt();
    // Text that does not parse gives 0 and lands on 10 here.
    if (fps != 10 && fps != 8 && fps != 5) fps = 10;
    set_opacity(_gif_progress, 1);

    GifExportParams params;
    // The widgets are read and the parameters filled before the thread starts, as widgets belong
    // to the UI thread.
    params.input_path = current_file.toStdString();
    params.duration = duration;
    params.fps = fps;
    params.filter = filter_snapshot();
    params.cancel = export_cancel_.get();
    // A QPointer turns null when its widget is deleted, so the posted steps can tell whether the
    // popup and its bar are still there.
    QPointer<Popup> popup = gif_popup;
    QPointer<FlatProgressBar> bar = _gif_progress;
    params.progress_callback = [this, bar](int v) {
        post(this, [bar, v] {
            if (bar) bar->setValue(v);
        });
    };
    const unsigned generation = file_generation;
    // The thread holds its own share of the flag, because params.cancel is a bare pointer that
    // does not keep it alive.
    auto cancel_flag = export_cancel_;
    export_threads_.emplace_back([this, params, popup, generation, cancel_flag]() mutable {
        // Stays empty unless the export reports a written file, so failures and exceptions both
        // end without a preview.
        std::optional<QString> produced;
        try {
            params.output_path =
                OUTPUT_DIR / ("_preview_" + std::to_string(unix_seconds()) + ".gif");
            if (export_video_gif(params) == GifExportResult::written)
                produced = QString::fromStdString(params.output_path.string());
        } catch (const std::exception& e) {
            std::cout << "GIF conversion error: " << e.what() << std::endl;
        }
        // Nothing is posted after a cancel. join_workers sets this flag before it waits for the
        // thread.
        if (cancel_flag->load()) return;
        post(this, [this, popup, produced, generation] {
            // Closed before the checks, so the popup also goes away after a failed or outdated
            // export.
            if (popup) popup->dismiss();
            if (!produced || generation != file_generation) return;
            // The result is kept as the path of the written file, not as frames in memory.
            processed_image = *produced;
            preview_after_btn->setEnabled(true);
            preview_after_btn->set_background_color(C_ACCENT);
            preview_before_btn->set_background_color(theme::INACTIVE_VIEW_BUTTON);
            save_btn->setEnabled(true);
            _start_gif_preview(*produced);
        });
    });
}

}  // namespace tilvane
