// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include "app/tilvane_app.hpp"
#include "engine/file_io.hpp"
#include "i18n/i18n.hpp"
#include "platform/window_platform.hpp"

namespace tilvane {

namespace {

// Takes a chosen file into the program: checks its type, reads its dimensions for the size
// spinner, resets the controls and starts the preview. The dialog hands its path to
// _on_file_selected, which sets current_file and file_type first, because _load_preview branches
// on file_type. _load_preview drops the old picture and result and starts GIF or video previews
// itself, while a still is decoded by the caller and put in place afterwards.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}
std::filesystem::path to_path(const QString& s) {
    return std::filesystem::path(s.toStdString());
}

}  // namespace

void TilvaneApp::_open_file_dialog() {
    const QString filters = QString::fromUtf8(
        "対応ファイル (*.jpg *.jpeg *.png *.bmp *.webp *.gif *.mp4 *.mov *.webm);;"
        "画像ファイル (*.jpg *.jpeg *.png *.bmp *.webp *.gif);;"
        "動画ファイル (*.mp4 *.mov *.webm *.gif);;"
        "すべてのファイル (*.*)");
    // A cancelled dialog returns an empty string, and the current file stays.
    const QString path = QFileDialog::getOpenFileName(window, QString::fromUtf8("ファイルを選択"),
                                                      QDir::homePath(), filters);
    if (!path.isEmpty()) _on_file_selected(path);
}

void TilvaneApp::_on_file_selected(const QString& filepath) {
    const auto type = get_file_type(to_path(filepath));
    if (!type) {
        // A rejected file never becomes current, so nothing can be saved
        // under its name.
        file_name_label->setText(QString::fromUtf8("非対応のファイル形式です"));
        return;
    }
    current_file = filepath;
    file_type = type;
    ++file_generation;

    QString name = QFileInfo(filepath).fileName();
    if (name.size() > 30) name = name.left(30) + "...";
    file_name_label->setText(name);

    // The still image is decoded once, for its size and for the preview.
    std::optional<cv::Mat> still;
    if (*type == FileType::image) {
        // If decoding fails, still remains empty: the spinner is left alone and no picture is put
        // up below.
        still = _load_image_with_alpha(to_path(filepath));
        if (still) _update_size_spinner_for_aspect(still->cols, still->rows);
    } else if (lower_extension(to_path(filepath)) == ".gif") {
        const auto bytes = read_file_bytes(to_path(filepath));
        const auto info = bytes ? gif_info(*bytes) : std::nullopt;
        // A GIF that can't be read or parsed reports 0 x 0, as does a video that won't open.
        _update_size_spinner_for_aspect(info ? info->size.width : 0, info ? info->size.height : 0);
    } else {
        cv::VideoCapture cap(filepath.toStdString(), cv::CAP_FFMPEG);
        const int w = cap.isOpened() ? static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)) : 0;
        const int h = cap.isOpened() ? static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT)) : 0;
        _update_size_spinner_for_aspect(w, h);
    }

    // True for GIFs as well, which only their extension tells from videos.
    if (*type == FileType::video) {
        set_opacity(video_section, 1);
        set_opacity(fps_section, 1);
        duration_spinner->values = duration_entries();
        duration_spinner->setText("10" + qt(t("sec")));
        // The limit behind the 10-second entry; spinner text, limit and input field are reset
        // together so that they agree.
        max_duration = 10;
        custom_duration_input->setEnabled(false);
        custom_duration_input->setText("10");
    } else {
        set_opacity(video_section, 0.5);
        set_opacity(fps_section, 0.5);
    }

    _load_preview(filepath);
    // Has to follow _load_preview, which resets original_image.
    if (still) {
        original_image = still;
        surface->_show_preview(original_image);
    }

    preview_before_btn->setEnabled(true);
    preview_before_btn->set_background_color(C_ACCENT);
    // _load_preview has dropped the old result, so there is nothing to compare or save until a new
    // one exists.
    preview_after_btn->setEnabled(false);
    preview_after_btn->set_background_color(theme::INACTIVE_VIEW_BUTTON);
    save_btn->setEnabled(false);

    const bool exportable =
        *type == FileType::video && lower_extension(to_path(filepath)) != ".gif";
    gif_convert_btn->setEnabled(exportable);
    gif_convert_btn->set_background_color(exportable ? _gif_btn_enabled_color
                                                     : _gif_btn_disabled_color);
    gif_convert_btn->_original_bg_color = gif_convert_btn->background_color();

    // With this as context, the delayed call is dropped if the object is destroyed within the 500
    // ms.
    QTimer::singleShot(500, this, [this] { _click_to_activate(); });
}

void TilvaneApp::_load_preview(const QString& filepath) {
    _stop_video_preview();
    preview->clear_preview();
    original_image.reset();
    // monostate makes _save and _show_after_preview return at once, so the previous file's result
    // can't be saved under the new name.
    processed_image = std::monostate{};
    current_video_path.clear();
    show_video_controls(false);
    if (file_type == FileType::image) {
        surface->_switch_to_image();
        // The decoded picture is installed by the caller; nothing is read twice.
    } else if (lower_extension(to_path(filepath)) == ".gif") {
        _start_gif_preview(filepath);
    } else {
        _start_video_preview(filepath);
    }
    save_btn->setEnabled(false);
}

void TilvaneApp::_click_to_activate() {
    if (window) platform::activate_window(window);
}

}  // namespace tilvane
