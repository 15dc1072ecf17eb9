// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/grid_redraw.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"
#include "engine/video/video_reader.hpp"
#include "engine/video/video_sample.hpp"

namespace tilvane {

// Finds the dot grid of a still, clip or video and redraws pictures on it. Each frame is first
// reduced to its true dots, doubled to 2 x 2 pixels and run through the filter at dot size 2,
// which gives one filtered pixel per dot; only then are the dots enlarged to blocks or drawn on
// the grid, and the frames encoded as PNG or GIF. The palette is settled over the doubled frames
// before any is filtered, so all share it. The grid must be one found on frames of the size passed
// in.
std::optional<DotGrid> find_frames_grid(const std::vector<cv::Mat>& frames) {
    if (frames.empty()) return std::nullopt;
    if (frames.size() == 1) return find_dot_grid(frames[0]);
    const size_t n = std::min(frames.size(), CLIP_SAMPLE_FRAMES);
    std::vector<cv::Mat> sample;
    // Multiplying before dividing spreads the picks over the clip: 10 frames with n = 4 give 0, 2,
    // 5 and 7. As i stays below n, the index stays below the frame count.
    for (size_t i = 0; i < n; ++i) sample.push_back(frames[i * frames.size() / n]);
    return find_clip_grid(sample);
}

namespace {

// The grid of a picture of `from` pixels as it lies over the picture
// stretched to `to`.
DotGrid stretched(const DotGrid& grid, cv::Size from, cv::Size to) {
    DotGrid g = grid;
    const auto scale = [](GridAxis& a, double f) {
        // Pitch, phase and origin are all lengths in pixels, so they scale together: going from
        // 100 to 150 wide, a pitch of 4 becomes 6. Scaling only the pitch would shift the dots off
        // the picture.
        a.pitch *= f;
        a.phase *= f;
        a.origin *= f;
    };
    scale(g.x, static_cast<double>(to.width) / std::max(1, from.width));
    scale(g.y, static_cast<double>(to.height) / std::max(1, from.height));
    return g;
}

}  // namespace

std::optional<DotGrid> find_video_grid(av::VideoReader& reader, std::optional<double> seconds,
                                       const std::function<bool()>& stop) {
    // Key frames only where they are enough, so a long clip is not decoded
    // whole for its grid.
    const VideoSample sample = sample_video(
        reader, seconds, reader.size(), static_cast<int>(CLIP_SAMPLE_FRAMES), SampleWay::key_frames,
        stop ? stop : [] { return false; });
    // A stopped sample is dropped even if it holds frames, so a grid never rests on part of the
    // sample.
    if (sample.stopped || sample.frames.empty()) return std::nullopt;
    return find_frames_grid(sample.frames);
}

cv::Mat doubled_true_dots(const cv::Mat& frame, const DotGrid& grid) {
    cv::Mat d;
    // Nearest neighbour repeats each dot's pixel without blending, so every 2 x 2 cell has a
    // single colour.
    cv::resize(resample_to_grid(frame, grid, true), d, {}, 2, 2, cv::INTER_NEAREST);
    return d;
}

FilterSettings true_dots_filter(FilterSettings settings) {
    settings.dot_size = 2;
    settings.grid_scale = 1;
    // Any size asked for is applied after filtering; here it would break the one pixel per dot
    // that the later drawing counts on.
    settings.output_size.reset();
    settings.even_sides = false;
    return settings;
}

cv::Mat dots_at_size(const cv::Mat& dots, const DotGrid& grid, cv::Size source, cv::Size size) {
    return draw_on_grid(dots, size == source ? grid : stretched(grid, source, size), size);
}

std::shared_ptr<const Palette> redraw_palette(const std::vector<cv::Mat>& frames,
                                              const DotGrid& grid, const FilterSettings& settings) {
    // A given palette wins over adaptive colours; without either this returns null.
    if (settings.palette || settings.adaptive_colors <= 0) return settings.palette;
    std::vector<cv::Mat> doubled;
    for (const cv::Mat& frame : frames) doubled.push_back(doubled_true_dots(frame, grid));
    return with_clip_palette(true_dots_filter(settings), doubled).palette;
}

GridRedraw redraw_on_grid(const std::vector<cv::Mat>& frames, const DotGrid& grid,
                          const FilterSettings& settings) {
    // Dots doubled and filtered at dot size 2: each cell is one dot, so the
    // filter's adjustments and colour step reach every dot unchanged.
    std::vector<cv::Mat> doubled;
    for (const cv::Mat& frame : frames) doubled.push_back(doubled_true_dots(frame, grid));
    const FilterSettings f = with_clip_palette(true_dots_filter(settings), doubled);
    GridRedraw out{{}, f.palette};
    for (const cv::Mat& d : doubled) {
        const cv::Mat dots = process_frame(FrameJob{d, f});
        cv::Mat result;
        if (settings.grid_scale > 0) {
            // Whole blocks: 40 x 30 dots at scale 3 become 120 x 90 pixels, whatever the source's
            // size.
            cv::resize(dots, result, {}, settings.grid_scale, settings.grid_scale,
                       cv::INTER_NEAREST);
        } else {
            const cv::Size size = settings.output_size ? cv::Size(settings.output_size->width,
                                                                  settings.output_size->height)
                                                       : frames[0].size();
            result = dots_at_size(dots, grid, frames[0].size(), size);
        }
        out.frames.push_back(std::move(result));
    }
    return out;
}

std::vector<unsigned char> encode_redraw(const GridRedraw& redraw,
                                         const std::vector<double>& durations) {
    // A single frame that comes with a duration is still written as a GIF.
    if (redraw.frames.size() == 1 && durations.empty())
        return redraw.palette ? encode_png(redraw.frames[0], *redraw.palette)
                              : encode_png(redraw.frames[0]);
    std::vector<int> ms;
    // Rounded, not cut off: 0.0667 s becomes 67 ms.
    for (double d : durations) ms.push_back(static_cast<int>(std::lround(d * 1000.0)));
    GifWriteOptions options;
    options.palette = redraw.palette;
    return encode_animated_gif(redraw.frames, ms, options);
}

}  // namespace tilvane
