// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/color_lookup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "engine/filter/color_distance.hpp"

namespace tilvane {

namespace {

// sRGB channel value to linear light.
template <typename T>
const std::array<T, 256>& linear_table() {
    static const std::array<T, 256> table = [] {
        std::array<T, 256> t{};
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            t[v] = static_cast<T>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return table;
}

// Cube root of a value in [0, 1]: a first guess from the exponent bits,
// then two Halley steps, each of which triples the correct digits (the
// guess is within 6 %, so float precision is reached). Several times faster
// than the library's, which the table build calls millions of times.
float cube_root(float x) {
    if (!(x > 0.0f)) return 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = bits / 3 + 709921077u;
    float y;
    std::memcpy(&y, &bits, sizeof y);
    for (int i = 0; i < 2; ++i) {
        const float y3 = y * y * y;
        y = y * (y3 + 2.0f * x) / (2.0f * y3 + x);
    }
    return y;
}

double cube_root(double x) {
    if (!(x > 0.0)) return 0.0;
    double y = cube_root(static_cast<float>(x));
    const double y3 = y * y * y;
    return y * (y3 + 2.0 * x) / (2.0 * y3 + x);
}

// Björn Ottosson's OKLab: linear sRGB to cone responses, their cube roots,
// then to lightness and the two opponent axes.
template <typename T>
std::array<T, 3> cone_roots(T r, T g, T b) {
    const T l = T(0.4122214708) * r + T(0.5363325363) * g + T(0.0514459929) * b;
    const T m = T(0.2119034982) * r + T(0.6806995451) * g + T(0.1073969566) * b;
    const T s = T(0.0883024619) * r + T(0.2817188376) * g + T(0.6299787005) * b;
    return {cube_root(l), cube_root(m), cube_root(s)};
}

template <typename T>
std::array<T, 3> lab_of_roots(const std::array<T, 3>& c) {
    return {T(0.2104542553) * c[0] + T(0.7936177850) * c[1] - T(0.0040720468) * c[2],
            T(1.9779984951) * c[0] - T(2.4285922050) * c[1] + T(0.4505937099) * c[2],
            T(0.0259040371) * c[0] + T(0.7827717662) * c[1] - T(0.8086757660) * c[2]};
}

std::array<float, 3> lab_float(int b, int g, int r) {
    const auto& lin = linear_table<float>();
    return lab_of_roots(cone_roots(lin[r], lin[g], lin[b]));
}

template <typename T>
T squared(T v) {
    return v * v;
}

}  // namespace

Oklab to_oklab(cv::Vec3b bgr) {
    const auto lab = lab_float(bgr[0], bgr[1], bgr[2]);
    return {lab[0], lab[1], lab[2]};
}

// Splits the colour cube into boxes, keeping for each box only the palette
// colours that can be nearest to some colour inside it, until one is left.
// The cone responses rise with each of R, G and B, so a box of colours maps
// into the box between the cube roots at its two extreme corners, and from
// there linearly into a parallelepiped in OKLab: its eight corners bound the
// farthest distance exactly, and their bounding box bounds the nearest.
// Boxes still undecided at two colours a side are resolved colour by colour.
class PaletteLookup::Builder {
  public:
    explicit Builder(const PaletteLookup& lookup) : lookup_(lookup) {}

    // Down to boxes of 8 colours a side; undecided ones become open blocks.
    void split_cube(PaletteLookup& out) {
        std::array<std::uint8_t, 256> all{};
        std::iota(all.begin(), all.end(), 0);
        split(out, 0, 0, 0, 256, all.data(), static_cast<int>(out.colors_.size()));
    }

    // The nearest colour of every colour of an open box, in the order of
    // the codes (512 bytes).
    void resolve_box(const OpenBox& open, std::uint8_t* nearest) const {
        fill_box(open.r, open.g, open.b, 8, lookup_.candidates_.data() + open.first,
                 static_cast<int>(open.count), nearest);
    }

