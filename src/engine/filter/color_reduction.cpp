// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/color_reduction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "engine/filter/color_distance.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

// The Bayer matrix of side n (a power of two), built by the usual doubling.
std::vector<int> bayer_matrix(int n) {
    std::vector<int> m = {0};
    for (int side = 1; side < n; side *= 2) {
        std::vector<int> next(static_cast<size_t>(4 * side * side));
        const int quadrant[4] = {0, 2, 3, 1};
        for (int y = 0; y < 2 * side; ++y)
            for (int x = 0; x < 2 * side; ++x)
                next[y * 2 * side + x] =
                    4 * m[(y % side) * side + x % side] + quadrant[(y / side) * 2 + x / side];
        m = std::move(next);
    }
    return m;
}

template <int CN>
bool transparent(const uchar* p) {
    if constexpr (CN == 4) return p[3] < TRANSPARENT_BELOW;
    return false;
}

// Rows in parallel, for the steps where each dot stands alone.
template <typename RowFn>
void each_row(cv::Mat& grid, RowFn fn) {
    const void* token = &grid;
    synced_before(token);
    tbb::parallel_for(tbb::blocked_range<int>(0, grid.rows, 16), [&](const auto& r) {
        synced_after(token);
        for (int y = r.begin(); y < r.end(); ++y) fn(y, grid.ptr<uchar>(y));
        synced_before(token);
    });
    synced_after(token);
}

// The levels of divisor d: round(255 / d) equal steps from 0 to 255, each
// value to its nearest level (a tie to the higher).
std::vector<int> levels_of(int d) {
    const int steps = std::max(1, static_cast<int>(std::lround(255.0 / d)));
    std::vector<int> levels;
    for (int k = 0; k <= steps; ++k)
        levels.push_back(static_cast<int>(std::lround(k * 255.0 / steps)));
    return levels;
}

// Rec. 709 weights of linear light: the luminance of B, G and R.
constexpr float LUMINANCE[3] = {0.0722f, 0.7152f, 0.2126f};

// Holds a wanted colour (linear BGR) inside the box of reachable channel
// values while keeping its luminance where the box allows: the luminance
// that clamping takes away is given back, in equal parts of light, to the
// channels that still have room, until none is lost or none has room.
void hold_to_range(float* w, const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
    for (int round = 0; round < 4; ++round) {
        float lost = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float held = std::clamp(w[c], lo[c], hi[c]);
            lost += (w[c] - held) * LUMINANCE[c];
            w[c] = held;
        }
        float room = 0.0f;
        for (int c = 0; c < 3; ++c)
            if (lost > 0.0f ? w[c] < hi[c] : w[c] > lo[c]) room += LUMINANCE[c];
        if (lost == 0.0f || room == 0.0f) return;
        const float add = lost / room;
        for (int c = 0; c < 3; ++c)
            if (lost > 0.0f ? w[c] < hi[c] : w[c] > lo[c]) w[c] += add;
    }
    for (int c = 0; c < 3; ++c) w[c] = std::clamp(w[c], lo[c], hi[c]);
}

// A channel value's place between the two levels around it: the lower, the
// upper and how far up it lies in linear light (0-1), so that choosing the
// upper with that chance keeps the value's light on average.
struct Between {
    uchar low, high;
    float up;
};

// Palette colours: the chosen colour of an 8-bit BGR value, or of a value in
// linear light for error diffusion (with the chosen colour's light).
struct ToPalette {
    const PaletteLookup& lookup;
    std::vector<std::array<float, 3>> light;
    std::array<float, 3> lo{}, hi{};

