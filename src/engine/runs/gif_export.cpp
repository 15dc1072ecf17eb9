// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/gif_export.hpp"

#include "engine/choices.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "engine/runs/gif_conversion.hpp"
#include "engine/video/video_reader.hpp"

namespace tilvane {

namespace {

// Which frames of the video the GIF takes: every `step`-th of the first
// `frames_to_read`.
struct ExportPlan {
    long long frames_to_read = 0;
    long long within_duration = 0;  // frames at the source's rate within the duration
    double source_rate = 30.0;
    double step = 1.0;
    double fps = 10.0;      // of the result
    long long planned = 1;  // frames the GIF should get
};

ExportPlan plan_export(const av::VideoReader& reader, const GifExportRun& p) {
    double source_rate = reader.rate();
    if (source_rate <= 0) source_rate = 30.0;
    const long long count = reader.frame_count();
    // The whole video: as far as it goes.
    const long long limit = p.duration > 0 ? static_cast<long long>(p.duration * source_rate)
                                           : std::numeric_limits<long long>::max();
    ExportPlan plan;
    plan.fps = p.fps > 0 ? p.fps : source_rate;
    // An unknown frame count is read to the end, within the duration.
    plan.frames_to_read = count > 0 ? std::min(count, limit) : limit;
    plan.within_duration = limit;
    plan.source_rate = source_rate;
    plan.step = source_rate / plan.fps;
    // Bounded so that an unknown length stays a number.
    plan.planned =
        std::max(1LL, static_cast<long long>(std::min(
                          1e15, std::ceil(static_cast<double>(plan.frames_to_read) / plan.step))));
    return plan;
}

// Hands out the frames the plan takes, one at a time, upright and in BGR as
// the stream's colour matrix and range say.
class FrameTaker {
  public:
    FrameTaker(av::VideoReader& reader, const ExportPlan& plan) : reader_(reader), plan_(plan) {}

    std::optional<cv::Mat> next() {
        for (;;) {
            if (!due_.empty()) {
                cv::Mat frame = due_.front();
                due_.pop_front();
                return frame;
            }
            const av::FramePtr picture = reader_.next();
            if (!picture) return std::nullopt;
            // A frame's place counts source frames by its time, so a video
            // whose rate varies keeps its length; after a gap the frame also
            // takes the places the gap left empty. At a steady rate this is
            // the frame's number.
            long long at = index_ + 1;
            if (const auto t = reader_.time_of(*picture)) {
                if (!first_time_) first_time_ = t;
                at = std::max(at, std::llround((*t - *first_time_) * plan_.source_rate));
            }
            if (at >= plan_.within_duration) return std::nullopt;
            index_ = at;
            if (static_cast<double>(at) < next_) continue;  // decoded, never converted
            const cv::Mat frame = av::rotated(scaler_.to_bgr(*picture), reader_.rotation());
            while (static_cast<double>(at) >= next_) {
                due_.push_back(frame);
                ++taken_;
                // A GIF rate above the video's takes every frame once.
                next_ = static_cast<double>(taken_) * std::max(1.0, plan_.step);
            }
        }
    }

