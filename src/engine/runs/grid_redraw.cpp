// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/grid_redraw.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/formats/png.hpp"

namespace tilvane {

std::optional<DotGrid> find_frames_grid(const std::vector<cv::Mat>& frames) {
    if (frames.empty()) return std::nullopt;
    if (frames.size() == 1) return find_dot_grid(frames[0]);
    const size_t n = std::min(frames.size(), CLIP_SAMPLE_FRAMES);
    std::vector<cv::Mat> sample;
    for (size_t i = 0; i < n; ++i) sample.push_back(frames[i * frames.size() / n]);
    return find_clip_grid(sample);
}

namespace {

// The grid of a picture of `from` pixels as it lies over the picture
// stretched to `to`.
DotGrid stretched(const DotGrid& grid, cv::Size from, OutputSize to) {
    DotGrid g = grid;
    const auto scale = [](GridAxis& a, double f) {
        a.pitch *= f;
        a.phase *= f;
        a.origin *= f;
    };
    scale(g.x, static_cast<double>(to.width) / std::max(1, from.width));
    scale(g.y, static_cast<double>(to.height) / std::max(1, from.height));
    return g;
}

}  // namespace

GridRedraw redraw_on_grid(const std::vector<cv::Mat>& frames, const DotGrid& grid,
                          const FilterSettings& settings) {
    // Dots doubled and filtered at dot size 2: each cell is one dot, so the
    // filter's adjustments and colour step reach every dot unchanged.
    std::vector<cv::Mat> doubled;
    for (const cv::Mat& frame : frames) {
        cv::Mat d;
        cv::resize(resample_to_grid(frame, grid, true), d, {}, 2, 2, cv::INTER_NEAREST);
        doubled.push_back(std::move(d));
    }
    FilterSettings f = settings;
    f.dot_size = 2;
    f.grid_scale = 1;
    f.output_size.reset();
    f = with_clip_palette(f, doubled);
    GridRedraw out{{}, f.palette};
    for (const cv::Mat& d : doubled) {
        const cv::Mat dots = process_frame(FrameJob{d, f});
        cv::Mat result;
        if (settings.grid_scale > 0) {
            cv::resize(dots, result, {}, settings.grid_scale, settings.grid_scale,
                       cv::INTER_NEAREST);
        } else if (settings.output_size) {
            result = draw_on_grid(dots, stretched(grid, frames[0].size(), *settings.output_size),
                                  {settings.output_size->width, settings.output_size->height});
        } else {
            result = draw_on_grid(dots, grid, frames[0].size());
        }
        out.frames.push_back(std::move(result));
    }
    return out;
}

std::vector<unsigned char> encode_redraw(const GridRedraw& redraw,
                                         const std::vector<double>& durations) {
    if (redraw.frames.size() == 1 && durations.empty())
        return redraw.palette ? encode_png(redraw.frames[0], *redraw.palette)
                              : encode_png(redraw.frames[0]);
    std::vector<int> ms;
    for (double d : durations) ms.push_back(static_cast<int>(std::lround(d * 1000.0)));
    GifWriteOptions options;
    options.palette = redraw.palette;
    return encode_animated_gif(redraw.frames, ms, options);
}

}  // namespace tilvane