    // The nearest of `n` candidates to one colour.
    int nearest_of(const std::uint8_t* candidates, int n, int b, int g, int r) const {
        const auto lab = lab_float(b, g, r);
        int best = candidates[0];
        float best_d = distance(lab, lookup_.labs_[best]);
        for (int j = 1; j < n; ++j) {
            const float d = distance(lab, lookup_.labs_[candidates[j]]);
            if (d < best_d) {
                best_d = d;
                best = candidates[j];
            }
        }
        return best;
    }

    static int box_index(int r, int g, int b) { return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); }

  private:
    void split(PaletteLookup& out, int r0, int g0, int b0, int size, const std::uint8_t* candidates,
               int n) const {
        std::array<std::uint8_t, 256> kept;
        const int k = prune(r0, g0, b0, size, candidates, n, kept.data());
        if (k == 1) {
            for (int r = r0; r < r0 + size; r += 8)
                for (int g = g0; g < g0 + size; g += 8)
                    for (int b = b0; b < b0 + size; b += 8)
                        out.boxes_[box_index(r, g, b)].store(UNIFORM | kept[0],
                                                             std::memory_order_relaxed);
            return;
        }
        if (size == 8) {
            out.boxes_[box_index(r0, g0, b0)].store(
                UNFILLED | static_cast<std::uint32_t>(out.open_.size()), std::memory_order_relaxed);
            out.open_.push_back({static_cast<std::uint8_t>(r0), static_cast<std::uint8_t>(g0),
                                 static_cast<std::uint8_t>(b0),
                                 static_cast<std::uint32_t>(out.candidates_.size()),
                                 static_cast<std::uint32_t>(k)});
            out.candidates_.insert(out.candidates_.end(), kept.begin(), kept.begin() + k);
            return;
        }
        const int half = size / 2;
        for (int i = 0; i < 8; ++i)
            split(out, r0 + (i & 4 ? half : 0), g0 + (i & 2 ? half : 0), b0 + (i & 1 ? half : 0),
                  half, kept.data(), k);
    }

    // Boxes of 4 colours a side are pruned once more (the open box itself
    // already was); below that, each colour is decided on its own.
    void fill_box(int r0, int g0, int b0, int size, const std::uint8_t* candidates, int n,
                  std::uint8_t* block) const {
        if (size > 2 && n > 1) {
            const int half = size / 2;
            for (int i = 0; i < 8; ++i) {
                const int r = r0 + (i & 4 ? half : 0), g = g0 + (i & 2 ? half : 0),
                          b = b0 + (i & 1 ? half : 0);
                std::array<std::uint8_t, 256> kept;
                const bool again = half == 4;
                const int k = again ? prune(r, g, b, half, candidates, n, kept.data()) : n;
                fill_box(r, g, b, half, again ? kept.data() : candidates, k, block);
            }
            return;
        }
        for (int r = r0; r < r0 + size; ++r)
            for (int g = g0; g < g0 + size; ++g)
                for (int b = b0; b < b0 + size; ++b)
                    block[(r & 7) << 6 | (g & 7) << 3 | (b & 7)] = static_cast<std::uint8_t>(
                        n == 1 ? candidates[0] : nearest_of(candidates, n, b, g, r));
    }

    int prune(int r0, int g0, int b0, int size, const std::uint8_t* candidates, int n,
              std::uint8_t* kept) const {
        if (n == 1) {
            kept[0] = candidates[0];
            return 1;
        }
        const auto& lin = linear_table<double>();
        const int e = size - 1;
        const auto lo = cone_roots(lin[r0], lin[g0], lin[b0]);
        const auto hi = cone_roots(lin[r0 + e], lin[g0 + e], lin[b0 + e]);
        std::array<std::array<double, 3>, 8> corner;
        std::array<double, 3> min{1e9, 1e9, 1e9}, max{-1e9, -1e9, -1e9};
        for (int i = 0; i < 8; ++i) {
            corner[i] = lab_of_roots<double>(
                {i & 4 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 1 ? hi[2] : lo[2]});
            for (int a = 0; a < 3; ++a) {
                min[a] = std::min(min[a], corner[i][a]);
                max[a] = std::max(max[a], corner[i][a]);
            }
        }
        std::array<double, 256> nearest_bound;
        double threshold = 1e9;
        for (int j = 0; j < n; ++j) {
            const auto& p = lookup_.bound_labs_[candidates[j]];
            double farthest = 0, closest = 0;
            for (const auto& c : corner)
                farthest = std::max(
                    farthest, squared(c[0] - p[0]) + squared(c[1] - p[1]) + squared(c[2] - p[2]));
            for (int a = 0; a < 3; ++a)
                closest += squared(std::max({min[a] - p[a], p[a] - max[a], 0.0}));
            threshold = std::min(threshold, farthest);
            nearest_bound[j] = closest;
        }
        // A margin well above float rounding: colours that nearly tie are
        // kept and decided one by one.
        threshold += 1e-6 + threshold * 1e-4;
        int k = 0;
        for (int j = 0; j < n; ++j)
            if (nearest_bound[j] <= threshold) kept[k++] = candidates[j];
        return k;
    }