    explicit ToPalette(const PaletteLookup& l) : lookup(l) {
        const auto& lin = srgb_linear();
        lo.fill(1.0f);
        hi.fill(0.0f);
        for (const auto& c : lookup.colors()) {
            light.push_back({lin[c[0]], lin[c[1]], lin[c[2]]});
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], lin[c[i]]);
                hi[i] = std::max(hi[i], lin[c[i]]);
            }
        }
    }
    void operator()(const uchar* v, uchar* out) const {
        const cv::Vec3b c = lookup.colors()[static_cast<size_t>(lookup.nearest(v[0], v[1], v[2]))];
        out[0] = c[0];
        out[1] = c[1];
        out[2] = c[2];
    }
    void diffused(const float* want, uchar* out, float* got) const {
        const auto i = static_cast<size_t>(lookup.nearest(
            srgb_of_linear(want[0]), srgb_of_linear(want[1]), srgb_of_linear(want[2])));
        const cv::Vec3b c = lookup.colors()[i];
        for (int k = 0; k < 3; ++k) {
            out[k] = c[k];
            got[k] = light[i][k];
        }
    }
    // Ordered dithering mixes two colours by a share that keeps the dot's
    // light on average: the nearest colour, and the one nearest to the dot's
    // light mirrored through it (the colour on the dot's other side); the
    // share is where the dot's light falls between the two, measured with
    // the channels weighted by their luminance.
    void ordered(const uchar* v, float threshold, uchar* out) const {
        const auto& lin = srgb_linear();
        float want[3] = {lin[v[0]], lin[v[1]], lin[v[2]]};
        hold_to_range(want, lo, hi);
        const auto a = static_cast<size_t>(lookup.nearest(v[0], v[1], v[2]));
        const auto nearest_light = [&](const float* x) {
            return static_cast<size_t>(
                lookup.nearest(srgb_of_linear(x[0]), srgb_of_linear(x[1]), srgb_of_linear(x[2])));
        };
        // Farther along the same way while that still finds the nearest
        // colour; then along luminance alone, for a colour the palette
        // cannot follow.
        float lighter = 0.0f;
        for (int c = 0; c < 3; ++c) lighter += (want[c] - light[a][c]) * LUMINANCE[c];
        size_t b = a;
        for (int way = 0; way < 2 && b == a; ++way)
            for (float reach = 1.0f; reach <= 16.0f && b == a; reach *= 2.0f) {
                float mirrored[3];
                for (int c = 0; c < 3; ++c)
                    mirrored[c] = way == 0 ? want[c] + reach * (want[c] - light[a][c])
                                           : want[c] + 2.0f * reach * lighter;
                b = nearest_light(mirrored);
            }
        float along = 0.0f, length = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float d = light[b][c] - light[a][c];
            along += (want[c] - light[a][c]) * d * LUMINANCE[c];
            length += d * d * LUMINANCE[c];
        }
        const cv::Vec3b& c = lookup.colors()[length > 0.0f && along > threshold * length ? b : a];
        out[0] = c[0];
        out[1] = c[1];
        out[2] = c[2];
    }
};

struct ToLevels {
    std::array<uchar, 256> level{};
    std::array<Between, 256> between{};
    std::array<float, 3> lo{0.0f, 0.0f, 0.0f}, hi{1.0f, 1.0f, 1.0f};

    explicit ToLevels(int d) {
        const std::vector<int> levels = levels_of(d);
        const auto& lin = srgb_linear();
        size_t k = 0;
        for (int v = 0; v < 256; ++v) {
            while (k + 1 < levels.size() && levels[k + 1] <= v) ++k;
            const int low = levels[k], high = k + 1 < levels.size() ? levels[k + 1] : low;
            level[v] = static_cast<uchar>(2 * v >= low + high && high != low ? high : low);
            between[v] = {static_cast<uchar>(low), static_cast<uchar>(high),
                          high == low ? 0.0f : (lin[v] - lin[low]) / (lin[high] - lin[low])};
        }
    }
    void operator()(const uchar* v, uchar* out) const {
        out[0] = level[v[0]];
        out[1] = level[v[1]];
        out[2] = level[v[2]];
    }
    void diffused(const float* want, uchar* out, float* got) const {
        const auto& lin = srgb_linear();
        for (int k = 0; k < 3; ++k) {
            out[k] = level[srgb_of_linear(want[k])];
            got[k] = lin[out[k]];
        }
    }
    void ordered(const uchar* v, float threshold, uchar* out) const {
        for (int c = 0; c < 3; ++c) {
            const Between& b = between[v[c]];
            out[c] = b.up > threshold ? b.high : b.low;
        }
    }
};

// Whether the dot at x of a row of the hold mask (none: no dot is held)
// keeps the colour it has.
bool held_at(const uchar* held_row, int x) {
    return held_row && held_row[x];
}

const uchar* held_row(const cv::Mat& held, int y) {
    return held.empty() ? nullptr : held.ptr<uchar>(y);
}

template <int CN, typename Quantise>
void plain(cv::Mat& grid, const Quantise& q, const cv::Mat& held) {
    each_row(grid, [&](int y, uchar* p) {
        const uchar* h = held_row(held, y);
        for (int x = 0; x < grid.cols; ++x, p += CN)
            if (!transparent<CN>(p) && !held_at(h, x)) q(p, p);
    });
}

// Ordered dithering: a threshold per place on the matrix, evenly spread
// over (0, 1).
template <int CN, typename Quantise>
void ordered(cv::Mat& grid, const Quantise& q, Dither d, const cv::Mat& held) {
    const int side = d == Dither::bayer4 ? 4 : 8;
    const std::vector<int> m = bayer_matrix(side);
    std::vector<float> thresholds;
    for (int t : m)
        thresholds.push_back((static_cast<float>(t) + 0.5f) / static_cast<float>(m.size()));
    each_row(grid, [&](int y, uchar* p) {
        const float* row = thresholds.data() + (y % side) * side;
        const uchar* h = held_row(held, y);
        for (int x = 0; x < grid.cols; ++x, p += CN)
            if (!transparent<CN>(p) && !held_at(h, x)) q.ordered(p, row[x % side], p);
    });
}

// Error diffusion kernels: where the error goes, as shares of it
// (Floyd-Steinberg in sixteenths; Atkinson in eighths, letting a quarter
// fade).
struct Share {
    int dx, dy;
    float weight;
};
struct FloydSteinberg {
    static constexpr Share SHARES[] = {
        {1, 0, 7.0f / 16}, {-1, 1, 3.0f / 16}, {0, 1, 5.0f / 16}, {1, 1, 1.0f / 16}};
};
struct Atkinson {
    static constexpr Share SHARES[] = {{1, 0, 0.125f}, {2, 0, 0.125f}, {-1, 1, 0.125f},
                                       {0, 1, 0.125f}, {1, 1, 0.125f}, {0, 2, 0.125f}};
};

