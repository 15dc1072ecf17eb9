// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/file_conversion.hpp"

#include <cmath>
#include <mutex>

#include <tbb/parallel_for.h>

#include "engine/choices.hpp"
#include "engine/filter/palette.hpp"
#include "engine/formats/gif/gif_codec.hpp"
#include "engine/formats/png.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/gif_export.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_frames.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

bool stopped(const RunControl& control) {
    return control.cancel && control.cancel->load();
}

void report(const RunControl& control, int value) {
    if (control.progress) control.progress(value);
}

// The filter for a source of this size: a percentage becomes its size.
FilterSettings filter_for(const ConversionSettings& s, cv::Size source) {
    FilterSettings f = s.filter;
    if (s.size_percent && source.width > 0 && source.height > 0)
        f.output_size = percent_of(source.width, source.height, *s.size_percent);
    return f;
}

}  // namespace

void require_new_output(const fs::path& out, bool overwrite) {
    std::error_code ec;
    if (!overwrite && fs::exists(fs::symlink_status(out, ec)))
        throw ConversionError(out.string() + " exists; pass --overwrite to replace it");
}

MediaKind convertible_kind(const fs::path& in) {
    std::error_code ec;
    if (!fs::is_regular_file(in, ec))
        throw ConversionError("cannot read " + in.string(), ConversionError::Kind::unreadable);
    const auto found = media_kind(in);
    if (!found)
        throw ConversionError("unsupported file type: " + in.string(),
                              ConversionError::Kind::unsupported);
    return *found;
}

std::string result_extension(MediaKind kind) {
    switch (kind) {
        case MediaKind::still:
            return ".png";
        case MediaKind::animated_gif:
            return ".gif";
        case MediaKind::video:
            break;
    }
    return ".mp4";
}

namespace {

bool convert_still(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                   WriteMode mode, const RunControl& control) {
    const auto image = load_image(in);
    if (!image)
        throw ConversionError("cannot read an image from " + in.string(),
                              ConversionError::Kind::unreadable);
    if (stopped(control)) return false;
    const FilterSettings filter = filter_for(settings, image->size());
    // Adaptive colours are chosen here, so the PNG can hold the palette.
    const FilterSettings f = with_clip_palette(filter, {*image});
    const cv::Mat result = process_frame(FrameJob{*image, f});
    if (stopped(control)) return false;
    const auto png = f.palette ? encode_png(result, *f.palette) : encode_png(result);
    if (stopped(control)) return false;
    if (auto err = write_file_atomically(out, png, mode); !err.empty())
        throw ConversionError("cannot write " + out.string() + ": " + err,
                              ConversionError::Kind::write_failed);
    report(control, 100);
    return true;
}

bool convert_gif(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                 WriteMode mode, const RunControl& control) {
    // Streamed frame by frame; a palette (given or adaptive) is the GIF's
    // one colour table.
    GifConversion c;
    c.input = in;
    c.output = out;
    c.mode = mode;
    c.progress = control.progress;
    c.cancel = control.cancel;
    try {
        c.filter = filter_for(settings, GifStreamReader(in).screen_size());
        return convert_animated_gif(c) == GifConversionResult::written;
    } catch (const GifError& e) {
        throw ConversionError("cannot convert " + in.string() + ": " + e.what());
    }
}

// The filter for a video: a percentage size needs the picture's size as
// shown (after any rotation), which only opening the file tells.
FilterSettings filter_for_video(const ConversionSettings& s, const fs::path& in) {
    cv::Size source;
    if (s.size_percent) {
        if (const auto frames = VideoFrames::open(in)) source = frames->size();
    }
    return filter_for(s, source);
}

bool convert_video(const fs::path& in, const fs::path& out, const ConversionSettings& s,
                   WriteMode mode, const RunControl& control) {
    static std::once_flag ready;
    std::call_once(ready, [] {
        FFMPEG_AVAILABLE = check_ffmpeg();
        enable_opencl();
    });
    VideoProcessor processor;
    VideoParams params;
    params.input_path = in;
    params.output_path = out;
    params.mode = mode;
    params.filter = filter_for_video(s, in);
    params.max_duration = s.max_duration;
    params.output_fps = s.fps;
    params.volume = s.volume;
    params.progress_callback = control.progress;
    params.cancel = control.cancel;
    const VideoRunResult run = processor.process_video(params);
    if (run.status == VideoRunResult::Status::cancelled) return false;
    if (!run.ok()) throw ConversionError("cannot convert " + in.string() + ": " + run.error);
    return true;
}

}  // namespace

bool convert_file(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                  WriteMode mode, const RunControl& control) {
    const MediaKind kind = convertible_kind(in);
    if (lower_extension(out) != result_extension(kind)) {
        const char* what = kind == MediaKind::still          ? "a still image"
                           : kind == MediaKind::animated_gif ? "an animated GIF"
                                                             : "a video";
        throw ConversionError(
            std::string("-o for ") + what + " must name a " + result_extension(kind) + " file",
            true);
    }
    switch (kind) {
        case MediaKind::still:
            return convert_still(in, out, settings, mode, control);
        case MediaKind::animated_gif:
            return convert_gif(in, out, settings, mode, control);
        case MediaKind::video:
            break;
    }
    return convert_video(in, out, settings, mode, control);
}

bool export_gif_file(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                     int duration, int fps, WriteMode mode, const RunControl& control) {
    if (convertible_kind(in) != MediaKind::video)
        throw ConversionError("export-gif needs a video (.mp4, .mov, .webm, .mkv, .avi, .m4v): " +
                              in.string());
    if (lower_extension(out) != ".gif")
        throw ConversionError("-o of export-gif must name a .gif file", true);
    require_new_output(out, mode == WriteMode::replace_existing);
    GifExportParams params;
    params.input_path = in;
    params.output_path = out;
    params.mode = mode;
    params.duration = duration;
    params.fps = fps;
    params.filter = filter_for_video(settings, in);
    params.progress_callback = control.progress;
    params.cancel = control.cancel;
    switch (export_video_gif(params)) {
        case GifExportResult::written:
            return true;
        case GifExportResult::cancelled:
            return false;
        case GifExportResult::not_opened:
            throw ConversionError("cannot open " + in.string(), ConversionError::Kind::unreadable);
        default:
            throw ConversionError("no frame could be read from " + in.string());
    }
}

}  // namespace tilvane
