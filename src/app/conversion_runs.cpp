// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include <QThread>

#include "app/tilvane_app.hpp"

namespace tilvane {

namespace {

// Posts `fn` to the UI thread; it runs there in the order posted.
template <typename F>
void post(QObject* target, F&& fn) {
    // The call waits for the target thread's event loop, so workers can hand over widget changes
    // instead of making them themselves.
    QMetaObject::invokeMethod(target, std::forward<F>(fn), Qt::QueuedConnection);
}

}  // namespace

// A copy by value: settings changed during a run do not reach the frames still to come. The
// initialisers are positional and must keep the order of the FilterSettings fields.
FilterSettings TilvaneApp::filter_snapshot() const {
    return FilterSettings{dot_size,   color_level, brightness, contrast,
                          saturation, hue_shift,   output_size};
}

// Raises every stop signal before the first join, so the workers wind down side by side rather
// than one after another. Blocks the caller until all of them have ended.
void TilvaneApp::join_workers() {
    run_cancel_ = true;
    export_cancel_->store(true);
    video_processor.cancel();
    if (run_thread_.joinable()) run_thread_.join();
    for (auto& t : export_threads_)
        if (t.joinable()) t.join();
    export_threads_.clear();
}

void TilvaneApp::begin_run() {
    convert_btn->setEnabled(false);
    progress_bar->setValue(0);
    set_opacity(progress_bar, 1);
    // A thread that has finished stays joinable until joined, and assigning a new one over it
    // would end the program. run_cancel_ is cleared only after this, so the old worker cannot miss
    // a cancel.
    if (run_thread_.joinable()) run_thread_.join();
    run_cancel_ = false;
    run_active_ = true;
}

// Run workers reach this through a posted call, as it touches widgets. The thread itself is joined
// later, by begin_run or join_workers.
void TilvaneApp::end_run() {
    run_active_ = false;
    convert_btn->setEnabled(true);
    set_opacity(progress_bar, 0);
}

void TilvaneApp::install_result(ProcessedResult result) {
    processed_image = std::move(result);
    save_btn->setEnabled(true);
    preview_after_btn->setEnabled(true);
    preview_after_btn->set_background_color(C_ACCENT);
    preview_before_btn->set_background_color(theme::INACTIVE_VIEW_BUTTON);
}

void TilvaneApp::_convert() {
    if (current_file.isEmpty() || run_active_) return;
    if (file_type == FileType::image) {
        _convert_image();
    } else {
        _convert_video();
    }
}

void TilvaneApp::_convert_image() {
    if (!original_image) return;
    _stop_video_preview();
    show_video_controls(false);
    try {
        // Runs in the calling thread, unlike video and GIF runs, so it needs neither begin_run nor
        // a check of file_generation.
        cv::Mat result = _process_frame_worker(FrameJob{*original_image, filter_snapshot()});
        // Shown first, because the next line moves the pixels out of result.
        surface->_show_preview(result);
        install_result(std::move(result));
    } catch (const std::exception& e) {
        std::cout << "Image conversion error: " << e.what() << std::endl;
    }
}

void TilvaneApp::_convert_video() {
    // _convert sends everything but still images here, so GIFs are split off by their extension,
    // in lower case so that ".GIF" counts too.
    if (lower_extension(std::filesystem::path(current_file.toStdString())) == ".gif") {
        _convert_gif();
        return;
    }
    _stop_video_preview();
    QThread::msleep(300);  // lets the player let go of the file
    begin_run();

    VideoParams params;
    params.input_path = current_file.toStdString();
    params.output_path = OUTPUT_DIR / ("_preview_" + std::to_string(unix_seconds()) + ".mp4");
    params.filter = filter_snapshot();
    params.max_duration = max_duration ? std::optional<double>(*max_duration) : std::nullopt;
    params.include_audio = include_audio;
    params.output_fps = output_fps;
    params.volume = volume;
    params.progress_callback = [this](int v) {
        post(this, [this, v] { progress_bar->setValue(v); });
    };
    // Noted at the start and compared when the result arrives, which tells whether another file
    // was opened meanwhile.
    const unsigned generation = file_generation;
    run_thread_ = std::thread([this, params, generation] {
        const bool ok = video_processor.process_video(params);
        const QString out = QString::fromStdString(params.output_path.string());
        post(this, [this, ok, out, generation] {
            // Comes before the checks, so the button returns after a failed or outdated run as
            // well.
            end_run();
            // A result for a file that is no longer current is dropped.
            if (!ok || generation != file_generation) return;
            install_result(out);
            _start_video_preview(out);
        });
    });
}

void TilvaneApp::_convert_gif() {
    if (!_original_gif_frames || _original_gif_frames->empty()) return;
    begin_run();

    // Copies the list but not the pixels, which cv::Mat shares by reference count. The worker
    // keeps its frames even if the member is replaced.
    const std::vector<cv::Mat> frames = *_original_gif_frames;
    const std::vector<double> durations = _original_gif_durations.value_or(std::vector<double>{});
    const FilterSettings settings = filter_snapshot();
    const unsigned generation = file_generation;
    run_thread_ = std::thread([this, frames, durations, settings, generation] {
        std::vector<cv::Mat> converted;
        bool ok = true;
        try {
            const size_t n = frames.size();
            for (size_t i = 0; i < n; ++i) {
                // Asked once per frame, so a cancel takes effect when the current frame is done.
                if (run_cancel_) {
                    ok = false;
                    break;
                }
                converted.push_back(_process_frame_worker(FrameJob{frames[i], settings}));
                // Multiplies before dividing: 3 frames give 33, 66 and 100, where dividing first
                // would give 0 until the last.
                const int progress = static_cast<int>((i + 1) * 100 / n);
                post(this, [this, progress] { progress_bar->setValue(progress); });
            }
        } catch (const std::exception& e) {
            std::cout << "GIF conversion error: " << e.what() << std::endl;
            ok = false;
        }
        post(this, [this, ok, converted = std::move(converted), durations, generation] {
            end_run();
            if (!ok || generation != file_generation) return;
            _converted_gif_frames = converted;
            _gif_frames = converted;
            _gif_index = 0;
            if (!converted.empty()) {
                surface->_show_preview(converted[0]);
                // The slider counts from 0 and the label from 1: 12 frames give a range of 0 to 11
                // and "1 / 12".
                seek_slider->setRange(0, static_cast<int>(converted.size()) - 1);
                seek_slider->setValue(0);
                time_label->setText("1 / " + QString::number(converted.size()));
            }
            install_result(GifFrames{converted, durations});
        });
    });
}

}  // namespace tilvane
