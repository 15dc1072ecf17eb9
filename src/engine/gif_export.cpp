// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/gif_export.hpp"

#include <climits>
#include <vector>

#include <opencv2/videoio.hpp>

#include "engine/gif_codec.hpp"
#include "engine/media.hpp"

namespace tilvane {

namespace {

// Turns part of a video into one GIF in three passes: export_frames reads and thins the frames,
// filters them, then writes the file. The kept frames are in memory before the first is filtered,
// because with_clip_palette looks at them together, and the palette in the settings it returns
// also goes to the writer. An unopened video, a cancel and an empty result come back as values,
// failures as GifExportError. export_video_gif is the way in and turns exceptions left over from
// the passes into that type.
GifExportResult export_frames(const GifExportParams& p) {
    cv::VideoCapture cap(p.input_path.string(), cv::CAP_FFMPEG);
    if (!cap.isOpened()) return GifExportResult::not_opened;
    double source_rate = cap.get(cv::CAP_PROP_FPS);
    if (source_rate <= 0) source_rate = 30.0;
    const auto count = static_cast<long long>(cap.get(cv::CAP_PROP_FRAME_COUNT));
    const auto limit = static_cast<long long>(p.duration * source_rate);
    // An unknown frame count is read to the end, within the duration.
    const long long frames_to_read = count > 0 ? std::min(count, limit) : limit;
    const double step = source_rate / p.fps;

    // The frames are read first and converted in place, so that adaptive
    // colours can take one palette from all of them.
    std::vector<cv::Mat> frames;
    long long index = 0, taken = 0;
    double next = 0.0;
    while (index < frames_to_read) {
        if (p.cancel && p.cancel->load()) return GifExportResult::cancelled;
        // Declared inside the loop on purpose: a cv::Mat shares its pixels when copied, so a
        // single Mat reused for each read could overwrite frames already stored.
        cv::Mat frame;
        if (!cap.read(frame) || frame.empty()) break;
        if (static_cast<double>(index) >= next) {
            frames.push_back(frame.type() == CV_8UC3 ? frame : to_bgr8(frame));
            ++taken;
            // Multiplied from the count rather than added up, so rounding errors do not build up.
            // At 30 frames a second in and 12 out, step is 2.5 and source frames 0, 3, 5 and 8 are
            // kept.
            next = static_cast<double>(taken) * step;
        }
        ++index;
        // Reading is the first half of the work, converting the second.
        if (p.progress_callback)
            p.progress_callback(static_cast<int>(index * 50 / std::max(1LL, frames_to_read)));
    }
    cap.release();
    if (frames.empty()) return GifExportResult::no_frames;
    FilterSettings filter;
    try {
        filter = with_clip_palette(p.filter, frames);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (p.cancel && p.cancel->load()) return GifExportResult::cancelled;
            // The result replaces its source frame, so a second full set of frames is never held.
            frames[i] = process_frame(FrameJob{frames[i], filter});
            if (p.progress_callback)
                p.progress_callback(50 + static_cast<int>((i + 1) * 50 / frames.size()));
        }
    } catch (const cv::Exception& e) {
        throw GifExportError("a frame of the video could not be converted (" + e.err + ")");
    }
    // Whole milliseconds: 12 frames a second give 83, which the writer rounds to 8 centiseconds.
    const std::vector<int> ms(frames.size(), 1000 / p.fps);
    try {
        // Palette frames keep their exact colours in the GIF's one table.
        GifWriteOptions options;
        options.palette = filter.palette;
        write_animated_gif(p.output_path, frames, ms, WriteMode::replace_existing, options);
    } catch (const GifError& e) {
        throw GifExportError(std::string("the GIF could not be saved (") + e.what() + ")");
    } catch (const cv::Exception& e) {
        throw GifExportError("the GIF could not be made (" + e.err + ")");
    }
    return GifExportResult::written;
}

}  // namespace

GifExportResult export_video_gif(const GifExportParams& p) {
    try {
        return export_frames(p);
    } catch (const GifExportError&) {
        // Passed on first, so that a message already worded for the user is not wrapped again by
        // the general handler below.
        throw;
    } catch (const std::bad_alloc&) {
        throw GifExportError("there is not enough memory for the GIF's frames");
    } catch (const cv::Exception& e) {
        throw GifExportError("the video could not be read (" + e.err + ")");
    } catch (const std::exception& e) {
        throw GifExportError(std::string("the GIF could not be made (") + e.what() + ")");
    }
}

}  // namespace tilvane
