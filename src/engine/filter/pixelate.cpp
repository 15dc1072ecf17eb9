// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/pixelate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/filter/adaptive_palette.hpp"
#include "engine/filter/color_lookup.hpp"
#include "engine/filter/color_reduction.hpp"
#include "engine/filter/level_token.hpp"
#include "engine/filter/output_size.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

constexpr int STANDARD_DIVISOR = 17;

// Every step after pixelation is a function of one pixel's own values, so the
// colour work runs on the cell grid (columns x rows) and the nearest-neighbour
// upscale comes last. The result is bit-identical to working at full size.

cv::Mat reduction_lut(int d) {
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const int q = (v + d / 2) / d * d;
        lut.at<uchar>(v) = static_cast<uchar>(std::min(q, 255));
    }
    return lut;
}

// Brightness then contrast in 32-bit float, clipped and truncated to 8 bits.
cv::Mat brightness_contrast_lut(int brightness, int contrast) {
    const float add = static_cast<float>(brightness * 2.55);
    const float factor = static_cast<float>((100.0 + contrast) / 100.0);
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        float x = static_cast<float>(v);
        if (brightness != 0) x = x + add;
        if (contrast != 0) x = (x - 128.0f) * factor + 128.0f;
        x = std::clamp(x, 0.0f, 255.0f);
        lut.at<uchar>(v) = static_cast<uchar>(x);  // truncation, as specified
    }
    return lut;
}

// Hue in OpenCV's 0-179 scale moved by half the shift in degrees, wrapped
// into [0, 180) the way a floating-point modulo with a positive divisor does.
float wrap_hue(float h, float shift) {
    float x = h + shift;
    float r = std::fmod(x, 180.0f);
    if (r != 0.0f && r < 0.0f) r += 180.0f;
    return r;
}

bool needs_hsv(int saturation, int hue_shift) {
    return saturation > -100 && (saturation != 0 || hue_shift != 0);
}

// Grey or the saturation and hue change in HSV space. The HSV-to-BGR step is
// left to the caller (see pixelate_image); this returns the HSV grid then.
void apply_saturation_hue(cv::Mat& bgr, int saturation, int hue_shift) {
    if (saturation <= -100) {
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        return;
    }
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    const float shift = static_cast<float>(hue_shift / 2.0);
    const float factor = static_cast<float>((100.0 + saturation) / 100.0);
    std::array<uchar, 180> hue_lut{};
    for (int h = 0; h < 180; ++h)
        hue_lut[h] = static_cast<uchar>(hue_shift != 0 ? wrap_hue(static_cast<float>(h), shift)
                                                       : static_cast<float>(h));
    std::array<uchar, 256> sat_lut{};
    for (int s = 0; s < 256; ++s) {
        float x = static_cast<float>(s);
        if (saturation != 0) x = x * factor;
        sat_lut[s] = static_cast<uchar>(std::clamp(x, 0.0f, 255.0f));
    }
    for (int y = 0; y < hsv.rows; ++y) {
        uchar* p = hsv.ptr<uchar>(y);
        for (int x = 0; x < hsv.cols; ++x, p += 3) {
            p[0] = hue_lut[std::min<int>(p[0], 179)];
            p[1] = sat_lut[p[1]];
        }
    }
    bgr = hsv;
}

// Source index per destination index, exactly as OpenCV's nearest-neighbour
// resize maps them.
std::vector<int> nearest_offsets(int src, int dst) {
    const double inv_scale = static_cast<double>(dst) / src;
    const double ifx = 1.0 / inv_scale;
    std::vector<int> ofs(dst);
    for (int i = 0; i < dst; ++i) ofs[i] = std::min(cvFloor(i * ifx), src - 1);
    return ofs;
}

