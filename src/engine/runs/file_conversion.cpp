// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/file_conversion.hpp"

#include <mutex>

#include "engine/choices.hpp"
#include "engine/filter/palette.hpp"
#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/gif_export.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_reader.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Converts one file of any kind into one output file and turns the result into a RunOutcome.
// convert_file and export_gif_file run their work inside outcome_of, so the helpers below them
// report failure by throwing RunError and signal a stop by returning a cancelled outcome.
// convert_any settles the source kind and checks the output name before it picks a path: still,
// streamed GIF, redraw on a grid, video, or video into an animation. conversion_palette and
// find_file_grid answer questions about a source before a conversion, write nothing, and let their
// RunErrors reach the caller.
const char* const ANIMATION_EXTENSIONS = "a .gif, .webp, .apng or .png";

// The filter for a source of this size: a percentage becomes its size.
FilterSettings filter_for(const ConversionSettings& s, cv::Size source) {
    // Works on a copy, because the settings are shared by every file of a batch and the size
    // worked out here fits this source alone. A source with a zero side keeps the output size the
    // filter came with, since a percentage of nothing gives no usable size.
    FilterSettings f = s.filter;
    if (s.size_percent && source.width > 0 && source.height > 0)
        f.output_size = percent_of(source.width, source.height, *s.size_percent);
    return f;
}

}  // namespace

std::shared_ptr<const Palette> conversion_palette(const fs::path& in,
                                                  const ConversionSettings& settings) {
    // A given palette wins over adaptive colours, and with neither the result is null. All these
    // cases return before the file is touched, so a missing or unreadable input raises no error
    // here.
    if (settings.filter.palette || settings.filter.adaptive_colors <= 0)
        return settings.filter.palette;
    switch (convertible_kind(in)) {
        case MediaKind::still: {
            const StillRead read = read_still(in);
            if (!read.image)
                throw RunError(read.problem == StillRead::Problem::too_large
                                   ? FailureKind::too_large
                                   : FailureKind::unreadable,
                               cannot_read_message(in, read));
            // The redraw gets the plain filter, just as convert_on_grid passes it, so the palette
            // found here is chosen from the same input as the one in the written file.
            if (settings.grid)
                return redraw_palette({*read.image}, *settings.grid, settings.filter);
            return with_clip_palette(filter_for(settings, read.image->size()), {*read.image})
                .palette;
        }
        case MediaKind::animated_gif: {
            // All frames are at hand, and the palette takes the same evenly
            // spread sample of them as the conversion.
            try {
                const GifFrames gif = decode_gif_frames(in);
                if (settings.grid)
                    return redraw_palette(gif.frames, *settings.grid, settings.filter);
                // A GIF without frames has no first frame to measure. The empty size then makes
                // filter_for leave the output size alone.
                FilterSettings f =
                    filter_for(settings, gif.frames.empty() ? cv::Size() : gif.frames[0].size());
                // The streamed conversion in convert_animated_gif applies this same cap. The two
                // must stay equal, or the palette returned here would differ from the one the
                // conversion writes.
                f.adaptive_colors = std::min(f.adaptive_colors, MAX_GIF_ADAPTIVE_COLORS);
                return with_clip_palette(f, gif.frames).palette;
            } catch (const GifError& e) {
                throw RunError(FailureKind::unreadable,
                               "cannot read " + in.string() + ": " + e.what());
            }
        }
        case MediaKind::video: {
            VideoRun run;
            run.input = in;
            run.filter = settings.filter;
            run.size_percent = settings.size_percent;
            run.max_duration = settings.max_duration;
            run.fps = settings.fps;
            run.grid = settings.grid;
            // Nothing can interrupt this choice, as the stop function always answers false. A null
            // palette therefore cannot mean a cancelled search and is reported as a video whose
            // frames could not be read.
            auto palette = choose_clip_palette(run, [] { return false; });
            if (!palette)
                throw RunError(FailureKind::unreadable, "cannot read frames from " + in.string());
            return palette;
        }
    }
    return nullptr;
}

void require_new_output(const fs::path& out, bool overwrite) {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing output. With the error code given, a path that cannot be examined does not throw
    // but counts as absent, and the later write has to report the trouble.
    std::error_code ec;
    if (!overwrite && fs::exists(fs::symlink_status(out, ec)))
        throw RunError(FailureKind::other,
                       out.string() + " exists; pass --overwrite to replace it");
}

MediaKind convertible_kind(const fs::path& in) {
    std::error_code ec;
    // This check follows links and comes before media_kind, so a directory or a missing file is
    // called unreadable rather than an unsupported type. The error code keeps a failed lookup from
    // throwing a filesystem error in place of the RunError.
    if (!fs::is_regular_file(in, ec))
        throw RunError(FailureKind::unreadable, "cannot read " + in.string());
    const auto found = media_kind(in);
    if (!found) throw RunError(FailureKind::unsupported, "unsupported file type: " + in.string());
    return *found;
}

