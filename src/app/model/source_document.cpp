// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/source_document.hpp"

#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_frames.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

// Turns a path into either a finished document or a reason for refusal. The loader picks the media
// kind, refuses what is not a regular file, then takes one of three branches: a still is decoded
// whole, an animated GIF is measured from its header and then timed frame by frame, and a video
// gives up its first picture. Exceptions thrown while reading end as refusals, so callers have one
// result to examine.
bool is_supported_name(const std::filesystem::path& path) {
    return is_accepted_extension(lower_extension(path));
}

GifTiming read_gif_timing(const std::filesystem::path& path) {
    GifStreamReader reader(path);
    GifTiming out;
    while (auto frame = reader.next_frame()) {
        // Only the first image is moved out; later ones are dropped on each turn while their times
        // are kept, so three frames give one picture and three durations.
        if (out.first_frame.empty()) out.first_frame = std::move(frame->image);
        out.durations.push_back(frame->duration);
    }
    if (out.first_frame.empty()) throw GifError("GIF has no frames");
    return out;
}

std::shared_ptr<const SourceDocument> still_document(cv::Mat picture, std::filesystem::path path,
                                                     unsigned generation) {
    auto doc = std::make_shared<SourceDocument>();
    doc->path = std::move(path);
    doc->generation = generation;
    doc->kind = MediaKind::still;
    doc->still = std::move(picture);
    // The size is read from `doc->still` because `picture` has been moved from by now.
    doc->width = doc->still.cols;
    doc->height = doc->still.rows;
    doc->display = make_display_texture(doc->still);
    return doc;
}

LoadOutcome load_source_document(const std::filesystem::path& path, unsigned generation) {
    using Reason = LoadRefusal::Reason;
    const auto kind = media_kind(path);
    if (!kind) return LoadRefusal{Reason::unsupported, {}};
    // Only regular files are read: a FIFO named like a video would block the
    // reader until something writes to it.
    std::error_code ec;
    // With `ec` a failed lookup gives false instead of throwing, which matters because this runs
    // before the try block; a missing file is therefore unreadable with no detail.
    if (!std::filesystem::is_regular_file(path, ec)) return LoadRefusal{Reason::unreadable, {}};
    auto doc = std::make_shared<SourceDocument>();
    doc->path = path;
    doc->generation = generation;
    try {
        if (*kind == MediaKind::still) {
            auto image = load_image(path);
            if (!image || image->empty()) return LoadRefusal{Reason::unreadable, {}};
            return still_document(std::move(*image), path, generation);
        } else if (*kind == MediaKind::animated_gif) {
            const auto screen = read_gif_screen_size(path);
            if (!screen) return LoadRefusal{Reason::unreadable, {}};
            if (gif_conversion_memory(*screen, {1, 1}, 1) > DEFAULT_GIF_MEMORY_BUDGET)
                return LoadRefusal{Reason::too_large, {}};
            GifTiming gif = read_gif_timing(path);
            doc->kind = MediaKind::animated_gif;
            // The size must be taken before the move below, which leaves `gif.first_frame` empty.
            doc->width = gif.first_frame.cols;
            doc->height = gif.first_frame.rows;
            doc->first_frame = std::move(gif.first_frame);
            doc->durations = std::move(gif.durations);
        } else {
            std::optional<VideoFrames::Picture> first;
            if (auto frames = VideoFrames::open(path)) {
                first = frames->next();
                doc->video_seconds = frames->seconds();
            }
            // A video that did not open and one without a first picture both arrive here with
            // `first` unset.
            if (!first || first->image.empty()) return LoadRefusal{Reason::unreadable, {}};
            doc->kind = MediaKind::video;
            doc->width = first->image.cols;
            doc->height = first->image.rows;
            doc->display = make_display_texture(first->image);
            doc->has_sound = has_sound_track(path);
        }
    } catch (const std::exception& e) {
        // OpenCV's errors and a failed allocation also derive from std::exception, so they too
        // become a refusal, and the half-filled document is released.
        return LoadRefusal{Reason::unreadable, e.what()};
    }
    return std::shared_ptr<const SourceDocument>(std::move(doc));
}

}  // namespace tilvane
