// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/adaptive_palette.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include <libimagequant.h>

namespace tilvane {

namespace {

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_histogram* p) const { liq_histogram_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <typename T>
using Liq = std::unique_ptr<T, LiqDeleter>;

// A quantiser for at most `colors` colours at libimagequant's `speed`
// (1 slowest and best to 10 fastest), with an empty histogram to fill.
struct Quantiser {
    Liq<liq_attr> attr;
    Liq<liq_histogram> histogram;

    Quantiser(int colors, int speed) : attr(liq_attr_create()) {
        if (!attr) throw std::runtime_error("the palette quantiser is unavailable");
        liq_set_max_colors(attr.get(), colors);
        liq_set_speed(attr.get(), speed);
        histogram.reset(liq_histogram_create(attr.get()));
        if (!histogram) throw std::runtime_error("the palette quantiser is unavailable");
    }

    // The colours chosen for what the histogram holds.
    Liq<liq_result> quantise() {
        liq_result* raw = nullptr;
        if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK)
            throw std::runtime_error("no palette could be chosen");
        return Liq<liq_result>(raw);
    }
};

// The opaque dots as RGBA rows of the grid's width. A grid without
// transparent dots keeps its layout, which the quantiser reads for noise
// and edges; otherwise the opaque dots are packed and the last row is
// filled up with the first dots again.
std::vector<unsigned char> opaque_rgba(const cv::Mat& grid, int& width, int& height) {
    const int cn = grid.channels();
    std::vector<unsigned char> rgba;
    rgba.reserve(grid.total() * 4);
    for (int y = 0; y < grid.rows; ++y) {
        const uchar* p = grid.ptr<uchar>(y);
        for (int x = 0; x < grid.cols; ++x, p += cn) {
            if (cn == 4 && p[3] < 128) continue;
            rgba.insert(rgba.end(), {p[2], p[1], p[0], 255});
        }
    }
    const size_t count = rgba.size() / 4;
    width = grid.cols;
    height = static_cast<int>((count + grid.cols - 1) / grid.cols);
    for (size_t i = count; count > 0 && i < static_cast<size_t>(width) * height; ++i)
        for (int c = 0; c < 4; ++c) rgba.push_back(rgba[(i - count) % count * 4 + c]);
    return rgba;
}

// Which of the 2^24 colours the grids' opaque dots hold, and the first
// few of them in order.
class ColourSet {
  public:
    explicit ColourSet(size_t keep) : bits_(size_t{1} << 18, 0), keep_(keep) {}

    void add(const cv::Mat& grid) {
        const int cn = grid.channels();
        for (int y = 0; y < grid.rows; ++y) {
            const uchar* p = grid.ptr<uchar>(y);
            for (int x = 0; x < grid.cols; ++x, p += cn) {
                if (cn == 4 && p[3] < 128) continue;
                const std::uint32_t key =
                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
                std::uint64_t& word = bits_[key >> 6];
                const std::uint64_t bit = std::uint64_t{1} << (key & 63);
                if (word & bit) continue;
                word |= bit;
                if (++count_ <= keep_) first_.emplace_back(p[0], p[1], p[2]);
            }
        }
    }

    bool has(int r, int g, int b) const {
        const std::uint32_t key = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
        return (bits_[key >> 6] >> (key & 63)) & 1;
    }
    size_t count() const { return count_; }
    const std::vector<cv::Vec3b>& first() const { return first_; }

    // The colour held that is nearest to `c` within `reach` per channel, if
    // any: the quantiser's colours are a step off the picture's own after
    // its gamma round trip, and flat areas should keep their exact colour.
    cv::Vec3b snap(cv::Vec3b c, int reach) const {
        int best = -1;
        cv::Vec3b found = c;
        for (int dr = -reach; dr <= reach; ++dr)
            for (int dg = -reach; dg <= reach; ++dg)
                for (int db = -reach; db <= reach; ++db) {
                    const int r = c[2] + dr, g = c[1] + dg, b = c[0] + db;
                    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) continue;
                    const int d = dr * dr + dg * dg + db * db;
                    if ((best < 0 || d < best) && has(r, g, b)) {
                        best = d;
                        found = {static_cast<uchar>(b), static_cast<uchar>(g),
                                 static_cast<uchar>(r)};
                    }
                }
        return found;
    }