// Error diffusion in linear light, so that light is what the dots keep on
// average. A dot's own light is first held to the box of channel values the
// colours reach (a channel no colour can follow would otherwise pile up
// error without end and tint everything after it); it adds the error it was
// given, held to that box widened by half its size on each side; it takes
// the colour nearest to that and passes on what it missed. Both holds keep
// the luminance where they can, so the light is kept even where the colours
// are not. Rows alternate direction (the kernel mirrored), which spreads the
// error without leaning along one diagonal. One pass in order: each dot
// depends on the one before it. A held dot keeps its colour and is left out
// like a transparent one: it passes on no error, and error sent to it fades,
// so a change elsewhere in the picture cannot reroute error through it.
template <int CN, typename Kernel, typename Quantise>
void diffuse(cv::Mat& grid, const Quantise& q, const cv::Mat& held) {
    const auto& lin = srgb_linear();
    // Room for the error beyond the colours' range: half the range.
    std::array<float, 3> lo, hi;
    for (int c = 0; c < 3; ++c) {
        const float margin = (q.hi[c] - q.lo[c]) * 0.5f;
        lo[c] = q.lo[c] - margin;
        hi[c] = q.hi[c] + margin;
    }
    const int cols = grid.cols;
    constexpr int PAD = 2, ROWS = 3;
    const size_t stride = static_cast<size_t>(cols + 2 * PAD) * 3;
    std::vector<float> sums(stride * ROWS, 0.0f);
    const auto row = [&](int y) {
        return sums.data() + static_cast<size_t>(y % ROWS) * stride + PAD * 3;
    };
    for (int y = 0; y < grid.rows; ++y) {
        float* below[ROWS] = {row(y), row(y + 1), row(y + 2)};
        const bool back = (y & 1) != 0;
        const int step = back ? -1 : 1;
        uchar* line = grid.ptr<uchar>(y);
        const uchar* h = held_row(held, y);
        for (int i = 0; i < cols; ++i) {
            const int x = back ? cols - 1 - i : i;
            uchar* p = line + x * CN;
            if (transparent<CN>(p) || held_at(h, x)) continue;
            const float* here = below[0] + x * 3;
            float want[3], got[3];
            for (int c = 0; c < 3; ++c) want[c] = lin[p[c]];
            hold_to_range(want, q.lo, q.hi);
            for (int c = 0; c < 3; ++c) want[c] += here[c];
            hold_to_range(want, lo, hi);
            q.diffused(want, p, got);
            const float e[3] = {want[0] - got[0], want[1] - got[1], want[2] - got[2]};
            for (const Share& s : Kernel::SHARES) {
                float* to = below[s.dy] + (x + step * s.dx) * 3;
                to[0] += e[0] * s.weight;
                to[1] += e[1] * s.weight;
                to[2] += e[2] * s.weight;
            }
        }
        std::fill_n(below[0] - PAD * 3, stride, 0.0f);
    }
}

template <int CN, typename Quantise>
void reduce(cv::Mat& grid, const Quantise& q, Dither dither, const cv::Mat& held) {
    switch (dither) {
        case Dither::none:
            plain<CN>(grid, q, held);
            break;
        case Dither::bayer4:
        case Dither::bayer8:
            ordered<CN>(grid, q, dither, held);
            break;
        case Dither::floyd_steinberg:
            diffuse<CN, FloydSteinberg>(grid, q, held);
            break;
        case Dither::atkinson:
            diffuse<CN, Atkinson>(grid, q, held);
            break;
    }
}

template <typename Quantise>
void reduce_any(cv::Mat& grid, const Quantise& q, Dither dither, const cv::Mat& held) {
    CV_Assert(grid.depth() == CV_8U && (grid.channels() == 3 || grid.channels() == 4));
    CV_Assert(held.empty() || (held.type() == CV_8UC1 && held.size() == grid.size()));
    if (grid.channels() == 4) {
        reduce<4>(grid, q, dither, held);
    } else {
        reduce<3>(grid, q, dither, held);
    }
}

}  // namespace

void reduce_to_palette(cv::Mat& grid, const PaletteLookup& lookup, Dither dither,
                       const cv::Mat& held) {
    reduce_any(grid, ToPalette(lookup), dither, held);
}

cv::Mat level_table(int d) {
    const ToLevels levels(std::clamp(d, 2, 255));
    cv::Mat lut(1, 256, CV_8U);
    std::copy(levels.level.begin(), levels.level.end(), lut.ptr<uchar>());
    return lut;
}

void reduce_to_levels(cv::Mat& grid, int d, Dither dither, const cv::Mat& held) {
    reduce_any(grid, ToLevels(std::clamp(d, 2, 255)), dither, held);
}

}  // namespace tilvane
