// SPDX-License-Identifier: GPL-3.0-or-later
// Playback behind one play / pause / seek interface: the frames of an
// animated GIF (each shown its own time, held in memory or decoded from the
// file a few frames ahead on a thread of its own), a silent video (read
// frame by frame onto the picture surface) and a video with sound (the
// toolkit's player, its frames painted on the picture surface too: a native
// video window would lie above every dialog and the drag overlay). Owns the
// control row. UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <opencv2/core.hpp>

#include "engine/formats/gif/gif.hpp"

class QLabel;
class QMediaDevices;
class QMediaPlayer;
class QAudioOutput;
class QTimer;
class QVideoFrame;
class QVideoSink;

namespace tilvane {

// How many frames of a GIF whose screen is `screen` the player decodes ahead
// of the one shown: four, fewer when they would not fit in `memory_budget`
// beside the reader's three pictures of the screen, the document's first
// frame and the pictures made for the screen that are held anyway (the first
// frame's, the one shown, the one being made); never fewer than one.
int gif_frames_ahead(cv::Size screen, std::uint64_t memory_budget = DEFAULT_GIF_MEMORY_BUDGET);

class FlatSlider;
class VideoFrames;
class StyledButton;
class PreviewSurface;

class MediaPlayer : public QWidget {
    Q_OBJECT
  public:
    enum class Mode { none, frames, silent_video, sound_video };

    explicit MediaPlayer(PreviewSurface& surface, QWidget* parent = nullptr);
    ~MediaPlayer() override;

    // An animated GIF file with one time per frame, played from the file so
    // only a few frames are held however long it is, and no more than
    // `memory_budget` bytes of them (see gif_frames_ahead); `first_frame`
    // (BGRA) is shown at once, paused.
    void show_gif(const QString& path, std::vector<double> durations, const cv::Mat& first_frame,
                  std::uint64_t memory_budget = DEFAULT_GIF_MEMORY_BUDGET);
    // A video file; `first_frame` (made for the screen) is shown until it plays.
    // `seconds`: the video's length as far as known (0 when not), shown
    // before the video is read.
    void show_video(const QString& path, bool has_sound, const QImage& first_frame,
                    double seconds = 0);
    // Stops, lets go of any file and hides the controls.
    void clear();

    void play();
    void pause();
    // Pauses and keeps what the surface shows now: a frame still on its way
    // after a seek is not drawn over it.
    void hold();
    void toggle();
    // Frame index for frames, seconds for videos. A frame still being
    // decoded is shown as soon as it is ready.
    void seek(int position);
    void set_volume(double volume);

    Mode mode() const { return mode_; }
    bool playing() const { return playing_; }
    // The frame on screen, or the one asked for while it is decoded.
    int frame_index() const { return frame_; }
    // Seconds into a video as last shown, or to the start of that frame.
    double position() const { return position_; }
    QString time_text() const;
    // Whether the system offers no sound output at all (a video's sound then
    // cannot be heard, and the control row says so while it plays).
    static bool sound_device_missing();
    QString media_path() const { return path_; }
    // Where the toolkit's player hands a sound video's frames.
    QVideoSink* video_sink() const { return sink_; }
    void retranslate();

  Q_SIGNALS:
    // frame_index() or position() moved.
    void positionChanged(int frame_index, double seconds);
    // Something else (or nothing) is played now.
    void modeChanged();

  private:
    class GifFeed;

    int frame_count() const;
    void show_frame(int index);
    void frame_ready();
    void schedule_next_frame();
    void next_video_frame();
    bool open_capture();
    void update_time(double seconds, double duration);
    void set_play_text();
    void video_frame(const QVideoFrame& frame);
    void set_frame_seconds_text();
    void update_sound_note();

    PreviewSurface& surface_;
    StyledButton* play_ = nullptr;
    FlatSlider* seek_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* frame_seconds_ = nullptr;
    QLabel* no_sound_ = nullptr;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QMediaDevices* devices_ = nullptr;
    QVideoSink* sink_ = nullptr;
    QTimer* frame_timer_ = nullptr;

    Mode mode_ = Mode::none;
    bool playing_ = false;
    QString path_;
    double volume_ = 1.0;
    // Frames mode: frames in memory, or the feed of a GIF file.
    std::unique_ptr<GifFeed> feed_;
    std::vector<double> durations_;
    int frame_ = 0;
    bool waiting_ = false;  // frame_ is not on screen yet: the feed is decoding it
    // Silent video mode.
    std::unique_ptr<VideoFrames> video_;
    bool video_tried_ = false;  // opening was tried: video_ stays null when it failed
    double fps_ = 30;
    double duration_ = 0;
    double position_ = 0;
    // A paused sound video shows the frame a seek moves to once it arrives.
    bool seek_picture_ = false;
    // Play was asked of the current sound video.
    bool sound_asked_ = false;
};

}  // namespace tilvane
