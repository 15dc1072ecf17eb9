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
#include "engine/filter/dot_cells.hpp"
#include "engine/filter/level_token.hpp"
#include "engine/filter/output_size.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

constexpr int STANDARD_DIVISOR = 17;

// Every step after pixelation is a function of one pixel's own values, so the
// colour work runs on the cell grid (columns x rows), the same way for every
// cell, and the nearest-neighbour upscale comes last: each dot comes out as
// one flat colour, the one working at full size would give it.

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

// OpenCV's 8-bit BGR-to-HSV divisions as fixed-point tables (12 fraction
// bits), so the hue and saturation a colour gets are OpenCV's own.
struct HsvTables {
    static constexpr int SHIFT = 12;
    std::array<int, 256> sat_div{};
    std::array<int, 256> hue_div{};
    HsvTables() {
        for (int i = 1; i < 256; ++i) {
            sat_div[i] = cv::saturate_cast<int>((255 << SHIFT) / (1.0 * i));
            hue_div[i] = cv::saturate_cast<int>((180 << SHIFT) / (6.0 * i));
        }
    }
};

const HsvTables& hsv_tables() {
    static const HsvTables tables;
    return tables;
}

// Saturation and hue of one colour changed in HSV space (hue 0-179), or the
// colour turned grey. This is plain per-pixel arithmetic on purpose: OpenCV's
// 8-bit HSV-to-BGR rounds in its scalar code but truncates (and may fuse
// multiply-adds) in its vector loop, so a colour would come back different at
// the end of a row than in its middle, and on one processor than on another.
// Forward it is OpenCV's integer conversion, back the textbook sector formula
// in float with one rounding to the nearest level.
class SaturationHue {
  public:
    SaturationHue(int saturation, int hue_shift)
        : grey_(saturation <= -100), tables_(hsv_tables()) {
        const float shift = static_cast<float>(hue_shift / 2.0);
        const float factor = static_cast<float>((100.0 + saturation) / 100.0);
        for (int h = 0; h < 180; ++h)
            hue_[h] = static_cast<uchar>(hue_shift != 0 ? wrap_hue(static_cast<float>(h), shift)
                                                        : static_cast<float>(h));
        for (int s = 0; s < 256; ++s) {
            float x = static_cast<float>(s);
            if (saturation != 0) x = x * factor;
            sat_[s] = static_cast<uchar>(std::clamp(x, 0.0f, 255.0f));
        }
    }

    void apply(uchar* bgr) const {
        const int b = bgr[0], g = bgr[1], r = bgr[2];
        if (grey_) {
            // OpenCV's 8-bit BGR-to-grey weights, in 15 fraction bits.
            const auto y = static_cast<uchar>((b * 3735 + g * 19235 + r * 9798 + (1 << 14)) >> 15);
            bgr[0] = bgr[1] = bgr[2] = y;
            return;
        }
        const int v = std::max({b, g, r});
        const int diff = v - std::min({b, g, r});
        constexpr int HALF = 1 << (HsvTables::SHIFT - 1);
        const int s = (diff * tables_.sat_div[v] + HALF) >> HsvTables::SHIFT;
        int h = v == r ? g - b : v == g ? b - r + 2 * diff : r - g + 4 * diff;
        h = (h * tables_.hue_div[diff] + HALF) >> HsvTables::SHIFT;
        if (h < 0) h += 180;
        to_bgr(hue_[std::min(h, 179)], sat_[s], v, bgr);
    }

  private:
    static void to_bgr(int hue, int sat, int val, uchar* bgr) {
        const float s = static_cast<float>(sat) * (1.0f / 255.0f);
        const float v = static_cast<float>(val) * (1.0f / 255.0f);
        float tab[4] = {v, v, v, v};
        int sector = 0;
        if (sat != 0) {
            float h = static_cast<float>(hue) * (6.0f / 180.0f);
            sector = static_cast<int>(h);  // hue < 180: sector 0-5
            h -= static_cast<float>(sector);
            tab[1] = v * (1.0f - s);
            tab[2] = v * (1.0f - s * h);
            tab[3] = v * (1.0f - s * (1.0f - h));
        }
        // Which of v, v(1-s), v(1-sh), v(1-s(1-h)) each of b, g, r takes.
        static constexpr int PICK[6][3] = {{1, 3, 0}, {1, 0, 2}, {3, 0, 1},
                                           {0, 2, 1}, {0, 1, 3}, {2, 1, 0}};
        for (int c = 0; c < 3; ++c)
            bgr[c] = cv::saturate_cast<uchar>(tab[PICK[sector][c]] * 255.0f);
    }