  private:
    std::vector<std::uint64_t> bits_;
    size_t keep_;
    size_t count_ = 0;
    std::vector<cv::Vec3b> first_;
};

}  // namespace

std::shared_ptr<const Palette> adaptive_palette(const std::vector<cv::Mat>& grids, int colors) {
    colors = std::clamp(colors, MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS);
    for (const cv::Mat& grid : grids)
        CV_Assert(grid.depth() == CV_8U && (grid.channels() == 3 || grid.channels() == 4));
    ColourSet held(static_cast<size_t>(colors));
    for (const cv::Mat& grid : grids) held.add(grid);
    if (held.count() == 0) return nullptr;
    auto palette = std::make_shared<Palette>();
    palette->name = "adaptive";
    // Few enough colours: they are the palette.
    if (held.count() <= static_cast<size_t>(colors)) {
        palette->colors = held.first();
        return palette;
    }

    // Speed 8 of 10: a tenth of a second or two for a 4000x3000 picture's
    // grid of dots, where the default takes seconds for a colour error
    // within a percent of it.
    Quantiser quantiser(colors, 8);
    for (const cv::Mat& grid : grids) {
        int width = 0, height = 0;
        const std::vector<unsigned char> rgba = opaque_rgba(grid, width, height);
        if (rgba.empty()) continue;
        Liq<liq_image> image(
            liq_image_create_rgba(quantiser.attr.get(), rgba.data(), width, height, 0));
        if (!image || liq_histogram_add_image(quantiser.histogram.get(), quantiser.attr.get(),
                                              image.get()) != LIQ_OK)
            throw std::runtime_error("the palette quantiser rejected a picture");
    }
    const Liq<liq_result> result = quantiser.quantise();
    const liq_palette* chosen = liq_get_palette(result.get());
    std::unordered_set<unsigned> seen;
    for (unsigned i = 0; i < chosen->count; ++i) {
        const liq_color c = chosen->entries[i];
        if (c.a < 128) continue;
        const cv::Vec3b snapped = held.snap({c.b, c.g, c.r}, 2);
        if (seen.insert(unsigned(snapped[2]) << 16 | unsigned(snapped[1]) << 8 | snapped[0]).second)
            palette->colors.push_back(snapped);
    }
    if (palette->colors.empty()) return nullptr;
    return palette;
}

std::vector<cv::Vec3b> quantised_colours(std::vector<ColourCount> counts, int colors) {
    if (counts.empty()) return {};
    colors = std::clamp(colors, MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS);
    // The same colours give the same choice whatever order they were
    // counted in (a count may be made in parallel).
    std::sort(counts.begin(), counts.end(), [](const ColourCount& a, const ColourCount& b) {
        return std::tie(a.color[2], a.color[1], a.color[0]) <
               std::tie(b.color[2], b.color[1], b.color[0]);
    });
    std::vector<liq_histogram_entry> entries;
    entries.reserve(counts.size());
    for (const ColourCount& c : counts)
        entries.push_back({{c.color[2], c.color[1], c.color[0], 255}, c.count});
    // Speed 7 of 10: a list of distinct colours is quantised quicker than
    // a picture holding them, so a closer choice costs little.
    Quantiser quantiser(colors, 7);
    if (liq_histogram_add_colors(quantiser.histogram.get(), quantiser.attr.get(), entries.data(),
                                 static_cast<int>(entries.size()), 0) != LIQ_OK)
        throw std::runtime_error("the palette quantiser rejected the colours");
    const Liq<liq_result> result = quantiser.quantise();
    const liq_palette* chosen = liq_get_palette(result.get());
    std::vector<cv::Vec3b> out;
    out.reserve(chosen->count);
    for (unsigned i = 0; i < chosen->count; ++i)
        out.emplace_back(chosen->entries[i].b, chosen->entries[i].g, chosen->entries[i].r);
    return out;
}

}  // namespace tilvane