// Nearest-neighbour enlargement of the cell grid, with an optional per-value
// table applied to the colour channels on the way (alpha is never mapped),
// or the nearest colour of a palette taken (transparent cells keep theirs).
// Output rows that come from the same grid row are copies of the first one,
// so the cost is close to one write of the output.
template <int CN>
void upscale_rows(const cv::Mat& small, cv::Mat& out, const std::vector<int>& xo,
                  const std::vector<int>& yo, const uchar* lut, const PaletteLookup* palette,
                  int y0, int y1) {
    const size_t row_bytes = static_cast<size_t>(out.cols) * CN;
    std::vector<std::uint32_t> cells(static_cast<size_t>(small.cols));
    for (int y = y0; y < y1; ++y) {
        uchar* dst = out.ptr<uchar>(y);
        if (y > y0 && yo[y] == yo[y - 1]) {
            std::memcpy(dst, dst - out.step[0], row_bytes);
            continue;
        }
        // Each cell's pixel packed into one word, then stored with one
        // (possibly overlapping) 4-byte write per output pixel.
        const uchar* src = small.ptr<uchar>(yo[y]);
        for (int j = 0; j < small.cols; ++j) {
            uchar px[4] = {0, 0, 0, 0};
            for (int c = 0; c < CN; ++c) {
                const uchar v = src[j * CN + c];
                px[c] = (lut && c < 3) ? lut[v] : v;
            }
            if constexpr (CN >= 3) {
                if (palette && (CN == 3 || px[3] >= TRANSPARENT_BELOW)) {
                    const cv::Vec3b c =
                        palette
                            ->colors()[static_cast<size_t>(palette->nearest(px[0], px[1], px[2]))];
                    px[0] = c[0];
                    px[1] = c[1];
                    px[2] = c[2];
                }
            }
            std::memcpy(&cells[static_cast<size_t>(j)], px, 4);
        }
        if constexpr (CN == 1) {
            for (int x = 0; x < out.cols; ++x) dst[x] = static_cast<uchar>(cells[xo[x]]);
        } else {
            // Stores overlap by a byte for 3 channels, so the last pixel is
            // written on its own.
            const int last = CN == 4 ? out.cols : out.cols - 1;
            for (int x = 0; x < last; ++x) std::memcpy(dst + x * CN, &cells[xo[x]], 4);
            if constexpr (CN == 3) std::memcpy(dst + last * 3, &cells[xo[last]], 3);
        }
    }
}

// One band of output rows per call, on OpenCV's pool.
class UpscaleBody : public cv::ParallelLoopBody {
  public:
    UpscaleBody(const cv::Mat& small, cv::Mat& out, const std::vector<int>& xo,
                const std::vector<int>& yo, const uchar* table, const PaletteLookup* palette)
        : small_(small), out_(out), xo_(xo), yo_(yo), table_(table), palette_(palette) {}

    void operator()(const cv::Range& r) const override {
        synced_after(this);
        switch (small_.channels()) {
            case 1:
                upscale_rows<1>(small_, out_, xo_, yo_, table_, palette_, r.start, r.end);
                break;
            case 3:
                upscale_rows<3>(small_, out_, xo_, yo_, table_, palette_, r.start, r.end);
                break;
            default:
                upscale_rows<4>(small_, out_, xo_, yo_, table_, palette_, r.start, r.end);
                break;
        }
        synced_before(this);
    }

  private:
    const cv::Mat& small_;
    cv::Mat& out_;
    const std::vector<int>& xo_;
    const std::vector<int>& yo_;
    const uchar* table_;
    const PaletteLookup* palette_;
};

cv::Mat upscale_nearest(const cv::Mat& small, int w, int h, const cv::Mat& lut = {},
                        const PaletteLookup* palette = nullptr) {
    cv::Mat out(h, w, small.type());
    const auto xo = nearest_offsets(small.cols, w);
    const auto yo = nearest_offsets(small.rows, h);
    const UpscaleBody body(small, out, xo, yo, lut.empty() ? nullptr : lut.ptr<uchar>(), palette);
    // Row bands big enough that each worker builds few rows of its own.
    synced_before(&body);
    cv::parallel_for_(cv::Range(0, h), body, std::max(1.0, h / 64.0));
    synced_after(&body);
    return out;
}

void check_input(const cv::Mat& image) {
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4))
        CV_Error(cv::Error::StsBadArg, "pixelate_image needs an 8-bit BGR or BGRA image");
}

}  // namespace

std::optional<int> color_level_divisor(std::string_view color_level) {
    if (color_level == "color_original") return std::nullopt;
    if (color_level == "color_many") return 11;
    if (color_level == "color_standard") return 17;
    if (color_level == "color_few") return 28;
    // Anything after a further colon is not read.
    const size_t end = color_level.find(':', CUSTOM_LEVEL_PREFIX.size());
    if (const auto n = custom_level_number(color_level.substr(0, end)))
        return static_cast<int>(std::clamp<long long>(*n, 2, 50));
    return STANDARD_DIVISOR;
}

namespace {

cv::Mat adjust_lut(int brightness, int contrast) {
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) lut.at<uchar>(v) = static_cast<uchar>(v);
    if (brightness != 0 || contrast != 0)
        cv::LUT(lut, brightness_contrast_lut(brightness, contrast), lut);
    return lut;
}

