// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/media_player.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLocale>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include "app/views/choice_selector.hpp"
#include "app/views/key_help.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/video/video_frames.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/display_texture.hpp"
#include "widgets/preview.hpp"

namespace tilvane {

namespace {

QString format_time(double seconds) {
    const long long s = static_cast<long long>(std::max(0.0, seconds));
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// At most this many frames are decoded ahead of the one shown.
constexpr int MOST_AHEAD = 4;

}  // namespace

int gif_frames_ahead(cv::Size screen, std::uint64_t memory_budget) {
    const cv::Size shown = display_texture_size(screen);
    const std::uint64_t screen_bytes =
        std::uint64_t(screen.width) * std::uint64_t(screen.height) * 4;
    const std::uint64_t texture_bytes =
        std::max<std::uint64_t>(1, std::uint64_t(shown.width) * std::uint64_t(shown.height) * 4);
    const std::uint64_t held = 4 * screen_bytes + 3 * texture_bytes;
    if (held >= memory_budget) return 1;
    return static_cast<int>(
        std::clamp<std::uint64_t>((memory_budget - held) / texture_bytes, 1, MOST_AHEAD));
}

// Decodes a GIF file's frames on a thread of its own, `ahead` of the frame
// wanted, so the UI thread never waits for a decode and only a handful of
// frames are held, made for the screen (huge screens reduced as stills
// are). Composition needs every earlier frame drawn, so going back re-opens
// the file and decodes forward again.
class MediaPlayer::GifFeed {
  public:
    // `ready` runs on the feed's thread after each frame decoded (or a failure).
    GifFeed(std::filesystem::path path, int count, int ahead, QImage first,
            std::function<void()> ready)
        : path_(std::move(path)),
          count_(count),
          ahead_(std::clamp(ahead, 1, count)),
          ready_(std::move(ready)) {
        cache_[0] = std::move(first);
        thread_ = std::thread([this] { run(); });
    }
    ~GifFeed() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();  // waits for at most the one frame being decoded
    }
    GifFeed(const GifFeed&) = delete;
    GifFeed& operator=(const GifFeed&) = delete;

    // Frames from `index` on are wanted next. UI thread.
    void want(int index) {
        {
            const std::lock_guard lock(mutex_);
            if (wanted_ == index) return;
            wanted_ = index;
            ++asked_;
        }
        wake_.notify_all();
    }
    // The frame made for the screen if decoded, else a null image. UI thread.
    QImage take(int index) {
        const std::lock_guard lock(mutex_);
        const auto it = cache_.find(index);
        return it == cache_.end() ? QImage() : it->second;
    }
    bool failed() const {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

  private:
    bool in_window(int index) const {
        return index == 0 || (index - wanted_ + count_) % count_ < ahead_;
    }
    // Frames the window has moved past; under the lock.
    void drop_passed() {
        for (auto it = cache_.begin(); it != cache_.end();)
            it = in_window(it->first) ? std::next(it) : cache_.erase(it);
    }
    // The first frame of the window not decoded yet; -1 when all are.
    int missing() const {
        for (int k = 0; k < ahead_; ++k) {
            const int index = (wanted_ + k) % count_;
            if (!cache_.count(index)) return index;
        }
        return -1;
    }

    void run() {
        std::unique_ptr<GifStreamReader> reader;
        int next = 0;  // the index next_frame() gives
        for (;;) {
            int target = -1;
            unsigned asked = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || (!failed_ && (target = missing()) >= 0); });
                if (stop_) return;
                asked = asked_;
                drop_passed();
            }
            try {
                if (!reader || next > target) {
                    reader.reset();
                    reader = std::make_unique<GifStreamReader>(path_);
                    next = 0;
                }
                for (;;) {
                    auto frame = reader->next_frame();
                    if (!frame) throw GifError("the GIF ended early");
                    const int index = next++;
                    bool keep = false;
                    {
                        const std::lock_guard lock(mutex_);
                        keep = in_window(index) && !cache_.count(index);
                    }
                    QImage texture;
                    if (keep) texture = make_display_texture(frame->image);
                    const std::lock_guard lock(mutex_);
                    // The window may have moved on meanwhile: what it left
                    // goes before a frame comes in, so no more than it holds
                    // are ever kept.
                    drop_passed();
                    if (keep && in_window(index)) cache_[index] = std::move(texture);
                    // A new wish is looked at between frames.
                    if (index >= target || stop_ || asked_ != asked) break;
                }
            } catch (const std::exception&) {
                // The file changed or went away since it was read: what is
                // on screen stays.
                const std::lock_guard lock(mutex_);
                failed_ = true;
            }
            ready_();
        }
    }

    const std::filesystem::path path_;
    const int count_;
    const int ahead_;
    const std::function<void()> ready_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<int, QImage> cache_;  // the window ahead of the wanted frame, and frame 0
    int wanted_ = 0;
    unsigned asked_ = 0;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

