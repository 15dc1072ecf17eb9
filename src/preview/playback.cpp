// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoWidget>

#include "app/tilvane_app.hpp"
#include "engine/external.hpp"
#include "i18n/i18n.hpp"
#include "platform/window_platform.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {
// Plays the preview by one of three routes: decoded GIF frames on a single-shot timer, soundless
// videos read frame by frame through OpenCV, and videos with sound through the media player.
// _start_video_preview chooses by _has_audio, and _toggle_video_playback sends the play button
// down the matching route. Both starters call _stop_video_preview, which ends all three, before
// they set their own state. The slider counts frames for a GIF and whole seconds for a video.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

void TilvaneApp::set_play_text(bool playing) {
    play_btn->setText(qt(t(playing ? "stop" : "play")));
}

void TilvaneApp::show_video_controls(bool shown) {
    set_opacity(video_controls, shown ? 1 : 0);
}

// ---- GIF playback -----------------------------------------------------------

void TilvaneApp::_start_gif_preview(const QString& filepath) {
    _stop_gif_preview();
    _stop_video_preview();
    surface->_switch_to_image();
    // Has to come after the stops above, since they reset it to false.
    _is_gif_mode = true;
    current_video_path = filepath;
    GifFrames gif;
    try {
        gif = decode_gif_frames(fs::path(filepath.toStdString()));
    } catch (const std::exception& e) {
        // An unreadable GIF shows nothing; the program goes on.
        std::cout << "GIF preview error: " << e.what() << std::endl;
    }
    // Kept apart from the playing copy so that the before view can show it again after a stop.
    _original_gif_frames = gif.frames;
    _original_gif_durations = gif.durations;
    _converted_gif_frames.reset();
    show_gif_frames(gif.frames, gif.durations);
}

// Puts the frames up paused on the first one. A running timer is not stopped here; the callers do
// that beforehand.
void TilvaneApp::show_gif_frames(const std::vector<cv::Mat>& frames,
                                 const std::vector<double>& durations) {
    _gif_frames = frames;
    _gif_durations = durations;
    _gif_index = 0;
    _is_gif_mode = true;
    _gif_playing = false;
    set_play_text(false);
    if (!frames.empty()) surface->_show_preview(frames[0]);
    show_video_controls(true);
    // Slider positions are frame indexes: 6 frames give 0 to 5, and an empty list gives 0 to 0
    // instead of -1.
    seek_slider->setRange(0, std::max(0, static_cast<int>(frames.size()) - 1));
    seek_slider->setValue(0);
    time_label->setText("1 / " + QString::number(frames.size()));
}

void TilvaneApp::_gif_frame_update() {
    if (_gif_frames.empty() || !_gif_playing) return;
    _gif_index = (_gif_index + 1) % static_cast<int>(_gif_frames.size());
    surface->_show_preview(_gif_frames[static_cast<size_t>(_gif_index)]);
    seek_slider->setValue(_gif_index);
    time_label->setText(QString::number(_gif_index + 1) + " / " +
                        QString::number(_gif_frames.size()));
    if (_gif_event) _gif_event->stop();
    if (_gif_playing) schedule_next_gif_frame();
}

void TilvaneApp::schedule_next_gif_frame() {
    const size_t i = static_cast<size_t>(_gif_index);
    // A frame without a duration of its own stays for 0.1 s.
    const double d = i < _gif_durations.size() ? _gif_durations[i] : 0.1;
    if (!_gif_event) {
        // Created once and reused, so timeout is connected once; single-shot because each frame
        // can have its own length.
        _gif_event = new QTimer(this);
        _gif_event->setSingleShot(true);
        connect(_gif_event, &QTimer::timeout, this, [this] { _gif_frame_update(); });
    }
    _gif_event->start(static_cast<int>(d * 1000));
}

void TilvaneApp::_toggle_gif_playback() {
    if (_gif_frames.empty()) return;
    if (_gif_playing) {
        _gif_playing = false;
        // _gif_index is left alone, so the next press resumes at this frame.
        if (_gif_event) _gif_event->stop();
        set_play_text(false);
        return;
    }
    _gif_playing = true;
    schedule_next_gif_frame();  // the frame on screen first stays its full time
    set_play_text(true);
}