// Colour and alpha planes of the grid; a grid without alpha is shared.
void split_alpha(const cv::Mat& grid, cv::Mat& colour, cv::Mat& alpha) {
    if (grid.channels() != 4) {
        colour = grid;
        return;
    }
    cv::Mat planes[2] = {cv::Mat(grid.size(), CV_8UC3), cv::Mat(grid.size(), CV_8UC1)};
    const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(&grid, 1, planes, 2, from_to, 4);
    colour = planes[0];
    alpha = planes[1];
}

cv::Mat join_alpha(const cv::Mat& colour, const cv::Mat& alpha) {
    if (alpha.empty()) return colour;
    const cv::Mat parts[2] = {colour, alpha};
    cv::Mat joined(colour.rows, colour.cols, CV_8UC4);
    const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(parts, 2, &joined, 1, from_to, 4);
    return joined;
}

// Saturation and hue on the colour plane of a grid with `w` output columns.
// OpenCV's 8-bit HSV-to-BGR gives slightly different values in its vector
// loop and in its scalar tail at the end of each row, so the conversion runs
// on rows of the full output width: every pixel then takes the same path as
// in a full-size conversion. Rows repeat, so only one per grid row is
// converted. Returns whether `colour` (and `alpha`) became that wide.
bool saturation_hue_wide(cv::Mat& colour, cv::Mat& alpha, int w, int saturation, int hue_shift) {
    apply_saturation_hue(colour, saturation, hue_shift);
    if (!needs_hsv(saturation, hue_shift)) return false;
    const cv::Mat wide = upscale_nearest(colour, w, colour.rows);
    cv::cvtColor(wide, colour, cv::COLOR_HSV2BGR);
    if (!alpha.empty()) alpha = upscale_nearest(alpha, w, alpha.rows);
    return true;
}

// One column per cell of a wide grid: the first output column of the cell.
cv::Mat cell_columns(const cv::Mat& wide, int cols) {
    const auto xo = nearest_offsets(cols, wide.cols);
    std::vector<int> first(static_cast<size_t>(cols), -1);
    for (int x = 0; x < wide.cols; ++x)
        if (first[xo[x]] < 0) first[xo[x]] = x;
    cv::Mat cells(wide.rows, cols, wide.type());
    const size_t px = wide.elemSize();
    for (int y = 0; y < wide.rows; ++y) {
        const uchar* src = wide.ptr<uchar>(y);
        uchar* dst = cells.ptr<uchar>(y);
        for (int j = 0; j < cols; ++j) std::memcpy(dst + j * px, src + first[j] * px, px);
    }
    return cells;
}

// The grid of `image` for `dot_size`; empty when the picture is not
// pixelated (dot size 1, or smaller than one dot).
cv::Mat dot_grid(const cv::Mat& image, int dot_size) {
    check_input(image);
    if (dot_size <= 1) return {};
    const int cols = image.cols / dot_size;
    const int rows = image.rows / dot_size;
    if (cols < 1 || rows < 1) return {};
    // Linear resizing treats channels independently, so BGRA shrinks as one.
    cv::Mat grid;
    cv::resize(image, grid, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
    return grid;
}

// The grid (which the caller gives up) adjusted, at one pixel per cell.
cv::Mat adjusted_cells(cv::Mat grid, int w, const FilterSettings& s) {
    const cv::Mat adjust = adjust_lut(s.brightness, s.contrast);
    if (s.saturation == 0 && s.hue_shift == 0) {
        if (s.brightness == 0 && s.contrast == 0) return grid;
        if (grid.channels() == 3) {
            cv::LUT(grid, adjust, grid);
        } else {
            cv::Mat identity = adjust_lut(0, 0), per_channel;
            cv::merge(std::vector<cv::Mat>{adjust, adjust, adjust, identity}, per_channel);
            cv::LUT(grid, per_channel, grid);
        }
        return grid;
    }
    cv::Mat colour, alpha;
    split_alpha(grid, colour, alpha);
    cv::LUT(colour, adjust, colour);
    if ((s.saturation != 0 || s.hue_shift != 0) &&
        saturation_hue_wide(colour, alpha, w, s.saturation, s.hue_shift)) {
        colour = cell_columns(colour, grid.cols);
        if (!alpha.empty()) alpha = cell_columns(alpha, grid.cols);
    }
    return join_alpha(colour, alpha);
}

}  // namespace

