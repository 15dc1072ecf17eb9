// SPDX-License-Identifier: GPL-3.0-or-later
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/tilvane_app.hpp"
#include "engine/file_io.hpp"
#include "engine/png_io.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "platform/window_platform.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Switches the preview between the source and its converted result, and saves that result to the
// Downloads folder. What is shown or written depends on what processed_image holds: a picture, GIF
// frames or the path of a finished video, with monostate meaning there is no result yet. Both
// views stop running playback before they put up new content. A save encodes or copies, tries
// names until one is free, then opens a popup whose button shows the file through last_saved_path.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

enum class SourceKind { still, animated_gif, video };

// GIFs carry FileType::video too, so the extension tells them from real videos. An empty type
// compares unequal and counts as a still.
SourceKind kind_of(const std::optional<FileType>& type, const QString& file) {
    if (type != FileType::video) return SourceKind::still;
    return lower_extension(fs::path(file.toStdString())) == ".gif" ? SourceKind::animated_gif
                                                                   : SourceKind::video;
}

bool has_result(const ProcessedResult& r) {
    return !std::holds_alternative<std::monostate>(r);
}

}  // namespace

void TilvaneApp::_show_before_preview() {
    if (current_file.isEmpty()) return;
    preview_before_btn->set_background_color(C_ACCENT);
    if (has_result(processed_image))
        preview_after_btn->set_background_color(theme::INACTIVE_VIEW_BUTTON);
    // Ends the GIF timer, the OpenCV capture and a pending player load, which could otherwise draw
    // over the view chosen next.
    _stop_video_preview();
    switch (kind_of(file_type, current_file)) {
        case SourceKind::still:
            if (original_image) {
                surface->_switch_to_image();
                surface->_show_preview(original_image);
            }
            break;
        case SourceKind::animated_gif:
            surface->_switch_to_image();
            // The originals are held apart from _gif_frames, which the stop above has just
            // cleared.
            show_gif_frames(_original_gif_frames.value_or(std::vector<cv::Mat>{}),
                            _original_gif_durations.value_or(std::vector<double>{}));
            break;
        case SourceKind::video:
            _start_video_preview(current_file);
            break;
    }
}

void TilvaneApp::_show_after_preview() {
    if (!has_result(processed_image)) return;
    preview_after_btn->set_background_color(C_ACCENT);
    preview_before_btn->set_background_color(theme::INACTIVE_VIEW_BUTTON);
    _stop_video_preview();
    if (const auto* image = std::get_if<cv::Mat>(&processed_image)) {
        surface->_switch_to_image();
        surface->_show_preview(*image);
    } else if (std::holds_alternative<GifFrames>(processed_image)) {
        surface->_switch_to_image();
        // Converted frames run at the source's durations; a frame past the end of that list gets
        // 0.1 s from schedule_next_gif_frame.
        show_gif_frames(_converted_gif_frames.value_or(std::vector<cv::Mat>{}),
                        _original_gif_durations.value_or(std::vector<double>{}));
    } else if (const auto* path = std::get_if<QString>(&processed_image)) {
        std::error_code ec;
        // The result is a file on disk that may be gone by now; then no playback starts.
        if (fs::exists(fs::path(path->toStdString()), ec)) _start_video_preview(*path);
    }
}

