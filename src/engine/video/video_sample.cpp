// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/video_sample.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/video/av_util.hpp"
#include "engine/video/video_reader.hpp"

namespace tilvane {

namespace {

// Evenly spaced picks of `count` out of `frames`.
std::vector<cv::Mat> spread(std::vector<cv::Mat> frames, int count) {
    if (static_cast<int>(frames.size()) <= count) return frames;
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) out.push_back(frames[i * frames.size() / count]);
    return out;
}

// A decoded picture upright, scaled to `size`; empty when its form cannot
// be converted.
cv::Mat small_picture(av::Scaler& scaler, const AVFrame& picture, int rotation, cv::Size size) {
    cv::Mat bgr;
    try {
        bgr = av::rotated(scaler.to_bgr(picture), rotation);
    } catch (const av::Error&) {
        return {};
    }
    cv::Mat small;
    cv::resize(bgr, small, size, 0, 0, cv::INTER_AREA);
    return small;
}

// Key frames only, at least `gap` seconds apart and at most 2 * `count` of
// them, within the stretch.
std::vector<cv::Mat> key_frames(av::VideoReader& reader, std::optional<double> seconds, double gap,
                                cv::Size size, int count, const std::function<bool()>& stop,
                                bool& stopped) {
    std::vector<cv::Mat> frames;
    av::Scaler scaler;
    reader.key_pictures_only(true);
    std::optional<double> origin, last_kept;
    while (static_cast<int>(frames.size()) < 2 * count) {
        if (stop()) {
            stopped = true;
            break;
        }
        const av::FramePtr picture = reader.next();
        if (!picture) break;
        const std::optional<double> at = reader.time_of(*picture);
        if (at && !origin) origin = at;
        const double t = at && origin ? *at - *origin : 0.0;
        if (seconds && t >= *seconds) break;
        if (last_kept && t - *last_kept < gap) continue;
        cv::Mat small = small_picture(scaler, *picture, reader.rotation(), size);
        if (small.empty()) break;
        frames.push_back(std::move(small));
        last_kept = t;
    }
    reader.key_pictures_only(false);
    return spread(std::move(frames), count);
}

// Reads the stretch and keeps every step-th frame, doubling the step (and
// dropping every other kept frame) whenever too many are kept, so the kept
// frames stay evenly spaced in bounded memory.
std::vector<cv::Mat> read_through(av::VideoReader& reader, std::optional<double> seconds,
                                  cv::Size size, int count, const std::function<bool()>& stop,
                                  bool& stopped) {
    std::vector<cv::Mat> kept;
    av::Scaler scaler;
    double rate = reader.rate();
    if (rate <= 0) rate = 30.0;
    const long long limit =
        seconds ? static_cast<long long>(std::ceil(*seconds * rate)) : static_cast<long long>(1e12);
    long long step = 1;
    for (long long index = 0; index < limit; ++index) {
        if (stop()) {
            stopped = true;
            return kept;
        }
        // Frames between the kept ones are decoded, never converted.
        const av::FramePtr picture = reader.next();
        if (!picture) break;
        if (index % step != 0) continue;
        cv::Mat small = small_picture(scaler, *picture, reader.rotation(), size);
        if (small.empty()) break;
        kept.push_back(std::move(small));
        if (static_cast<int>(kept.size()) >= 2 * count) {
            std::vector<cv::Mat> half;
            for (size_t i = 0; i < kept.size(); i += 2) half.push_back(kept[i]);
            kept = std::move(half);
            step *= 2;
        }
    }
    return spread(std::move(kept), count);
}

}  // namespace

VideoSample sample_video(av::VideoReader& reader, std::optional<double> seconds, cv::Size size,
                         int count, SampleWay way, const std::function<bool()>& stop) {
    VideoSample sample;
    if (size.width < 1 || size.height < 1 || count < 1) return sample;
    // Left at the start, whatever happens in between.
    struct Rewind {
        av::VideoReader& reader;
        ~Rewind() { reader.rewind(); }
    } rewind{reader};
    reader.rewind();
    if (way == SampleWay::key_frames) {
        const double gap = seconds ? *seconds / count : 0.0;
        sample.frames = key_frames(reader, seconds, gap, size, count, stop, sample.stopped);
        sample.stopped = sample.stopped || stop();
        if (sample.stopped || sample.frames.size() >= std::min<size_t>(2, count)) return sample;
        if (!reader.rewind()) return sample;
    }
    sample.frames = read_through(reader, seconds, size, count, stop, sample.stopped);
    return sample;
}

}  // namespace tilvane