// Clears only the playing copies; _original_gif_frames and _converted_gif_frames survive for the
// compare views.
void TilvaneApp::_stop_gif_preview() {
    if (_gif_event) _gif_event->stop();
    _gif_frames.clear();
    _gif_durations.clear();
    _gif_index = 0;
    _gif_playing = false;
    _is_gif_mode = false;
}

// ---- video preview ------------------------------------------------------------

QString TilvaneApp::_get_video_temp_path(const QString& video_path) {
    // Only a path with a non-ASCII character, on a platform that needs ASCII paths, leads to a
    // copy; otherwise the file is used in place.
    bool ascii = true;
    for (QChar c : video_path) ascii = ascii && c.unicode() < 128;
    if (ascii || !platform::needs_ascii_paths()) return video_path;
    const fs::path src(video_path.toStdString());
    const fs::path copy =
        OUTPUT_DIR / ("_preview_src_" + std::to_string(unix_seconds()) + src.extension().string());
    std::error_code ec;
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return video_path;  // no copy: try the file itself
    fs::last_write_time(copy, fs::last_write_time(src, ec), ec);
    return QString::fromStdString(copy.string());
}

void TilvaneApp::_start_video_preview(const QString& video_path) {
    const QString previous_temp = video_temp_path;
    const QString previous_path = current_video_path;
    _stop_video_preview();
    preview->clear_preview();
    current_video_path = video_path;
    video_temp_path = _get_video_temp_path(video_path);

    // Deletes the previous working copy and must not hit a user's file. After _load_preview
    // current_video_path is empty, so comparing with previous_path can't tell a copy from an
    // original; the name prefix and the folder test do. Copies made within the same second share a
    // name, and the video_temp_path comparison keeps the new one from being deleted.
    if (!previous_temp.isEmpty() && previous_temp != previous_path &&
        previous_temp != video_temp_path &&
        QFileInfo(previous_temp).fileName().startsWith("_preview_src_")) {
        std::error_code ec;
        const fs::path old(previous_temp.toStdString());
        if (fs::absolute(old.parent_path(), ec) == fs::absolute(OUTPUT_DIR, ec))
            fs::remove(old, ec);
    }

    _has_audio = _check_has_audio(fs::path(video_temp_path.toStdString()));
    {
        // The inner scope closes this capture before playback opens the same file.
        cv::VideoCapture cap(video_temp_path.toStdString(), cv::CAP_FFMPEG);
        cv::Mat frame;
        if (cap.isOpened() && cap.read(frame) && !frame.empty()) surface->_show_first_frame(frame);
    }
    show_video_controls(true);
    seek_slider->setValue(0);

    if (*_has_audio) {
        audio_output->setVolume(0);
        // Loads 0.3 s later; any stop or new preview cancels it first.
        _pending_player_load = new QTimer(this);
        _pending_player_load->setSingleShot(true);
        QTimer* timer = _pending_player_load;
        connect(timer, &QTimer::timeout, this, [this, timer] {
            // The member is cleared only if it still points at this timer, not at a newer one. The
            // timer is deleted later because it is still emitting its signal.
            if (_pending_player_load == timer) _pending_player_load = nullptr;
            timer->deleteLater();
            _set_video_source(video_temp_path);
        });
        timer->start(300);
    } else {
        _start_opencv_playback(video_temp_path);
    }
}

void TilvaneApp::_set_video_source(const QString& video_path) {
    std::error_code ec;
    if (video_path.isEmpty() || !fs::exists(fs::path(video_path.toStdString()), ec)) return;
    // Silent while the source is set and paused; the chosen volume comes back at the end.
    audio_output->setVolume(0);
    player->setSource(QUrl::fromLocalFile(video_path));
    player->pause();
    audio_output->setVolume(static_cast<float>(volume));
}

void TilvaneApp::_start_opencv_playback(const QString& video_path) {
    _opencv_cap = std::make_unique<cv::VideoCapture>(video_path.toStdString(), cv::CAP_FFMPEG);
    const double fps = _opencv_cap->isOpened() ? _opencv_cap->get(cv::CAP_PROP_FPS) : 0;
    // A missing or zero rate becomes 30, which also keeps the divisions by _opencv_fps valid.
    _opencv_fps = fps > 0 ? fps : 30.0;
    _opencv_total_frames = _opencv_cap->isOpened()
                               ? static_cast<long long>(_opencv_cap->get(cv::CAP_PROP_FRAME_COUNT))
                               : 0;
    // 300 frames at 30 per second give 10 s; a negative frame count is raised to 0.
    _opencv_duration = std::max(0.0, _opencv_total_frames / _opencv_fps);
    _opencv_playing = false;
    seek_slider->setRange(0, static_cast<int>(_opencv_duration));
}