  private:
    av::VideoReader& reader_;
    ExportPlan plan_;
    av::Scaler scaler_;
    long long index_ = -1, taken_ = 0;
    double next_ = 0.0;
    std::optional<double> first_time_;
    std::deque<cv::Mat> due_;
};

const char* const NOT_OPENED = "the video cannot be opened";
const char* const NO_FRAMES = "the video has no frames to export";

RunOutcome export_frames(const GifExportRun& p, const RunControl& control) {
    std::unique_ptr<av::VideoReader> reader = av::VideoReader::open(p.input);
    if (!reader) return RunOutcome::failed(FailureKind::unreadable, NOT_OPENED);
    const ExportPlan plan = plan_export(*reader, p);
    int last_progress = -1;
    auto report = [&](int value) {
        if (value > last_progress) {
            last_progress = value;
            control.report(value);
        }
    };

    FilterSettings filter = p.filter;
    if (p.size_percent)
        filter.output_size =
            percent_of(reader->size().width, reader->size().height, *p.size_percent);
    // Adaptive colours: a first pass samples frames spread over the GIF for
    // its one palette; the second converts.
    filter.adaptive_colors = std::min(filter.adaptive_colors, MAX_GIF_ADAPTIVE_COLORS);
    const bool sample_first = filter.adaptive_colors > 0 && !filter.palette;
    std::unique_ptr<AnimatedWriter> writer;
    if (p.open_writer)
        writer = p.open_writer(reader->frame_count() > 0 ? plan.planned : 0,
                               output_frame_size(reader->size(), filter));
    if (sample_first) {
        const long long every =
            std::max<long long>(1, plan.planned / static_cast<long long>(CLIP_SAMPLE_FRAMES));
        std::vector<cv::Mat> sample;
        FrameTaker taker(*reader, plan);
        long long n = 0;
        while (auto frame = taker.next()) {
            if (control.stop_requested()) return RunOutcome::cancelled();
            if (n++ % every == 0 && sample.size() < CLIP_SAMPLE_FRAMES)
                sample.push_back(std::move(*frame));
            report(static_cast<int>(std::min(n, plan.planned) * 20 / plan.planned));
        }
        if (sample.empty()) return RunOutcome::failed(FailureKind::no_frames, NO_FRAMES);
        try {
            filter = with_clip_palette(filter, sample);
        } catch (const cv::Exception& e) {
            throw RunError(FailureKind::other,
                           "a frame of the video could not be converted (" + e.err + ")");
        }
        // The same open file, read again from its start (opened anew only
        // when it cannot seek).
        if (!reader->rewind()) {
            reader = av::VideoReader::open(p.input);
            if (!reader) return RunOutcome::failed(FailureKind::unreadable, NOT_OPENED);
        }
    }
    const int base = sample_first ? 20 : 0;

    // Palette frames keep their exact colours in the GIF's one table.
    FrameTaker taker(*reader, plan);
    long long written = 0;
    bool stopped = false;
    // Exact frame times: the writer keeps the running total in
    // centiseconds, so 8 fps alternates 12 and 13.
    const double frame_ms = 1000.0 / plan.fps;
    try {
        stopped = filter_frames_in_order(
            filter,
            [&]() -> std::optional<TimedFrame> {
                auto frame = taker.next();
                if (!frame) return std::nullopt;
                return TimedFrame{std::move(*frame), frame_ms};
            },
            [&](TimedFrame&& f) {
                if (!writer)
                    writer = open_animated_writer(p.format, p.output, p.mode, filter.palette);
                writer->add_frame(f.image, f.duration_ms);
                ++written;
                report(base + static_cast<int>(std::min(written, plan.planned) * (100 - base) /
                                               plan.planned));
            },
            control);
    } catch (const AnimationError& e) {
        throw RunError(FailureKind::write_failed, std::string("the ") +
                                                      animated_format_name(p.format) +
                                                      " could not be saved (" + e.what() + ")");
    } catch (const cv::Exception& e) {
        throw RunError(FailureKind::other,
                       "a frame of the video could not be converted (" + e.err + ")");
    }
    if (stopped) return RunOutcome::cancelled();
    if (written == 0) return RunOutcome::failed(FailureKind::no_frames, NO_FRAMES);
    try {
        writer->finish();
    } catch (const AnimationError& e) {
        throw RunError(FailureKind::write_failed, std::string("the ") +
                                                      animated_format_name(p.format) +
                                                      " could not be saved (" + e.what() + ")");
    }
    report(100);
    return RunOutcome::done();
}

}  // namespace

RunOutcome export_video_gif(const GifExportRun& p, const RunControl& control) {
    try {
        return export_frames(p, control);
    } catch (const RunError& e) {
        return RunOutcome::failed(e.kind, e.what());
    } catch (const std::bad_alloc&) {
        return RunOutcome::failed(FailureKind::too_large,
                                  "there is not enough memory for the GIF's frames");
    } catch (const cv::Exception& e) {
        return RunOutcome::failed(FailureKind::unreadable,
                                  "the video could not be read (" + e.err + ")");
    } catch (const av::Error& e) {
        return RunOutcome::failed(FailureKind::unreadable,
                                  std::string("the video could not be read (") + e.what() + ")");
    } catch (const std::exception& e) {
        return RunOutcome::failed(FailureKind::other,
                                  std::string("the GIF could not be made (") + e.what() + ")");
    }
}

}  // namespace tilvane