std::string result_extension(MediaKind kind) {
    // A video leaves the switch and takes the return at the end, which also gives the function a
    // value on every path.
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

std::string still_too_large(const fs::path& in, const StillRead& read) {
    std::string size;
    // The claimed size is optional. With 300 by 200 claimed the message holds " (300x200)", and
    // without one the name is followed directly by the limit.
    if (read.claimed_size)
        size = " (" + std::to_string(read.claimed_size->width) + "x" +
               std::to_string(read.claimed_size->height) + ")";
    return in.string() + " is too large" + size + ": at most " + std::to_string(MAX_IMAGE_PIXELS) +
           " pixels are read";
}

RunOutcome convert_still(const fs::path& in, const fs::path& out,
                         const ConversionSettings& settings, WriteMode mode,
                         const RunControl& control) {
    const StillRead read = read_still(in);
    // This comes before the test for a missing image, because that test would report an oversized
    // picture as unreadable and lose both its failure kind and the pixel limit in the message.
    if (read.problem == StillRead::Problem::too_large)
        throw RunError(FailureKind::too_large, still_too_large(in, read));
    const auto& image = read.image;
    if (!image) throw RunError(FailureKind::unreadable, cannot_read_message(in, read));
    // Damage is only a warning: the conversion goes on with what was read, and the outcome can
    // still be done.
    if (read.damaged)
        control.warn(in.string() +
                     " is damaged or cut short; the part that could not be read "
                     "is grey");
    // A stop is looked for between the costly steps and for the last time just before the write.
    // Once the file is written the run counts as done, so a late stop never yields a cancelled
    // outcome with a new file in place.
    if (control.stop_requested()) return RunOutcome::cancelled();
    const FilterSettings filter = filter_for(settings, image->size());
    // Adaptive colours are chosen here, so the PNG can hold the palette.
    const FilterSettings f = with_clip_palette(filter, {*image});
    const cv::Mat result = process_frame(FrameJob{*image, f});
    if (control.stop_requested()) return RunOutcome::cancelled();
    // Without a palette the colours come from channel levels, and the picture is encoded without a
    // colour table.
    const auto png = f.palette ? encode_png(result, *f.palette) : encode_png(result);
    if (control.stop_requested()) return RunOutcome::cancelled();
    // The write returns its error as text, and an empty text means success.
    if (auto err = write_file_atomically(out, png, mode); !err.empty())
        throw RunError(FailureKind::write_failed, "cannot write " + out.string() + ": " + err);
    control.report(100);
    return RunOutcome::done();
}

// A still or an animated GIF redrawn on the settings' grid, read whole.
RunOutcome convert_on_grid(const fs::path& in, const fs::path& out, MediaKind kind,
                           const ConversionSettings& settings, WriteMode mode,
                           const RunControl& control) {
    // A still becomes a list of one frame and leaves the durations empty, so both kinds can share
    // the redraw and the encoding below.
    std::vector<cv::Mat> frames;
    std::vector<double> durations;
    if (kind == MediaKind::still) {
        const StillRead read = read_still(in);
        if (read.problem == StillRead::Problem::too_large)
            throw RunError(FailureKind::too_large, still_too_large(in, read));
        if (!read.image) throw RunError(FailureKind::unreadable, cannot_read_message(in, read));
        if (read.damaged)
            control.warn(in.string() +
                         " is damaged or cut short; the part that could not be "
                         "read is grey");
        frames.push_back(*read.image);
    } else {
        try {
            GifFrames gif = decode_gif_frames(in);
            frames = std::move(gif.frames);
            durations = std::move(gif.durations);
        } catch (const GifError& e) {
            throw RunError(FailureKind::unreadable, "cannot read " + in.string() + ": " + e.what());
        }
        // Only a GIF can arrive here with no frames, as the still branch has pushed one or thrown.
        // The check keeps the redraw from being handed an empty list.
        if (frames.empty()) throw RunError(FailureKind::no_frames, in.string() + " has no frames");
    }
    if (control.stop_requested()) return RunOutcome::cancelled();
    // Redraw and encoding run as one step, so a stop asked for meanwhile is noticed only after
    // both, still ahead of the write.
    const auto bytes =
        encode_redraw(redraw_on_grid(frames, *settings.grid, settings.filter), durations);
    if (control.stop_requested()) return RunOutcome::cancelled();
    if (auto err = write_file_atomically(out, bytes, mode); !err.empty())
        throw RunError(FailureKind::write_failed, "cannot write " + out.string() + ": " + err);
    control.report(100);
    return RunOutcome::done();
}

RunOutcome convert_gif(const fs::path& in, const fs::path& out, AnimatedFormat format,
                       const ConversionSettings& settings, WriteMode mode,
                       const RunControl& control) {
    // Streamed frame by frame; a palette (given or adaptive) is a GIF's one
    // colour table.
    GifConversionRun run{.input = in, .output = out, .format = format, .mode = mode};
    try {
        // The header gives the screen size without a reader's canvas.
        const auto screen = read_gif_screen_size(in);
        // A reader is opened for its size only when the header gave none. The size is needed now
        // because the percentage must be a fixed output size before the run starts.
        run.filter = filter_for(settings, screen ? *screen : GifStreamReader(in).screen_size());
    } catch (const GifError& e) {
        throw RunError(FailureKind::unreadable, "cannot convert " + in.string() + ": " + e.what());
    }
    // Failures of the run come back as an outcome with the input's name already in the message, so
    // they are passed on unchanged, unlike those in convert_video.
    return convert_animated_gif(run, control);
}

RunOutcome convert_video(const fs::path& in, const fs::path& out, const ConversionSettings& s,
                         WriteMode mode, const RunControl& control) {
    static std::once_flag ready;
    // Runs once per process, at the first video. Batch threads that arrive together wait until it
    // has finished, and runs without a video conversion do not pay for it.
    std::call_once(ready, [] { enable_opencl(); });
    VideoRun run;
    run.input = in;
    run.output = out;
    run.mode = mode;
    run.filter = s.filter;
    run.size_percent = s.size_percent;
    run.max_duration = s.max_duration;
    run.fps = s.fps;
    run.include_audio = s.include_audio;
    run.volume = s.volume;
    run.grid = s.grid;
    // The qualifier picks the function that takes a VideoRun and not this one of the same name.
    const RunOutcome outcome = tilvane::convert_video(run, control);
    // A failure is thrown again to put the input's name in front of its message, keeping its kind.
    // Done and cancelled outcomes pass through.
    if (outcome.status == RunOutcome::Status::failed)
        throw RunError(outcome.kind, "cannot convert " + in.string() + ": " + outcome.message);
    return outcome;
}

// Every road's failures become an outcome here.
template <typename Run>
RunOutcome outcome_of(Run&& run) {
    // The order of the handlers matters: std::exception is a base of std::bad_alloc, so placed
    // first it would swallow memory failures and report them as other instead of too_large.
    // RunError stands ahead of both to keep the kind it carries.
    try {
        return run();
    } catch (const RunError& e) {
        return RunOutcome::failed(e.kind, e.what());
    } catch (const std::bad_alloc&) {
        return RunOutcome::failed(FailureKind::too_large, "there is not enough memory");
    } catch (const std::exception& e) {
        return RunOutcome::failed(FailureKind::other, e.what());
    }
}

// Declared ahead because convert_any calls it and its definition follows below.
RunOutcome export_animation(const fs::path& in, const fs::path& out, AnimatedFormat format,
                            const ConversionSettings& settings, double duration, double fps,
                            WriteMode mode, const RunControl& control);

RunOutcome convert_any(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                       WriteMode mode, const RunControl& control) {
    const MediaKind kind = convertible_kind(in);
    // A moving source may become any animation, but on a found grid.
    const auto animated =
        kind != MediaKind::still && !settings.grid ? animated_format_of(out) : std::nullopt;
    // The name is checked before any decoding. A video bound for out.webp passes without a grid,
    // since the animated format is set. With a grid that format is empty, .webp is not the .mp4
    // expected of a video, and the request is refused.
    if (lower_extension(out) != result_extension(kind) && !animated) {
        const std::string what = std::string(kind == MediaKind::still          ? "a still image"
                                             : kind == MediaKind::animated_gif ? "an animated GIF"
                                                                               : "a video") +
                                 (settings.grid ? " on a found grid" : "");
        // A found grid's roads write the source's own kind.
        const std::string names =
            kind == MediaKind::still || settings.grid ? "a " + result_extension(kind)
            : kind == MediaKind::video ? std::string("a .mp4, .gif, .webp, .apng or .png")
                                       : ANIMATION_EXTENSIONS;
        throw RunError(FailureKind::wrong_request,
                       std::string("-o for ") + what + " must name " + names + " file");
    }
    // A video on a grid is not taken here. It goes on to convert_video, which hands the grid to
    // the run.
    if (settings.grid && kind != MediaKind::video)
        return convert_on_grid(in, out, kind, settings, mode, control);
    // An unset length or rate becomes 0, which export_animation reads as the whole video and its
    // own rate.
    if (kind == MediaKind::video && animated)
        return export_animation(in, out, *animated, settings, settings.max_duration.value_or(0),
                                settings.fps.value_or(0), mode, control);
    switch (kind) {
        case MediaKind::still:
            return convert_still(in, out, settings, mode, control);
        case MediaKind::animated_gif:
            // The format is read without a test. Redraws on a grid have already left, and
            // otherwise the name check passes either a set format or a plain .gif name, so this
            // relies on animated_format_of recognising .gif.
            return convert_gif(in, out, *animated, settings, mode, control);
        case MediaKind::video:
            break;
    }
    return convert_video(in, out, settings, mode, control);
}

// The start of a video (`duration` 0: all of it, `fps` 0: its own rate)
// as an animation, through the export's road.
RunOutcome export_animation(const fs::path& in, const fs::path& out, AnimatedFormat format,
                            const ConversionSettings& settings, double duration, double fps,
                            WriteMode mode, const RunControl& control) {
    // Asked before the export starts, so that an existing file is refused at once and not after
    // the video has been decoded. The write mode still goes along with the run.
    require_new_output(out, mode == WriteMode::replace_existing);
    GifExportRun run;
    run.input = in;
    run.output = out;
    run.format = format;
    run.mode = mode;
    run.duration = duration;
    run.fps = fps;
    run.filter = settings.filter;
    run.size_percent = settings.size_percent;
    const RunOutcome outcome = export_video_gif(run, control);
    if (outcome.status != RunOutcome::Status::failed) return outcome;
    // The messages differ by kind: an unreadable input gets its name in front, a video without
    // frames gets a sentence of its own, and the rest keep the text of the run.
    switch (outcome.kind) {
        case FailureKind::unreadable:
            throw RunError(outcome.kind, "cannot convert " + in.string() + ": " + outcome.message);
        case FailureKind::no_frames:
            throw RunError(outcome.kind, "no frame could be read from " + in.string());
        default:
            throw RunError(outcome.kind, outcome.message);
    }
}

RunOutcome export_any(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                      int duration, int fps, WriteMode mode, const RunControl& control) {
    // The input is judged before the output name, so when both are wrong the user hears about the
    // input. convertible_kind may throw first for a missing file or an unknown type.
    if (convertible_kind(in) != MediaKind::video)
        throw RunError(
            FailureKind::unsupported,
            "export-gif needs a video (.mp4, .mov, .webm, .mkv, .avi, .m4v): " + in.string());
    const auto format = animated_format_of(out);
    if (!format)
        throw RunError(FailureKind::wrong_request,
                       std::string("-o of export-gif must name ") + ANIMATION_EXTENSIONS + " file");
    return export_animation(in, out, *format, settings, duration, fps, mode, control);
}

}  // namespace

