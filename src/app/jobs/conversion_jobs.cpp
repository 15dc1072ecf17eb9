// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/conversion_jobs.hpp"

#include <algorithm>
#include <mutex>

#include "app/app_paths.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_frames.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

namespace fs = std::filesystem;

ConversionJob::ConversionJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                             QObject* parent)
    : Job(parent), doc_(std::move(doc)), settings_(std::move(settings)) {
    result_.generation = doc_->generation;
}

namespace {

// One picture converted as a still's conversion does: filtered at the dot
// size, or redrawn on the grid in force. Adaptive colours are chosen here,
// so the result knows its palette.
// A picture filtered at the dot size stays its dot grid: the screen enlarges
// it as it paints, and the full-size picture is made only to be saved.
void convert_picture(const cv::Mat& picture, const ConversionSettings& s, ConversionResult& out) {
    if (s.grid) {
        GridRedraw redraw = redraw_on_grid({picture}, *s.grid, s.filter);
        out.palette = redraw.palette;
        out.display = make_display_texture(redraw.frames[0]);
        out.content = std::move(redraw.frames[0]);
        return;
    }
    const FilterSettings filter = with_clip_palette(s.filter, {picture});
    out.palette = filter.palette;
    DotPicture dots = dot_picture(FrameJob{picture, filter});
    out.display = make_dot_texture(dots);
    out.content = std::move(dots);
}

}  // namespace

void StillJob::run() {
    convert_picture(doc_->still, settings_, result_);
}

FramePreviewJob::FramePreviewJob(std::shared_ptr<const SourceDocument> doc,
                                 ConversionSettings settings, int frame_index, double seconds,
                                 QObject* parent)
    : ConversionJob(std::move(doc), std::move(settings), parent),
      frame_index_(frame_index),
      seconds_(seconds) {}

namespace {

// Frame `index` of an animated GIF read from its file: composition needs
// every frame before it drawn. The last frame when the file has fewer.
cv::Mat read_gif_frame(const fs::path& path, int index, const std::atomic<bool>* cancel) {
    GifStreamReader reader(path);
    cv::Mat frame;
    for (int i = 0; i <= index; ++i) {
        if (cancel && cancel->load()) return {};
        auto next = reader.next_frame();
        if (!next) break;
        frame = std::move(next->image);
    }
    return frame;
}

// Frame at `seconds` into a video, or an empty picture when it cannot be read.
cv::Mat read_video_frame(const fs::path& path, double seconds) {
    const auto frames = VideoFrames::open(path);
    if (!frames || (seconds > 0 && !frames->seek(seconds))) return {};
    auto picture = frames->next();
    return picture ? picture->image : cv::Mat();
}

// The live preview asks for the same frame at every change of a setting:
// the last one read (a GIF frame by index, a video frame by its time) is
// kept, so only the first change opens the file and decodes up to it.
struct LastFrame {
    std::mutex mutex;
    fs::path path;
    unsigned generation = 0;
    double position = -1;
    cv::Mat frame;
};

template <typename Read>
cv::Mat preview_frame(const SourceDocument& doc, double position, Read&& read) {
    static LastFrame last;
    {
        const std::lock_guard lock(last.mutex);
        if (last.position == position && last.generation == doc.generation && last.path == doc.path)
            return last.frame;
    }
    cv::Mat frame = read();
    if (frame.empty()) return frame;
    const std::lock_guard lock(last.mutex);
    last.path = doc.path;
    last.generation = doc.generation;
    last.position = position;
    last.frame = frame;
    return frame;
}

}  // namespace

void FramePreviewJob::run() {
    cv::Mat frame;
    if (doc_->kind == MediaKind::animated_gif) {
        const int last = std::max(0, static_cast<int>(doc_->durations.size()) - 1);
        const int index = std::clamp(frame_index_, 0, last);
        frame = index == 0 ? doc_->first_frame : preview_frame(*doc_, index, [&] {
            return read_gif_frame(doc_->path, index, cancel_token().get());
        });
        if (cancel_requested()) return;
    } else if (doc_->kind == MediaKind::video) {
        const double at = std::max(0.0, seconds_);
        frame = preview_frame(*doc_, at, [&] { return read_video_frame(doc_->path, at); });
    } else {
        frame = doc_->still;
    }
    if (frame.empty()) throw JobError("no frame to preview");
    if (cancel_requested()) return;
    convert_picture(frame, settings_, result_);
    // The frame stands on the player's surface, which shows plain pictures
    // (made as a still's full-size texture is, within its size limit).
    if (result_.display.is_grid()) result_.display = make_display_texture(result_.still_picture());
}

RunControl ConversionJob::control() {
    return {.progress = [this](int v) { report_progress(v); }, .cancel = cancel_token().get()};
}

void GifJob::run() {
    if (doc_->durations.empty()) throw JobError("the GIF has no frames", FailureKind::no_frames);
    // Streamed from the file into a working file, frame by frame, so memory
    // does not grow with the GIF's length; one palette serves every frame.
    const fs::path out = new_preview_path(".gif");
    if (!accept(convert_file(doc_->path, out, settings_, WriteMode::keep_existing, control())))
        return;
    std::error_code ec;
    try {
        result_.first_frame = read_gif_frame(out, 0, nullptr);
    } catch (const GifError&) {
        result_.first_frame.release();
    }
    if (result_.first_frame.empty() || cancel_requested()) {
        fs::remove(out, ec);
        if (cancel_requested()) return;
        throw JobError("the converted GIF cannot be read back");
    }
    result_.palette = settings_.filter.palette;
    // Every frame keeps its time through the conversion.
    result_.durations = doc_->durations;
    result_.content = out;
}

void VideoJob::run() {
    const fs::path out = new_preview_path(".mp4");
    if (!accept(convert_file(doc_->path, out, settings_, WriteMode::keep_existing, control())))
        return;
    if (const auto produced = VideoFrames::open(out)) {
        result_.video_seconds = produced->seconds();
        if (const auto first = produced->next())
            result_.display = make_display_texture(first->image);
    }
    result_.has_sound = doc_->has_sound && has_sound_track(out);
    result_.content = out;
}

GifExportJob::GifExportJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                           int duration, int fps, QObject* parent)
    : ConversionJob(std::move(doc), std::move(settings), parent), duration_(duration), fps_(fps) {}

void GifExportJob::run() {
    const fs::path out = new_preview_path(".gif");
    if (!accept(export_gif_file(doc_->path, out, settings_, duration_, fps_,
                                WriteMode::keep_existing, control())))
        return;
    GifTiming timing = read_gif_timing(out);
    result_.first_frame = std::move(timing.first_frame);
    result_.durations = std::move(timing.durations);
    result_.content = out;
}

}  // namespace tilvane