cv::Mat pixelate_image(const cv::Mat& image, int dot_size, std::string_view color_level,
                       int brightness, int contrast, int saturation, int hue_shift) {
    const cv::Mat grid = dot_grid(image, dot_size);
    if (grid.empty()) return image.clone();
    const int w = image.cols;
    const int h = image.rows;

    // Brightness, contrast and the reduction are functions of one channel
    // value: one table of 256 entries holds them all. The reduction is the
    // last colour step, so the levels asked for are the levels that come out.
    const cv::Mat adjust = adjust_lut(brightness, contrast);
    cv::Mat reduce_lut;
    if (const auto d = color_level_divisor(color_level)) reduce_lut = reduction_lut(*d);

    if (saturation == 0 && hue_shift == 0) {
        cv::Mat lut = adjust;
        if (!reduce_lut.empty()) cv::LUT(adjust, reduce_lut, lut);
        return upscale_nearest(grid, w, h, lut);
    }
    cv::Mat colour, alpha;
    split_alpha(grid, colour, alpha);
    cv::LUT(colour, adjust, colour);
    saturation_hue_wide(colour, alpha, w, saturation, hue_shift);
    return upscale_nearest(join_alpha(colour, alpha), w, h, reduce_lut);
}

cv::Mat adjusted_dot_grid(const cv::Mat& image, const FilterSettings& s) {
    cv::Mat grid = dot_grid(image, s.dot_size);
    if (grid.empty()) return image.clone();
    return adjusted_cells(std::move(grid), image.cols, s);
}

namespace {

struct Filtered {
    cv::Mat picture;
    std::shared_ptr<const Palette> palette;  // the one used, if any
};

Filtered filter(const cv::Mat& image, const FilterSettings& s) {
    const std::optional<int> divisor = color_level_divisor(s.color_level);
    const bool adaptive = !s.palette && s.adaptive_colors > 0;
    // Levels without dithering stay one table on the way to full size.
    if (!s.palette && !adaptive && (s.dither == Dither::none || !divisor))
        return {pixelate_image(image, s.dot_size, s.color_level, s.brightness, s.contrast,
                               s.saturation, s.hue_shift),
                nullptr};
    cv::Mat grid = dot_grid(image, s.dot_size);
    if (grid.empty()) return {image.clone(), nullptr};
    cv::Mat cells = adjusted_cells(std::move(grid), image.cols, s);
    std::shared_ptr<const Palette> palette =
        adaptive ? adaptive_palette({cells}, s.adaptive_colors) : s.palette;
    if (palette && s.dither == Dither::none) {
        // Each dot on its own: the palette is taken on the way to full size.
        const auto lookup = palette_lookup(*palette);
        return {upscale_nearest(cells, image.cols, image.rows, {}, lookup.get()), palette};
    }
    if (palette) {
        reduce_to_palette(cells, *palette_lookup(*palette), s.dither);
    } else if (!adaptive) {
        reduce_to_levels(cells, *divisor, s.dither);
    }
    return {upscale_nearest(cells, image.cols, image.rows), palette};
}

}  // namespace

cv::Mat pixelate_image(const cv::Mat& image, const FilterSettings& s) {
    return filter(image, s).picture;
}

FilterSettings with_clip_palette(FilterSettings s, const std::vector<cv::Mat>& frames) {
    if (s.palette || s.adaptive_colors <= 0 || frames.empty()) return s;
    // Evenly spread frames stand for the clip; more add time, not colours.
    const size_t count = std::min(frames.size(), CLIP_SAMPLE_FRAMES);
    std::vector<cv::Mat> grids;
    for (size_t i = 0; i < count; ++i)
        grids.push_back(adjusted_dot_grid(frames[i * frames.size() / count], s));
    s.palette = adaptive_palette(grids, s.adaptive_colors);
    return s;
}