    static float distance(const std::array<float, 3>& x, const std::array<float, 3>& y) {
        return squared(x[0] - y[0]) + squared(x[1] - y[1]) + squared(x[2] - y[2]);
    }

    const PaletteLookup& lookup_;
};

ColorMetric palette_metric(const std::vector<cv::Vec3b>& colors) {
    // Below this mean OKLab chroma the colours are greys; above this share of
    // the chroma pointing one way, they are shades of one hue.
    constexpr double GREY_CHROMA = 0.02, ONE_HUE = 0.8;
    double chroma = 0, a = 0, b = 0;
    for (const auto& c : colors) {
        const auto lab = lab_float(c[0], c[1], c[2]);
        chroma += std::hypot(lab[1], lab[2]);
        a += lab[1];
        b += lab[2];
    }
    if (colors.empty() || chroma < GREY_CHROMA * static_cast<double>(colors.size()) ||
        std::hypot(a, b) > ONE_HUE * chroma)
        return ColorMetric::oklab;
    return ColorMetric::ciede2000;
}

PaletteLookup::PaletteLookup(std::vector<cv::Vec3b> colors, ColorMetric metric)
    : colors_(std::move(colors)), metric_(metric) {
    if (colors_.empty() || colors_.size() > MAX_PALETTE_COLORS)
        throw std::invalid_argument("a palette holds 1 to 256 colours");
    const auto& lin = linear_table<double>();
    for (const auto& c : colors_) {
        labs_.push_back(lab_float(c[0], c[1], c[2]));
        bound_labs_.push_back(lab_of_roots(cone_roots(lin[c[2]], lin[c[1]], lin[c[0]])));
    }
    if (metric_ == ColorMetric::ciede2000) {
        for (const auto& c : colors_) cielabs_.push_back(to_cielab(c));
        bins_ = std::make_unique<std::atomic<std::uint16_t>[]>(BINS);
    } else {
        boxes_ = std::make_unique<std::atomic<std::uint32_t>[]>(32 * 32 * 32);
        Builder(*this).split_cube(*this);
        pool_ = std::make_unique_for_overwrite<std::uint8_t[]>(open_.size() *
                                                               (CODE_TABLE_SIZE[3] + 512));
        claimed_ = std::make_unique<std::atomic<bool>[]>(open_.size());
        for (size_t i = 0; i < open_.size(); ++i)
            claimed_[i].store(false, std::memory_order_relaxed);
    }

    // The median distance from each colour to its nearest neighbour, spread
    // over the three channels.
    std::vector<double> gaps;
    for (size_t i = 0; i < colors_.size(); ++i) {
        double gap = 1e9;
        for (size_t j = 0; j < colors_.size(); ++j)
            if (j != i)
                gap = std::min(gap, cv::norm(cv::Vec3d(colors_[i]) - cv::Vec3d(colors_[j])));
        gaps.push_back(gap);
    }
    if (colors_.size() > 1) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        spread_ = std::clamp(static_cast<int>(std::lround(gaps[gaps.size() / 2] / std::sqrt(3.0))),
                             1, 255);
    }
}

PaletteLookup::~PaletteLookup() = default;

