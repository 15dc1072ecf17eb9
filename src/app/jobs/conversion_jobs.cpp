// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/conversion_jobs.hpp"

#include <tbb/parallel_for.h>

#include "app/app_paths.hpp"
#include "engine/gif_codec.hpp"
#include "engine/gif_export.hpp"
#include "engine/video_processor.hpp"
#include "widgets/preview.hpp"

#include <opencv2/videoio.hpp>

namespace tilvane {

namespace fs = std::filesystem;

ConversionJob::ConversionJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                             QObject* parent)
    : Job(parent), doc_(std::move(doc)), settings_(std::move(settings)) {
    result_.generation = doc_->generation;
}

void StillJob::run() {
    // Adaptive colours are chosen here, so the result knows its palette.
    const FilterSettings filter = with_clip_palette(settings_.filter, {doc_->still});
    result_.palette = filter.palette;
    cv::Mat picture = process_frame(FrameJob{doc_->still, filter});
    result_.display = make_display_texture(picture);
    result_.content = std::move(picture);
}

FramePreviewJob::FramePreviewJob(std::shared_ptr<const SourceDocument> doc,
                                 ConversionSettings settings, int frame_index, double seconds,
                                 QObject* parent)
    : ConversionJob(std::move(doc), std::move(settings), parent),
      frame_index_(frame_index),
      seconds_(seconds) {}

void FramePreviewJob::run() {
    cv::Mat frame;
    if (!doc_->frames.empty()) {
        frame = doc_->frames[static_cast<size_t>(
            std::clamp(frame_index_, 0, static_cast<int>(doc_->frames.size()) - 1))];
    } else if (doc_->kind == SourceKind::video) {
        cv::VideoCapture cap(doc_->path.string(), cv::CAP_FFMPEG);
        if (cap.isOpened()) {
            if (seconds_ > 0) cap.set(cv::CAP_PROP_POS_MSEC, seconds_ * 1000.0);
            cap.read(frame);
        }
    } else {
        frame = doc_->still;
    }
    if (frame.empty()) throw JobError("no frame to preview");
    if (cancel_requested()) return;
    const FilterSettings filter = with_clip_palette(settings_.filter, {frame});
    result_.palette = filter.palette;
    cv::Mat picture = process_frame(FrameJob{frame, filter});
    result_.display = make_display_texture(picture);
    result_.content = std::move(picture);
}

void GifJob::run() {
    const size_t n = doc_->frames.size();
    if (n == 0) throw JobError("the GIF has no frames");
    // One palette serves every frame, so colours never flicker.
    const FilterSettings filter = with_clip_palette(settings_.filter, doc_->frames);
    result_.palette = filter.palette;
    std::vector<cv::Mat> converted(n);
    std::atomic<size_t> done{0};
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
        if (cancel_requested()) return;
        converted[i] = process_frame(FrameJob{doc_->frames[i], filter});
        report_progress(static_cast<int>((done.fetch_add(1) + 1) * 100 / n));
    });
    if (cancel_requested()) return;
    result_.content = GifFrames{std::move(converted), doc_->durations};
}

void VideoJob::run() {
    VideoParams params;
    params.input_path = doc_->path;
    params.output_path = new_preview_path(".mp4");
    params.filter = settings_.filter;
    params.max_duration = settings_.video.max_duration
                              ? std::optional<double>(*settings_.video.max_duration)
                              : std::nullopt;
    params.include_audio = settings_.video.include_audio;
    params.output_fps = settings_.video.fps;
    params.volume = settings_.video.volume;
    params.cancel = cancel_token().get();
    params.progress_callback = [this](int v) { report_progress(v); };
    VideoProcessor processor;
    const VideoRunResult run = processor.process_video(params);
    if (run.status == VideoRunResult::Status::cancelled || cancel_requested()) return;
    if (!run.ok())
        throw JobError(run.error.empty() ? "the video could not be converted" : run.error);
    {
        cv::VideoCapture produced(params.output_path.string(), cv::CAP_FFMPEG);
        cv::Mat first;
        if (produced.isOpened() && produced.read(first))
            result_.display = make_display_texture(first);
    }
    result_.has_sound =
        doc_->has_sound && params.include_audio && has_sound_track(params.output_path);
    result_.content = params.output_path;
}

GifExportJob::GifExportJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                           int duration, int fps, QObject* parent)
    : ConversionJob(std::move(doc), std::move(settings), parent), duration_(duration), fps_(fps) {}

void GifExportJob::run() {
    GifExportParams params;
    params.input_path = doc_->path;
    params.output_path = new_preview_path(".gif");
    params.duration = duration_;
    params.fps = fps_;
    params.filter = settings_.filter;
    params.cancel = cancel_token().get();
    params.progress_callback = [this](int v) { report_progress(v); };
    switch (export_video_gif(params)) {
        case GifExportResult::written:
            result_.playback = decode_gif_frames(params.output_path);
            result_.content = params.output_path;
            return;
        case GifExportResult::cancelled:
            return;
        case GifExportResult::not_opened:
            throw JobError("the video cannot be opened");
        case GifExportResult::no_frames:
            throw JobError("the video has no frames to export");
    }
}

}  // namespace tilvane