RunOutcome convert_file(const fs::path& in, const fs::path& out, const ConversionSettings& settings,
                        WriteMode mode, const RunControl& control) {
    // The lambda captures by reference, which is enough because outcome_of calls it before
    // returning.
    return outcome_of([&] { return convert_any(in, out, settings, mode, control); });
}

std::optional<DotGrid> find_file_grid(const fs::path& in, std::optional<double> seconds,
                                      const std::function<bool()>& stop) {
    // Both `seconds` and `stop` reach only the video search. A still or a GIF is read whole and
    // cannot be interrupted here.
    switch (convertible_kind(in)) {
        case MediaKind::still: {
            const StillRead read = read_still(in);
            if (read.problem == StillRead::Problem::too_large)
                throw RunError(FailureKind::too_large, still_too_large(in, read));
            if (!read.image) throw RunError(FailureKind::unreadable, cannot_read_message(in, read));
            return find_dot_grid(*read.image);
        }
        case MediaKind::animated_gif:
            try {
                return find_frames_grid(decode_gif_frames(in).frames);
            } catch (const GifError& e) {
                throw RunError(FailureKind::unreadable,
                               "cannot read " + in.string() + ": " + e.what());
            }
        case MediaKind::video:
            break;
    }
    // A video is opened here and not inside the search, so a failed open throws while a video
    // without a grid just gives no value.
    const auto reader = av::VideoReader::open(in);
    if (!reader) throw RunError(FailureKind::unreadable, "cannot open the video " + in.string());
    return find_video_grid(*reader, seconds, stop);
}

RunOutcome export_gif_file(const fs::path& in, const fs::path& out,
                           const ConversionSettings& settings, int duration, int fps,
                           WriteMode mode, const RunControl& control) {
    return outcome_of([&] { return export_any(in, out, settings, duration, fps, mode, control); });
}

}  // namespace tilvane
