// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/video_sample.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/video/external.hpp"
#include "engine/video/video_frames.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Evenly spaced picks of `count` out of `frames`.
std::vector<cv::Mat> spread(std::vector<cv::Mat> frames, int count) {
    if (static_cast<int>(frames.size()) <= count) return frames;
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) out.push_back(frames[i * frames.size() / count]);
    return out;
}

// Key frames only: the decoder skips every other frame, and a select filter
// keeps at most about `count` of the key frames, at least `gap` seconds
// apart.
std::vector<cv::Mat> key_frames(const fs::path& video, std::optional<double> seconds, double gap,
                                cv::Size size, int count, const std::function<bool()>& stop,
                                bool& stopped) {
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-skip_frame", "nokey"};
    if (seconds) args.insert(args.end(), {"-t", number(*seconds)});
    std::string filters;
    if (gap > 0)
        filters = "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\," + number(gap) + ")',";
    filters +=
        "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height) + ":flags=area";
    args.insert(args.end(), {"-i", video.string(), "-an", "-sn", "-dn", "-vf", filters, "-fps_mode",
                             "passthrough", "-frames:v", std::to_string(count * 2), "-f",
                             "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
    const ProgramResult r = run_program("ffmpeg", args, 120000, stop, true);
    if (r.cancelled) stopped = true;
    std::vector<cv::Mat> frames;
    if (!r.started || r.timed_out || r.exit_code != 0) return frames;
    const size_t bytes = static_cast<size_t>(size.width) * size.height * 3;
    for (size_t at = 0; at + bytes <= r.output.size(); at += bytes)
        frames.push_back(cv::Mat(size, CV_8UC3, const_cast<char*>(r.output.data() + at)).clone());
    return spread(std::move(frames), count);
}

// Reads the stretch and keeps every step-th frame, doubling the step (and
// dropping every other kept frame) whenever too many are kept, so the kept
// frames stay evenly spaced in bounded memory.
std::vector<cv::Mat> read_through(const fs::path& video, std::optional<double> seconds,
                                  cv::Size size, int count, const std::function<bool()>& stop,
                                  bool& stopped) {
    std::vector<cv::Mat> kept;
    const auto frames = VideoFrames::open(video);
    if (!frames) return kept;
    double rate = frames->rate();
    if (rate <= 0) rate = 30.0;
    const long long limit =
        seconds ? static_cast<long long>(std::ceil(*seconds * rate)) : static_cast<long long>(1e12);
    long long step = 1;
    for (long long index = 0; index < limit; ++index) {
        if (stop()) {
            stopped = true;
            return kept;
        }
        if (index % step != 0) {
            if (!frames->skip()) break;
            continue;
        }
        const auto picture = frames->next();
        if (!picture) break;
        const cv::Mat& frame = picture->image;
        cv::Mat small;
        cv::resize(frame, small, size, 0, 0, cv::INTER_AREA);
        kept.push_back(small);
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

VideoSample sample_video(const fs::path& video, std::optional<double> seconds, cv::Size size,
                         int count, bool use_ffmpeg, const std::function<bool()>& stop) {
    VideoSample sample;
    if (size.width < 1 || size.height < 1 || count < 1) return sample;
    if (use_ffmpeg) {
        double gap = 0;
        if (seconds) gap = *seconds / count;
        sample.frames = key_frames(video, seconds, gap, size, count, stop, sample.stopped);
        sample.stopped = sample.stopped || stop();
        if (sample.stopped || !sample.frames.empty()) return sample;
    }
    sample.frames = read_through(video, seconds, size, count, stop, sample.stopped);
    return sample;
}

}  // namespace tilvane