namespace {

// Dots across a side of `length` pixels: whole dots covering it.
int covering_dots(int length, int dot) {
    return (length + dot - 1) / dot;
}

// The grid's size as the down-scale computes it; a picture smaller than one
// dot, or dot size 1, is its own grid.
cv::Size grid_size(cv::Size source, int dot) {
    if (dot <= 1 || source.width / dot < 1 || source.height / dot < 1) return source;
    return {source.width / dot, source.height / dot};
}

cv::Size sized_output(const FilterSettings& s) {
    cv::Size size(std::max(1, s.output_size->width), std::max(1, s.output_size->height));
    if (s.even_sides) size = {std::max(2, size.width & ~1), std::max(2, size.height & ~1)};
    return size;
}

cv::Size grid_output(cv::Size grid, const FilterSettings& s) {
    const int n = std::clamp(s.grid_scale, 1, MAX_GRID_SCALE);
    cv::Size dots = grid;
    if (s.even_sides) {
        if (dots.width * n % 2) ++dots.width;
        if (dots.height * n % 2) ++dots.height;
    }
    return {dots.width * n, dots.height * n};
}

// Each cell as n x n pixels, with the last column or row of cells repeated
// to fill `out` when it is larger; the table or palette as in upscale_nearest.
cv::Mat grid_enlarged(const cv::Mat& cells, int n, cv::Size out, const cv::Mat& lut = {},
                      const PaletteLookup* palette = nullptr) {
    cv::Mat padded = cells;
    const int extra_cols = out.width / n - cells.cols, extra_rows = out.height / n - cells.rows;
    if (extra_cols > 0 || extra_rows > 0)
        cv::copyMakeBorder(cells, padded, 0, std::max(0, extra_rows), 0, std::max(0, extra_cols),
                           cv::BORDER_REPLICATE);
    return upscale_nearest(padded, out.width, out.height, lut, palette);
}

// The filtered grid, one pixel per dot, enlarged to whole dots of
// `grid_scale` pixels. The colour work takes the same steps as on the way
// to full size (see filter), so the grid enlarged by the dot size is the
// full-size result.
cv::Mat grid_picture(const cv::Mat& image, const FilterSettings& s, cv::Size out) {
    const int n = std::clamp(s.grid_scale, 1, MAX_GRID_SCALE);
    cv::Mat cells = dot_grid(image, s.dot_size);
    // A picture that is not pixelated stays as it is, as at full size.
    if (cells.empty()) return grid_enlarged(image, n, out);
    cells = adjusted_cells(std::move(cells), image.cols, s);
    const std::optional<int> divisor = color_level_divisor(s.color_level);
    const bool adaptive = !s.palette && s.adaptive_colors > 0;
    if (!s.palette && !adaptive && (s.dither == Dither::none || !divisor))
        return grid_enlarged(cells, n, out, divisor ? reduction_lut(*divisor) : cv::Mat());
    const std::shared_ptr<const Palette> palette =
        adaptive ? adaptive_palette({cells}, s.adaptive_colors) : s.palette;
    if (palette && s.dither == Dither::none)
        return grid_enlarged(cells, n, out, {}, palette_lookup(*palette).get());
    if (palette) {
        reduce_to_palette(cells, *palette_lookup(*palette), s.dither);
    } else if (!adaptive) {
        reduce_to_levels(cells, *divisor, s.dither);
    }
    return grid_enlarged(cells, n, out);
}

}  // namespace

cv::Size output_frame_size(cv::Size source, const FilterSettings& s) {
    if (s.grid_scale > 0) return grid_output(grid_size(source, s.dot_size), s);
    if (s.output_size) return sized_output(s);
    if (s.even_sides) return {std::max(2, source.width & ~1), std::max(2, source.height & ~1)};
    return source;
}

cv::Mat process_frame(const FrameJob& job) {
    const FilterSettings& s = job.settings;
    check_input(job.frame);
    if (s.grid_scale > 0)
        return grid_picture(job.frame, s, output_frame_size({job.frame.cols, job.frame.rows}, s));
    if (!s.output_size) {
        cv::Mat out = filter(job.frame, s).picture;
        const cv::Size size = output_frame_size({out.cols, out.rows}, s);
        if (size == cv::Size(out.cols, out.rows)) return out;
        // Tiny pictures grow by repeating their last pixels; others lose
        // their odd last column or row.
        cv::Mat even;
        cv::copyMakeBorder(
            out(cv::Rect(0, 0, std::min(out.cols, size.width), std::min(out.rows, size.height))),
            even, 0, std::max(0, size.height - out.rows), 0, std::max(0, size.width - out.cols),
            cv::BORDER_REPLICATE);
        return even;
    }
    // Pixelated over whole dots that cover the size, then cut to it.
    const cv::Size target = sized_output(s);
    const int dot = std::max(1, s.dot_size);
    const cv::Size covered(covering_dots(target.width, dot) * dot,
                           covering_dots(target.height, dot) * dot);
    FilterSettings unsized = s;
    unsized.output_size.reset();
    unsized.even_sides = false;
    const cv::Mat whole =
        filter(resize_to_output(job.frame, OutputSize{covered.width, covered.height}), unsized)
            .picture;
    return whole(cv::Rect((covered.width - target.width) / 2, (covered.height - target.height) / 2,
                          target.width, target.height))
        .clone();
}

}  // namespace tilvane