MediaPlayer::MediaPlayer(PreviewSurface& surface, QWidget* parent)
    : QWidget(parent), surface_(surface) {
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    const std::string symbols = find_symbol_font();
    play_ = make_button({}, {.font_path = symbols.empty() ? FONT_PATH : symbols, .height = 36});
    play_->setObjectName("play");
    play_->setFixedWidth(45);
    seek_ = new FlatSlider;
    seek_->setObjectName("seek");
    seek_->setRange(0, 0);
    time_ = make_label("0:00 / 0:00", {.color = C_TEXT_DIM, .font_size = 12});
    time_->setObjectName("time");
    time_->setFixedWidth(100);
    // A GIF frame's start in seconds, beside its number.
    frame_seconds_ = make_label({}, {.color = C_TEXT_DIM, .font_size = 12});
    frame_seconds_->setObjectName("frame_seconds");
    frame_seconds_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // The number and the time read as one: "12 / 40 · 0.33 s".
    time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Said instead of a silence the user cannot explain.
    no_sound_ = make_label({}, {.color = C_HIGHLIGHT, .font_size = 12});
    no_sound_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    no_sound_->setObjectName("no_sound");
    row->addWidget(play_);
    row->addWidget(seek_, 1);
    row->addWidget(time_);
    row->addWidget(frame_seconds_);
    row->addWidget(no_sound_);
    connect(play_, &QPushButton::clicked, this, &MediaPlayer::toggle);
    // Only a drag or press of the user seeks; playback moves the slider
    // without pressing it.
    connect(seek_, &QSlider::valueChanged, this, [this](int v) {
        if (seek_->isSliderDown()) seek(v);
    });

    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    devices_ = new QMediaDevices(this);
    connect(devices_, &QMediaDevices::audioOutputsChanged, this, &MediaPlayer::update_sound_note);
    player_->setAudioOutput(audio_);
    sink_ = new QVideoSink(this);
    player_->setVideoOutput(sink_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, &MediaPlayer::video_frame);
    player_->setLoops(QMediaPlayer::Infinite);
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        if (mode_ != Mode::sound_video || ms <= 0) return;
        seek_->setMaximum(static_cast<int>(ms / 1000));
        update_time(player_->position() / 1000.0, ms / 1000.0);
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        if (mode_ != Mode::sound_video || player_->duration() <= 0) return;
        if (!seek_->isSliderDown()) seek_->setValue(static_cast<int>(ms / 1000));
        update_time(ms / 1000.0, player_->duration() / 1000.0);
    });

    frame_timer_ = new QTimer(this);
    frame_timer_->setSingleShot(true);
    connect(frame_timer_, &QTimer::timeout, this, [this] {
        if (mode_ == Mode::frames) {
            show_frame((frame_ + 1) % frame_count());
            if (playing_ && !waiting_) schedule_next_frame();
        } else if (mode_ == Mode::silent_video) {
            next_video_frame();
        }
    });
    clear();
    retranslate();
}

MediaPlayer::~MediaPlayer() {
    // The player may hand over a last frame while its pipeline is torn
    // down, when this object is already half gone.
    if (sink_) disconnect(sink_, nullptr, this, nullptr);
    if (player_) player_->disconnect(this);
}