void TilvaneApp::_opencv_play() {
    if (!_opencv_cap) return;
    _opencv_playing = true;
    if (!_opencv_event) {
        _opencv_event = new QTimer(this);
        connect(_opencv_event, &QTimer::timeout, this, [this] { _opencv_next_frame(); });
    }
    // At 30 frames per second the interval is 33 ms, cut from 33.3.
    _opencv_event->start(static_cast<int>(1000.0 / _opencv_fps));
}

void TilvaneApp::_opencv_stop() {
    _opencv_playing = false;
    if (_opencv_event) _opencv_event->stop();
}

void TilvaneApp::_opencv_next_frame() {
    if (!_opencv_cap) {
        _opencv_stop();
        return;
    }
    cv::Mat frame;
    if (!_opencv_cap->read(frame) || frame.empty()) {
        // At the end of the video it rewinds and reads again, so playback loops; a second failure
        // stops it.
        _opencv_cap->set(cv::CAP_PROP_POS_FRAMES, 0);
        if (!_opencv_cap->read(frame) || frame.empty()) {
            _opencv_stop();
            return;
        }
    }
    preview->set_texture(bgr_to_texture(frame));
    // After a read the position is that of the next frame: 60 at 30 per second is 2 s.
    const double now = _opencv_cap->get(cv::CAP_PROP_POS_FRAMES) / _opencv_fps;
    seek_slider->setValue(static_cast<int>(now));
    time_label->setText(format_time(now) + " / " + format_time(_opencv_duration));
}

void TilvaneApp::_stop_video_preview() {
    _stop_gif_preview();
    _opencv_stop();
    _opencv_cap.reset();
    // A load left pending would set a source after the stop.
    if (_pending_player_load) {
        _pending_player_load->stop();
        _pending_player_load->deleteLater();
        _pending_player_load = nullptr;
    }
    if (player) {
        audio_output->setVolume(0);
        player->stop();
        // A player that is not the shown surface must not cover what comes next.
        if (surface && surface->_current_preview != PreviewSurface::State::video)
            preview_video->hide();
    }
    video_playing = false;
    set_play_text(false);
}

void TilvaneApp::_toggle_video_playback() {
    if (_is_gif_mode) {
        _toggle_gif_playback();
        return;
    }
    // Only a known absence of sound takes the OpenCV route; an unset value goes on to the player.
    if (_has_audio && !*_has_audio) {
        if (_opencv_playing) {
            _opencv_stop();
            set_play_text(false);
            video_playing = false;
        } else if (_opencv_cap) {
            _opencv_play();
            set_play_text(true);
            video_playing = true;
        }
        return;
    }
    // The press is ignored while the delayed load is pending or no source is set.
    if (_pending_player_load || player->source().isEmpty()) return;
    if (video_playing) {
        player->pause();
        video_playing = false;
        set_play_text(false);
        return;
    }
    if (surface->_current_preview != PreviewSurface::State::video) surface->switch_to_video();
    player->play();
    video_playing = true;
    set_play_text(true);
}

void TilvaneApp::_on_preview_video_load() {
    // The player counts in milliseconds: 12500 is 12.5 s, which gives a slider maximum of 12.
    const double duration = player->duration() / 1000.0;
    if (duration <= 0) return;
    audio_output->setVolume(static_cast<float>(volume));
    seek_slider->setMaximum(static_cast<int>(duration));
    time_label->setText("0:00 / " + format_time(duration));
}

// position is in seconds, like the slider, not in the player's milliseconds. Without a known
// duration, slider and label stay as they are.
void TilvaneApp::_on_video_position_change(double position) {
    const double duration = player->duration() / 1000.0;
    if (duration <= 0) return;
    seek_slider->setValue(static_cast<int>(position));
    time_label->setText(format_time(position) + " / " + format_time(duration));
}

}  // namespace tilvane
