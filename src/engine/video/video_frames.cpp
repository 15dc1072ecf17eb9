// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/video_frames.hpp"

#include <utility>

#include "engine/video/av_util.hpp"
#include "engine/video/video_reader.hpp"

namespace tilvane {

VideoFrames::VideoFrames(std::filesystem::path path)
    : path_(std::move(path)), scaler_(std::make_unique<av::Scaler>()) {}

VideoFrames::~VideoFrames() = default;

std::unique_ptr<VideoFrames> VideoFrames::open(const std::filesystem::path& path) {
    std::unique_ptr<VideoFrames> frames(new VideoFrames(path));
    // Shown on the window's thread: the decoder takes the threads it likes.
    frames->reader_ = av::VideoReader::open(path, 0);
    if (!frames->reader_) return nullptr;
    frames->origin_ = frames->reader_->first_picture_time().value_or(0.0);
    return frames;
}

double VideoFrames::rate() const {
    return reader_->rate();
}

long long VideoFrames::frame_count() const {
    return reader_->frame_count();
}

cv::Size VideoFrames::size() const {
    return reader_->size();
}

double VideoFrames::seconds() const {
    const double rate = reader_->rate();
    const long long count = reader_->frame_count();
    return rate > 0 && count > 0 ? static_cast<double>(count) / rate : 0.0;
}

// The next decoded picture, its time noted; pictures before a seek's target
// are passed over, the last of them kept for a target past the end.
std::shared_ptr<AVFrame> VideoFrames::decode() {
    const double frame = reader_->rate() > 0 ? 1.0 / reader_->rate() : 1.0 / 30;
    for (;;) {
        av::FramePtr picture = reader_->next();
        if (!picture) {
            wanted_.reset();
            return std::exchange(passed_, nullptr);
        }
        const auto t = reader_->time_of(*picture);
        last_seconds_ = t ? *t - origin_ : (last_seconds_ < 0 ? 0 : last_seconds_ + frame);
        if (wanted_ && t && last_seconds_ + frame / 2 < *wanted_) {
            passed_ = std::move(picture);
            continue;
        }
        wanted_.reset();
        passed_.reset();
        return picture;
    }
}

std::optional<VideoFrames::Picture> VideoFrames::next() {
    const av::FramePtr picture = decode();
    if (!picture) return std::nullopt;
    try {
        return Picture{av::rotated(scaler_->to_bgr(*picture), reader_->rotation()), last_seconds_};
    } catch (const av::Error&) {
        return std::nullopt;  // a picture in a form that cannot be converted ends the video
    }
}

bool VideoFrames::skip() {
    return decode() != nullptr;
}

bool VideoFrames::seek(double seconds) {
    passed_.reset();
    if (!reader_->seek(origin_ + seconds)) {
        // Read again from the start.
        auto again = av::VideoReader::open(path_, 0);
        if (!again) return false;
        reader_ = std::move(again);
    }
    last_seconds_ = -1;
    wanted_ = seconds;
    return true;
}

}  // namespace tilvane