void MediaPlayer::clear() {
    frame_timer_->stop();
    // Letting go of a source tears the player's pipeline down: only when
    // there is one.
    if (!player_->source().isEmpty()) {
        player_->stop();
        player_->setSource(QUrl());
    }
    video_.reset();
    video_tried_ = false;
    feed_.reset();
    seek_picture_ = false;
    durations_.clear();
    frame_ = 0;
    waiting_ = false;
    position_ = 0;
    Q_EMIT positionChanged(frame_, position_);
    playing_ = false;
    mode_ = Mode::none;
    path_.clear();
    seek_->setRange(0, 0);
    seek_->setEnabled(false);
    time_->setText("0:00 / 0:00");
    frame_seconds_->hide();
    sound_asked_ = false;
    update_sound_note();
    if (surface_.current_state != PreviewSurface::State::hint) surface_.switch_to_image();
    set_play_text();
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
    Q_EMIT modeChanged();
}

void MediaPlayer::show_gif(const QString& path, std::vector<double> durations,
                           const cv::Mat& first_frame, std::uint64_t memory_budget) {
    clear();
    if (durations.empty() || first_frame.empty()) return;
    path_ = path;
    durations_ = std::move(durations);
    const QPointer<MediaPlayer> self(this);
    feed_ = std::make_unique<GifFeed>(std::filesystem::path(path.toStdString()), frame_count(),
                                      gif_frames_ahead(first_frame.size(), memory_budget),
                                      make_display_texture(first_frame), [self] {
                                          QMetaObject::invokeMethod(
                                              self, [self] { self->frame_ready(); },
                                              Qt::QueuedConnection);
                                      });
    mode_ = Mode::frames;
    surface_.switch_to_image();
    seek_->setRange(0, frame_count() - 1);
    seek_->setEnabled(frame_count() > 1);
    show_frame(0);
    frame_seconds_->show();
    show();
    Q_EMIT modeChanged();
}

int MediaPlayer::frame_count() const {
    return static_cast<int>(durations_.size());
}

void MediaPlayer::frame_ready() {
    if (mode_ != Mode::frames || !feed_ || !waiting_) return;
    if (feed_->failed()) {
        pause();
        return;
    }
    show_frame(frame_);
    if (playing_ && !waiting_) schedule_next_frame();
}

void MediaPlayer::show_video(const QString& path, bool has_sound, const QImage& first_frame,
                             double seconds) {
    clear();
    path_ = path;
    surface_.show_texture(first_frame);
    seek_->setEnabled(true);
    duration_ = std::max(0.0, seconds);
    seek_->setRange(0, static_cast<int>(duration_));
    update_time(0, duration_);
    if (has_sound) {
        mode_ = Mode::sound_video;
        audio_->setVolume(static_cast<float>(volume_));
        player_->setSource(QUrl::fromLocalFile(path));
        player_->pause();
    } else {
        mode_ = Mode::silent_video;
        // The capture is opened at the first play or seek, not here: taking
        // a file in stays quick.
    }
    show();
    Q_EMIT modeChanged();
}

bool MediaPlayer::open_capture() {
    if (video_tried_) return video_ != nullptr;
    video_tried_ = true;
    video_ = VideoFrames::open(path_.toStdString());
    if (!video_) return false;
    fps_ = video_->rate() > 0 ? video_->rate() : 30.0;
    duration_ = std::max(0.0, static_cast<double>(video_->frame_count()) / fps_);
    seek_->setRange(0, static_cast<int>(duration_));
    update_time(0, duration_);
    return true;
}

void MediaPlayer::play() {
    switch (mode_) {
        case Mode::none:
            return;
        case Mode::frames:
            if (frame_count() < 2) return;
            playing_ = true;
            // The frame on screen first stays its full time; one still being
            // decoded starts its time when it is shown.
            if (!waiting_) schedule_next_frame();
            break;
        case Mode::silent_video:
            if (!open_capture()) return;
            playing_ = true;
            surface_.switch_to_image();
            frame_timer_->setSingleShot(false);
            frame_timer_->start(static_cast<int>(1000.0 / fps_));
            break;
        case Mode::sound_video:
            playing_ = true;
            sound_asked_ = true;
            update_sound_note();
            surface_.switch_to_image();
            player_->play();
            break;
    }
    set_play_text();
}

bool MediaPlayer::sound_device_missing() {
    return QMediaDevices::audioOutputs().isEmpty();
}

void MediaPlayer::update_sound_note() {
    no_sound_->setVisible(mode_ == Mode::sound_video && sound_asked_ && sound_device_missing());
}