    bool grey_;
    const HsvTables& tables_;
    std::array<uchar, 180> hue_{};
    std::array<uchar, 256> sat_{};
};

// Grid index per output index: each cell covers `cell` output pixels, and
// anything past the last cell repeats it.
std::vector<int> cell_offsets(int cells, int out, int cell) {
    std::vector<int> ofs(static_cast<size_t>(out));
    for (int i = 0; i < out; ++i) ofs[i] = std::min(i / cell, cells - 1);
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

cv::Mat upscale_nearest(const cv::Mat& small, int cell, int w, int h, const cv::Mat& lut = {},
                        const PaletteLookup* palette = nullptr) {
    cv::Mat out(h, w, small.type());
    const auto xo = cell_offsets(small.cols, w, cell);
    const auto yo = cell_offsets(small.rows, h, cell);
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

// The grid of `image` for the settings' dot size and colour choice; empty
// when the picture is not pixelated (dot size 1, or smaller than one dot).
cv::Mat dot_grid(const cv::Mat& image, const FilterSettings& s) {
    check_input(image);
    if (!cut_into_cells(image.size(), s.dot_size)) return {};
    return cell_colors(image, s.dot_size, s.dot_color);
}

// The grid (which the caller gives up) adjusted, still one pixel per dot:
// every step is a function of the dot's own colour, done the same way for
// every dot, so each dot of the enlarged picture is one flat colour.
cv::Mat adjusted_cells(cv::Mat grid, const FilterSettings& s) {
    if (s.saturation == 0 && s.hue_shift == 0) {
        if (s.brightness == 0 && s.contrast == 0) return grid;
        const cv::Mat adjust = adjust_lut(s.brightness, s.contrast);
        if (grid.channels() == 3) {
            cv::LUT(grid, adjust, grid);
        } else {
            cv::Mat identity = adjust_lut(0, 0), per_channel;
            cv::merge(std::vector<cv::Mat>{adjust, adjust, adjust, identity}, per_channel);
            cv::LUT(grid, per_channel, grid);
        }
        return grid;
    }
    const cv::Mat adjust = adjust_lut(s.brightness, s.contrast);
    const uchar* level = adjust.ptr<uchar>();
    const SaturationHue colour(s.saturation, s.hue_shift);
    const int cn = grid.channels();
    for (int y = 0; y < grid.rows; ++y) {
        uchar* p = grid.ptr<uchar>(y);
        for (int x = 0; x < grid.cols; ++x, p += cn) {
            for (int c = 0; c < 3; ++c) p[c] = level[p[c]];
            colour.apply(p);
        }
    }
    return grid;
}

}  // namespace

namespace {

// Channel levels without dithering: the adjustments and the levels stay one
// table on the way to full size where they are functions of one channel.
cv::Mat leveled_picture(const cv::Mat& image, const FilterSettings& s) {
    cv::Mat grid = dot_grid(image, s);
    if (grid.empty()) return image.clone();
    cv::Mat reduce_lut;
    if (const auto d = color_level_divisor(s.color_level)) reduce_lut = level_table(*d);
    if (s.saturation == 0 && s.hue_shift == 0) {
        // The reduction is the last colour step, so the levels asked for are
        // the levels that come out.
        const cv::Mat adjust = adjust_lut(s.brightness, s.contrast);
        cv::Mat lut = adjust;
        if (!reduce_lut.empty()) cv::LUT(adjust, reduce_lut, lut);
        return upscale_nearest(grid, s.dot_size, image.cols, image.rows, lut);
    }
    return upscale_nearest(adjusted_cells(std::move(grid), s), s.dot_size, image.cols, image.rows,
                           reduce_lut);
}

}  // namespace

cv::Mat pixelate_image(const cv::Mat& image, int dot_size, std::string_view color_level,
                       int brightness, int contrast, int saturation, int hue_shift) {
    FilterSettings s;
    s.dot_size = dot_size;
    s.color_level = std::string(color_level);
    s.brightness = brightness;
    s.contrast = contrast;
    s.saturation = saturation;
    s.hue_shift = hue_shift;
    return pixelate_image(image, s);
}

cv::Mat adjusted_dot_grid(const cv::Mat& image, const FilterSettings& s) {
    cv::Mat grid = dot_grid(image, s);
    if (grid.empty()) return image.clone();
    return adjusted_cells(std::move(grid), s);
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
        return {leveled_picture(image, s), nullptr};
    cv::Mat grid = dot_grid(image, s);
    if (grid.empty()) return {image.clone(), nullptr};
    cv::Mat cells = adjusted_cells(std::move(grid), s);
    std::shared_ptr<const Palette> palette =
        adaptive ? adaptive_palette({cells}, s.adaptive_colors) : s.palette;
    if (palette && s.dither == Dither::none) {
        // Each dot on its own: the palette is taken on the way to full size.
        const auto lookup = palette_lookup(*palette);
        return {upscale_nearest(cells, s.dot_size, image.cols, image.rows, {}, lookup.get()),
                palette};
    }
    if (palette) {
        reduce_to_palette(cells, *palette_lookup(*palette), s.dither);
    } else if (!adaptive) {
        reduce_to_levels(cells, *divisor, s.dither);
    }
    return {upscale_nearest(cells, s.dot_size, image.cols, image.rows), palette};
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
    return upscale_nearest(padded, n, out.width, out.height, lut, palette);
}

// The filtered grid, one pixel per dot, enlarged to whole dots of
// `grid_scale` pixels. The colour work takes the same steps as on the way
// to full size (see filter), so the grid enlarged by the dot size is the
// full-size result.
cv::Mat grid_picture(const cv::Mat& image, const FilterSettings& s, cv::Size out) {
    const int n = std::clamp(s.grid_scale, 1, MAX_GRID_SCALE);
    cv::Mat cells = dot_grid(image, s);
    // A picture that is not pixelated stays as it is, as at full size.
    if (cells.empty()) return grid_enlarged(image, n, out);
    cells = adjusted_cells(std::move(cells), s);
    const std::optional<int> divisor = color_level_divisor(s.color_level);
    const bool adaptive = !s.palette && s.adaptive_colors > 0;
    if (!s.palette && !adaptive && (s.dither == Dither::none || !divisor))
        return grid_enlarged(cells, n, out, divisor ? level_table(*divisor) : cv::Mat());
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
    if (s.grid_scale > 0) return grid_output(cell_grid_size(source, s.dot_size), s);
    if (s.output_size) return sized_output(s);
    if (s.even_sides) return {std::max(2, source.width & ~1), std::max(2, source.height & ~1)};
    return source;
}

namespace {

// Whole dots covering the output size: the picture is fitted to these and
// pixelated there, then cut to the size (see FrameJob).
cv::Size covered_size(const FilterSettings& s) {
    const cv::Size target = sized_output(s);
    const int dot = std::max(1, s.dot_size);
    return {covering_dots(target.width, dot) * dot, covering_dots(target.height, dot) * dot};
}

// The full-size result (no output size) with even sides where asked: tiny
// pictures grow by repeating their last pixels; others lose their odd last
// column or row.
cv::Mat with_even_sides(cv::Mat out, const FilterSettings& s) {
    const cv::Size size = output_frame_size({out.cols, out.rows}, s);
    if (size == cv::Size(out.cols, out.rows)) return out;
    cv::Mat even;
    cv::copyMakeBorder(
        out(cv::Rect(0, 0, std::min(out.cols, size.width), std::min(out.rows, size.height))), even,
        0, std::max(0, size.height - out.rows), 0, std::max(0, size.width - out.cols),
        cv::BORDER_REPLICATE);
    return even;
}

// The middle of the covering picture at the output size.
cv::Mat cut_to_size(const cv::Mat& whole, const FilterSettings& s) {
    const cv::Size target = sized_output(s);
    return whole(cv::Rect((whole.cols - target.width) / 2, (whole.rows - target.height) / 2,
                          target.width, target.height))
        .clone();
}

}  // namespace

cv::Mat process_frame(const FrameJob& job) {
    const FilterSettings& s = job.settings;
    check_input(job.frame);
    if (s.grid_scale > 0)
        return grid_picture(job.frame, s, output_frame_size({job.frame.cols, job.frame.rows}, s));
    if (!s.output_size) return with_even_sides(filter(job.frame, s).picture, s);
    const cv::Size covered = covered_size(s);
    FilterSettings unsized = s;
    unsized.output_size.reset();
    unsized.even_sides = false;
    return cut_to_size(
        filter(resize_to_output(job.frame, OutputSize{covered.width, covered.height}), unsized)
            .picture,
        s);
}

GriddedFrame grid_frame(const FrameJob& job) {
    const FilterSettings& s = job.settings;
    check_input(job.frame);
    GriddedFrame g;
    g.source = job.frame.size();
    g.picture = job.frame;
    if (s.grid_scale <= 0 && s.output_size) {
        const cv::Size covered = covered_size(s);
        g.picture = resize_to_output(job.frame, OutputSize{covered.width, covered.height});
    }
    cv::Mat grid = dot_grid(g.picture, s);
    if (!grid.empty()) g.cells = adjusted_cells(std::move(grid), s);
    return g;
}

void reduce_dot_grid(cv::Mat& cells, const FilterSettings& s, const cv::Mat& held) {
    const std::optional<int> divisor = color_level_divisor(s.color_level);
    const bool adaptive = !s.palette && s.adaptive_colors > 0;
    if (!s.palette && !adaptive && (s.dither == Dither::none || !divisor)) {
        // As the one-table way to full size takes it: transparent dots'
        // colours are levelled too.
        if (!divisor) return;
        const cv::Mat lut = level_table(*divisor);
        const uchar* level = lut.ptr<uchar>();
        const int cn = cells.channels();
        for (int y = 0; y < cells.rows; ++y) {
            uchar* p = cells.ptr<uchar>(y);
            const uchar* h = held.empty() ? nullptr : held.ptr<uchar>(y);
            for (int x = 0; x < cells.cols; ++x, p += cn)
                if (!h || !h[x])
                    for (int c = 0; c < 3; ++c) p[c] = level[p[c]];
        }
        return;
    }
    const std::shared_ptr<const Palette> palette =
        adaptive ? adaptive_palette({cells}, s.adaptive_colors) : s.palette;
    if (palette) {
        reduce_to_palette(cells, *palette_lookup(*palette), s.dither, held);
    } else if (!adaptive) {
        reduce_to_levels(cells, *divisor, s.dither, held);
    }
}

cv::Mat finish_frame(const GriddedFrame& frame, const FilterSettings& s) {
    if (s.grid_scale > 0)
        return grid_enlarged(frame.cells.empty() ? frame.picture : frame.cells,
                             std::clamp(s.grid_scale, 1, MAX_GRID_SCALE),
                             output_frame_size(frame.source, s));
    const cv::Mat whole =
        frame.cells.empty()
            ? frame.picture.clone()
            : upscale_nearest(frame.cells, s.dot_size, frame.picture.cols, frame.picture.rows);
    return s.output_size ? cut_to_size(whole, s) : with_even_sides(whole, s);
}

DotPicture dot_picture(const FrameJob& job) {
    const FilterSettings& s = job.settings;
    const auto whole = [&job] {
        cv::Mat picture = process_frame(job);
        const cv::Size size = picture.size();
        return DotPicture{std::move(picture), 1, {}, size};
    };
    if (s.even_sides) return whole();
    GriddedFrame g = grid_frame(job);
    if (g.cells.empty()) return whole();
    reduce_dot_grid(g.cells, s);
    return dot_picture(std::move(g), s);
}

DotPicture dot_picture(GriddedFrame frame, const FilterSettings& s) {
    CV_Assert(!frame.cells.empty());
    DotPicture d;
    d.cells = std::move(frame.cells);
    if (s.grid_scale > 0) {
        d.dot = std::clamp(s.grid_scale, 1, MAX_GRID_SCALE);
        // Even sides add a repeated last column or row of dots.
        d.size = grid_output(d.cells.size(), s);
        return d;
    }
    d.dot = s.dot_size;
    d.size = frame.picture.size();
    if (s.output_size) {
        // As cut_to_size cuts the covering picture.
        const cv::Size target = sized_output(s);
        d.offset = {(d.size.width - target.width) / 2, (d.size.height - target.height) / 2};
        d.size = target;
    } else if (s.even_sides) {
        // As with_even_sides: an odd last pixel column or row dropped, a
        // tiny picture grown by repeating its last dots.
        d.size = output_frame_size(frame.source, s);
    }
    return d;
}

cv::Mat enlarge_dots(const DotPicture& d) {
    if (d.dot <= 1 && d.offset == cv::Point() && d.size == d.cells.size()) return d.cells;
    if (d.offset == cv::Point())
        return upscale_nearest(d.cells, d.dot, d.size.width, d.size.height);
    const cv::Mat whole =
        upscale_nearest(d.cells, d.dot, d.offset.x + d.size.width, d.offset.y + d.size.height);
    return whole(cv::Rect(d.offset, d.size)).clone();
}

}  // namespace tilvane