bool TilvaneApp::_save() {
    if (!has_result(processed_image)) return false;
    save_error.clear();
    const fs::path folder = platform::downloads_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path source(current_file.toStdString());
    const std::string stem = source.stem().string();

    std::string ext = ".png";
    std::vector<unsigned char> bytes;
    // Stays empty for results encoded into bytes; a path here turns the write below into a file
    // copy.
    fs::path produced;
    try {
        if (const auto* image = std::get_if<cv::Mat>(&processed_image)) {
            bytes = encode_png(*image);
        } else if (const auto* gif = std::get_if<GifFrames>(&processed_image)) {
            // Every frame keeps its own display time.
            std::vector<int> ms;
            // Seconds to whole milliseconds, rounded: 0.0625 s is 62.5 and becomes 63.
            for (double d : gif->durations) ms.push_back(static_cast<int>(std::lround(d * 1000)));
            // One time per frame: with 6 frames and 4 durations the last two get 100 ms, and
            // surplus durations are dropped.
            ms.resize(gif->frames.size(), 100);
            bytes = encode_animated_gif(gif->frames, ms);
            ext = ".gif";
        } else {
            // With monostate ruled out at the top, what remains is the path of a finished video,
            // which keeps its own extension.
            produced = fs::path(std::get<QString>(processed_image).toStdString());
            ext = produced.extension().string();
        }
    } catch (const std::exception& e) {
        save_error = QString::fromStdString(e.what());
    }

    fs::path target;
    if (save_error.isEmpty()) {
        // The first free name; a name taken meanwhile moves on to the next.
        for (long long counter = 1;; ++counter) {
            // A still made from "cat.jpg" is named "cat_dot.png", then "cat_dot(2).png" and
            // "cat_dot(3).png"; there is no (1).
            target = folder /
                     (stem + "_dot" +
                      (counter == 1 ? std::string() : "(" + std::to_string(counter) + ")") + ext);
            // symlink_status does not follow links, so a dangling link also counts as a taken
            // name.
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            const std::string err =
                produced.empty() ? write_file_atomically(target, bytes, WriteMode::keep_existing)
                                 : copy_file_atomically(produced, target, WriteMode::keep_existing);
            if (err.empty()) break;
            // The name was taken after the check above. This goes by the start of the error text,
            // so that wording has to stay in step.
            if (err.rfind("file exists", 0) == 0) continue;
            save_error = QString::fromStdString(err);
            break;
        }
    }
    if (!save_error.isEmpty()) {
        // The result stays held; the user learns why nothing was written.
        auto* popup =
            new Popup(window, QString(), 0.5, 0.3, C_DIALOG_BG, _find_font_for_lang(current_lang));
        popup->setObjectName("save_error");
        auto* label = make_label(QString::fromUtf8("✖ ") + save_error,
                                 {.font_size = 14, .alignment = Qt::AlignCenter, .wrap = true});
        popup->content()->setContentsMargins(20, 20, 20, 20);
        popup->content()->addWidget(label, 1);
        auto* close = make_button(qt(t("close")));
        connect(close, &QPushButton::clicked, popup, &Popup::dismiss);
        popup->content()->addWidget(close);
        popup->open();
        return false;
    }
    // Set only once the file is written; a failed save leaves the path of the previous one for
    // open_folder.
    last_saved_path = QString::fromStdString(target.string());
    _show_save_popup(last_saved_path);
    return true;
}

void TilvaneApp::_show_save_popup(const QString& filepath) {
    const std::string font = _find_font_for_lang(current_lang);
    auto* popup = new Popup(window, QString(), 0.5, 0.35, C_DIALOG_BG, font);
    save_popup = popup;
    QVBoxLayout* content = popup->content();
    content->setContentsMargins(20, 20, 20, 20);
    content->setSpacing(10);
    content->addWidget(
        make_label(qt(t("save_success")) + "!",
                   {.font_size = 18, .font_path = font, .alignment = Qt::AlignCenter}),
        1);
    auto* path = make_label(filepath, {.color = C_TEXT_DIM,
                                       .font_size = 11,
                                       .font_path = font,
                                       .alignment = Qt::AlignCenter,
                                       .wrap = true});
    path->setObjectName("saved_path");
    content->addWidget(path, 1);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* open = make_button(qt(t("open_folder")), {.font_path = font});
    auto* close = make_button(qt(t("close")), {.font_path = font});
    open->setObjectName("open_folder");
    close->setObjectName("close");
    row->addWidget(open, 1);
    row->addWidget(close, 1);
    content->addLayout(row);
    // With popup as context the connection ends when the popup is destroyed, so the captured
    // pointer is not used after that.
    connect(open, &QPushButton::clicked, popup, [this, popup] {
        open_folder();
        popup->dismiss();
    });
    connect(close, &QPushButton::clicked, popup, &Popup::dismiss);
    popup->open();
}

void TilvaneApp::open_folder() {
    // Before the first successful save the path is empty and nothing is opened.
    if (!last_saved_path.isEmpty()) platform::show_in_file_manager(last_saved_path);
}

}  // namespace tilvane