void MediaPlayer::pause() {
    playing_ = false;
    frame_timer_->stop();
    frame_timer_->setSingleShot(true);
    if (mode_ == Mode::sound_video) player_->pause();
    set_play_text();
}

void MediaPlayer::hold() {
    pause();
    waiting_ = false;
    seek_picture_ = false;
}

void MediaPlayer::toggle() {
    if (playing_) {
        pause();
    } else {
        play();
    }
}

void MediaPlayer::seek(int position) {
    switch (mode_) {
        case Mode::none:
            return;
        case Mode::frames:
            frame_timer_->stop();
            show_frame(std::clamp(position, 0, frame_count() - 1));
            if (playing_ && !waiting_) schedule_next_frame();
            break;
        case Mode::silent_video:
            if (!open_capture()) return;
            if (!video_->seek(position)) return;
            if (!playing_) next_video_frame();
            break;
        case Mode::sound_video:
            player_->setPosition(static_cast<qint64>(position) * 1000);
            // Paused, the picture becomes the frame moved to once the player
            // has it.
            if (!playing_) seek_picture_ = true;
            break;
    }
}

void MediaPlayer::video_frame(const QVideoFrame& frame) {
    // Frames of a paused player (its first picture, a late one after a
    // pause) would cover a converted picture shown in the meantime.
    if (mode_ != Mode::sound_video || !frame.isValid() || !(playing_ || seek_picture_)) return;
    seek_picture_ = false;
    surface_.show_texture(frame.toImage());
}

void MediaPlayer::set_volume(double volume) {
    volume_ = volume;
    audio_->setVolume(static_cast<float>(volume));
}

void MediaPlayer::show_frame(int index) {
    frame_ = index;
    position_ = 0;
    for (int i = 0; i < index; ++i) position_ += durations_[static_cast<size_t>(i)];
    Q_EMIT positionChanged(frame_, position_);
    if (!seek_->isSliderDown()) {
        const QSignalBlocker block(seek_);
        seek_->setValue(index);
        seek_->update();
    }
    time_->setText(QString::number(index + 1) + " / " + QString::number(frame_count()));
    set_frame_seconds_text();
    if (!feed_) return;
    const QImage picture = feed_->take(index);
    waiting_ = picture.isNull();
    if (waiting_) {
        feed_->want(index);
        return;
    }
    surface_.show_texture(picture);
    feed_->want((index + 1) % frame_count());
}

void MediaPlayer::schedule_next_frame() {
    const size_t i = static_cast<size_t>(frame_);
    const double d = i < durations_.size() ? durations_[i] : 0.1;
    frame_timer_->setSingleShot(true);
    frame_timer_->start(static_cast<int>(d * 1000));
}

void MediaPlayer::next_video_frame() {
    if (!video_) return;
    auto picture = video_->next();
    if (!picture) {
        // Loops.
        if (video_->seek(0)) picture = video_->next();
        if (!picture) {
            pause();
            return;
        }
    }
    surface_.show_picture(picture->image);
    const double now = picture->seconds;
    if (!seek_->isSliderDown()) {
        const QSignalBlocker block(seek_);
        seek_->setValue(static_cast<int>(now));
        seek_->update();
    }
    update_time(now, duration_);
}

void MediaPlayer::update_time(double seconds, double duration) {
    position_ = seconds;
    Q_EMIT positionChanged(frame_, position_);
    time_->setText(format_time(seconds) + " / " + format_time(duration));
}

QString MediaPlayer::time_text() const {
    return time_->text();
}

void MediaPlayer::set_play_text() {
    play_->setText(text_of(playing_ ? "stop" : "play"));
}

void MediaPlayer::set_frame_seconds_text() {
    const QLocale locale(QString::fromStdString(current_lang).left(2));
    frame_seconds_->setText(text_of("frame_seconds").arg(locale.toString(position_, 'f', 2)));
}

void MediaPlayer::retranslate() {
    set_play_text();
    set_frame_seconds_text();
    no_sound_->setText(text_of("no_sound"));
    no_sound_->setToolTip(text_of("no_sound_tip"));
    play_->setToolTip(tip_with_keys(text_of("key_play"), {"key_play"}));
}

}  // namespace tilvane