int PaletteLookup::nearest_in_unfilled_box(std::uint32_t open_index, uchar b, uchar g,
                                           uchar r) const {
    const Builder builder(*this);
    const OpenBox& open = open_[open_index];
    if (claimed_[open_index].exchange(true, std::memory_order_relaxed)) {
        // Another thread is filling it (or just did): decide this colour alone.
        return builder.nearest_of(candidates_.data() + open.first, static_cast<int>(open.count), b,
                                  g, r);
    }
    std::array<std::uint8_t, 512> nearest;
    builder.resolve_box(open, nearest.data());
    const int self = (r & 7) << 6 | (g & 7) << 3 | (b & 7);
    // The colours that occur, each with its code.
    std::array<int, 256> code;
    code.fill(-1);
    std::array<std::uint8_t, 256> occurring;
    unsigned count = 0;
    for (std::uint8_t n : nearest)
        if (code[n] < 0) {
            code[n] = static_cast<int>(count);
            occurring[count++] = n;
        }
    std::uint32_t entry;
    if (count == 1) {
        entry = UNIFORM | occurring[0];
    } else {
        unsigned shift = 0;
        while ((1u << (1u << shift)) < count) ++shift;
        const unsigned width = 1u << shift;
        const size_t size = CODE_TABLE_SIZE[shift] + 512 * width / 8;
        const size_t offset = pool_used_.fetch_add(size, std::memory_order_relaxed);
        std::uint8_t* block = pool_.get() + offset;
        std::memset(block, 0, size);
        std::copy_n(occurring.begin(), count, block);
        std::uint8_t* codes = block + CODE_TABLE_SIZE[shift];
        for (unsigned v = 0; v < 512; ++v) {
            const unsigned at = v << shift;
            codes[at >> 3] |= static_cast<std::uint8_t>(code[nearest[v]] << (at & 7));
        }
        entry = static_cast<std::uint32_t>(shift << OFFSET_BITS | offset);
    }
    boxes_[Builder::box_index(open.r, open.g, open.b)].store(entry, std::memory_order_release);
    return nearest[self];
}

int PaletteLookup::nearest_in_undecided_bin(uchar b, uchar g, uchar r) const {
    // The bin's answer is its centre's, whichever thread asks first.
    const auto centre_linear = [](int v) {
        const double c = ((v & ~3) + 1.5) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const auto centre =
        cielab_of_responses(cielab_responses(centre_linear(r), centre_linear(g), centre_linear(b)));
    int best = 0;
    double best_d = ciede2000(centre, cielabs_[0]);
    for (size_t j = 1; j < cielabs_.size(); ++j) {
        const double d = ciede2000(centre, cielabs_[j]);
        if (d < best_d) {
            best_d = d;
            best = static_cast<int>(j);
        }
    }
    bins_[(r >> 2) << 12 | (g >> 2) << 6 | (b >> 2)].store(
        static_cast<std::uint16_t>(DECIDED | best), std::memory_order_relaxed);
    return best;
}

std::shared_ptr<const PaletteLookup> palette_lookup(const Palette& palette) {
    struct Entry {
        std::vector<cv::Vec3b> colors;
        std::once_flag built;
        std::shared_ptr<const PaletteLookup> lookup;
    };
    // Built-in palettes, a clip's palette and a few loaded files fit.
    constexpr size_t KEPT = 8;
    static std::mutex mutex;
    static std::list<std::shared_ptr<Entry>> recent;  // most recent first
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex);
        const auto it = std::find_if(recent.begin(), recent.end(),
                                     [&](const auto& e) { return e->colors == palette.colors; });
        if (it != recent.end()) {
            entry = *it;
            recent.erase(it);
        } else {
            entry = std::make_shared<Entry>();
            entry->colors = palette.colors;
        }
        recent.push_front(entry);
        if (recent.size() > KEPT) recent.pop_back();
    }
    // Built outside the lock; a second caller for the same colours waits here.
    std::call_once(entry->built, [&] {
        entry->lookup =
            std::make_shared<const PaletteLookup>(entry->colors, palette_metric(entry->colors));
    });
    return entry->lookup;
}

}  // namespace tilvane
