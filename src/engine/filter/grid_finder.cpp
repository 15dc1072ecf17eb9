// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/grid_finder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <opencv2/core.hpp>

#include "engine/filter/color_distance.hpp"
#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

// A task's work, seen by ThreadSanitizer as handed over through `token`:
// oneTBB's own hand-overs happen in its uninstrumented library.
struct HandedOver {
    const void* token;
    explicit HandedOver(const void* t) : token(t) { synced_after(token); }
    ~HandedOver() { synced_before(token); }
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;
};

// Edge strength along each axis: x[i] sums, over all rows and channels,
// the step between pixel columns i - 1 and i (so it sits on the boundary
// at coordinate i); y likewise between rows.
struct EdgeProfiles {
    std::vector<double> x, y;
};

EdgeProfiles edge_profiles(const cv::Mat& image) {
    const int w = image.cols, h = image.rows, ch = image.channels();
    // Rows are summed in bands, each into its own sums made here, and the
    // bands added up afterwards on this thread: the pool never makes, copies
    // or frees a sum, so every hand-over is one the annotations name.
    struct Partial {
        std::vector<std::int64_t> x;
        std::vector<std::int64_t> y;
    };
    constexpr int BAND_ROWS = 256;
    const int bands = std::max(1, (h + BAND_ROWS - 1) / BAND_ROWS);
    std::vector<Partial> partials(static_cast<size_t>(bands));
    for (Partial& p : partials) {
        p.x.assign(static_cast<size_t>(w), 0);
        p.y.assign(static_cast<size_t>(h), 0);
    }
    const int sync = 0;
    synced_before(&sync);
    tbb::parallel_for(0, bands, [&](int band) {
        const HandedOver handed(&sync);
        Partial& acc = partials[static_cast<size_t>(band)];
        const int first = band * BAND_ROWS, end = std::min(h, first + BAND_ROWS);
        std::vector<std::int32_t> cols(static_cast<size_t>(w), 0);
        for (int y = first; y < end; ++y) {
            const uchar* row = image.ptr<uchar>(y);
            for (int x = 1; x < w; ++x) {
                const uchar* a = row + (x - 1) * ch;
                std::int32_t s = 0;
                for (int c = 0; c < ch; ++c) s += std::abs(a[c + ch] - a[c]);
                cols[static_cast<size_t>(x)] += s;
            }
            if (y > 0) {
                const uchar* up = image.ptr<uchar>(y - 1);
                std::int32_t s = 0;
                for (int i = 0; i < w * ch; ++i) s += std::abs(row[i] - up[i]);
                acc.y[static_cast<size_t>(y)] += s;
            }
        }
        // A band of 256 rows cannot overflow a column's 32-bit sum.
        for (int x = 0; x < w; ++x) acc.x[static_cast<size_t>(x)] += cols[static_cast<size_t>(x)];
    });
    synced_after(&sync);
    EdgeProfiles p;
    p.x.assign(static_cast<size_t>(w), 0.0);
    p.y.assign(static_cast<size_t>(h), 0.0);
    for (const Partial& part : partials) {
        for (int x = 0; x < w; ++x)
            p.x[static_cast<size_t>(x)] += double(part.x[static_cast<size_t>(x)]);
        for (int y = 0; y < h; ++y)
            p.y[static_cast<size_t>(y)] += double(part.y[static_cast<size_t>(y)]);
    }
    return p;
}

// The profile less its slow changes (a moving average over `window`), so
// that only the edges' rhythm is left; index 0 holds no boundary.
std::vector<double> detrended(const std::vector<double>& g, int window) {
    const int n = static_cast<int>(g.size());
    std::vector<double> prefix(n + 1, 0.0);
    for (int i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + g[i];
    std::vector<double> out(n, 0.0);
    const int half = std::max(1, window / 2);
    for (int i = 1; i < n; ++i) {
        const int lo = std::max(1, i - half), hi = std::min(n, i + half + 1);
        out[i] = g[i] - (prefix[hi] - prefix[lo]) / (hi - lo);
    }
    return out;
}

// Sum of g[i] e^(-2 pi i f i) over the profile, by a turning phasor.
std::complex<double> coherent_sum(const std::vector<double>& g, double f) {
    const std::complex<double> step = std::polar(1.0, -2.0 * CV_PI * f);
    std::complex<double> turn(1.0, 0.0), sum(0.0, 0.0);
    for (size_t i = 0; i < g.size(); ++i) {
        sum += g[i] * turn;
        turn *= step;
        // Renormalised now and then against drift of the phasor's length.
        if ((i & 255) == 255) turn /= std::abs(turn);
    }
    return sum;
}

// The energy of a pitch's harmonics below the sampling limit (at most four).
double harmonic_energy(const std::vector<double>& g, double pitch) {
    double e = 0;
    for (int k = 1; k <= 4 && k / pitch <= 0.5 + 1e-9; ++k)
        e += std::norm(coherent_sum(g, k / pitch));
    return e;
}

// How much of the edges lie on the grid's lines: the fundamental's
// magnitude over the edges' sum, 1 for sharp edges on the lines only,
// near 0 for edges anywhere.
double coherence(const std::vector<double>& profile, double pitch) {
    const double total = std::accumulate(profile.begin(), profile.end(), 0.0);
    if (total <= 0) return 0;
    return std::abs(coherent_sum(profile, 1.0 / pitch)) / total;
}

struct AxisFind {
    GridAxis axis;
    double share = 0;
};

// The dot pitch and phase of one axis from its edge profile: the strongest
// line of the windowed spectrum, taken down to the fundamental it is a
// harmonic of, then refined to the pitch whose harmonics gather the most
// energy, with the phase of its fundamental.
std::optional<AxisFind> find_axis(const std::vector<double>& profile) {
    const int n = static_cast<int>(profile.size());
    if (n < MIN_GRID_DOTS * MIN_GRID_PITCH + 1) return std::nullopt;
    const double max_pitch = static_cast<double>(n) / MIN_GRID_DOTS;
    // Slow changes swamp the low lines; a window of a few of the largest
    // pitches keeps every line a grid can give.
    const std::vector<double> g =
        detrended(profile, std::max(8, static_cast<int>(std::lround(2 * max_pitch))));

    const int padded = cv::getOptimalDFTSize(8 * n);
    cv::Mat signal(1, padded, CV_64F, cv::Scalar(0));
    for (int i = 1; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * CV_PI * i / n);
        signal.at<double>(0, i) = g[i] * hann;
    }
    cv::Mat spectrum;
    cv::dft(signal, spectrum, cv::DFT_COMPLEX_OUTPUT);
    const int half = padded / 2;
    std::vector<double> power(half + 1);
    for (int k = 0; k <= half; ++k) {
        const cv::Vec2d c = spectrum.at<cv::Vec2d>(0, k);
        power[k] = c[0] * c[0] + c[1] * c[1];
    }
    const int lo_bin = std::max(1, static_cast<int>(std::ceil(padded / max_pitch)));
    const int hi_bin = static_cast<int>(std::floor(padded / MIN_GRID_PITCH));
    if (lo_bin >= std::min(hi_bin, half)) return std::nullopt;
    const int peak_bin = static_cast<int>(
        std::max_element(power.begin() + lo_bin, power.begin() + std::min(hi_bin, half) + 1) -
        power.begin());
    const double peak = power[peak_bin];
    if (peak <= 0) return std::nullopt;
    // The strongest power near a frequency (the lines of a fractional pitch
    // fall between bins; the window spreads each over a few).
    auto near = [&](double bin) {
        const int c = static_cast<int>(std::lround(bin)), r = 8;
        double best = 0;
        for (int k = std::max(1, c - r); k <= std::min(half, c + r); ++k)
            best = std::max(best, power[k]);
        return best;
    };
    // A sharp grid puts as much into its harmonics as into its fundamental,
    // and any of them may win; the fundamental is the lowest line whose
    // multiples up to the winner all stand out.
    constexpr double HARMONIC_SHARE = 0.2;
    int multiple = 1;
    for (int m = 2; peak_bin / static_cast<double>(m) >= lo_bin; ++m) {
        bool all = true;
        for (int j = 1; j < m && all; ++j)
            all = near(peak_bin * j / static_cast<double>(m)) >= HARMONIC_SHARE * peak;
        if (all) multiple = m;
    }
    const double coarse = padded * static_cast<double>(multiple) / peak_bin;
    if (coarse > max_pitch || coarse < MIN_GRID_PITCH) return std::nullopt;

    // Refinement: a scan over a few bins' width, then narrower scans round
    // the best; the harmonics' energy is smooth at this scale.
    double best_pitch = coarse;
    double span = coarse * coarse * 3.0 / padded * multiple;
    double best_energy = -1;
    for (int round = 0; round < 4; ++round) {
        const double centre = best_pitch;
        for (int s = -12; s <= 12; ++s) {
            const double p = centre + span * s / 12.0;
            if (p < MIN_GRID_PITCH || p > max_pitch) continue;
            const double e = harmonic_energy(g, p);
            if (e > best_energy) {
                best_energy = e;
                best_pitch = p;
            }
        }
        span /= 8.0;
    }
    const double pitch = best_pitch;
    const double angle = std::arg(coherent_sum(g, 1.0 / pitch));
    double phase = std::fmod(-angle / (2.0 * CV_PI) * pitch, pitch);
    if (phase < 0) phase += pitch;
    if (phase >= pitch) phase -= pitch;

    AxisFind found;
    found.axis = grid_axis(pitch, phase, static_cast<int>(n));
    found.share = coherence(profile, pitch);
    return found;
}

// Pixel indices of a dot's central half along one axis, within the
// picture; at least the pixel under the dot's centre.
cv::Range interior(const GridAxis& a, int index, int size) {
    const double centre = a.origin + (index + 0.5) * a.pitch;
    const double reach = std::max(0.25 * a.pitch, 0.5);
    int lo = static_cast<int>(std::ceil(centre - reach - 0.5));
    int hi = static_cast<int>(std::floor(centre + reach - 0.5)) + 1;
    lo = std::clamp(lo, 0, size - 1);
    hi = std::clamp(hi, lo + 1, size);
    if (hi <= lo) hi = lo + 1;
    return {lo, hi};
}

// How far the pixels of the dots' central halves spread, against the steps
// between neighbouring dots: near 0 for flat dots, near 1 or more where the
// "cells" hold shading (a photo's compression blocks).
double spread_within_dots(const cv::Mat& image, const DotGrid& g) {
    const int ch = image.channels() == 4 ? 3 : image.channels();
    auto mean_of = [&](int i, int j, double* spread) {
        const cv::Mat block = image(interior(g.y, j, image.rows), interior(g.x, i, image.cols));
        cv::Scalar mean, dev;
        cv::meanStdDev(block, mean, dev);
        if (spread) *spread = dev[0] + dev[1] + dev[2];
        return mean;
    };
    const int stride_x = std::max(1, g.x.dots / 48), stride_y = std::max(1, g.y.dots / 48);
    double within = 0, between = 0;
    for (int j = 0; j + 1 < g.y.dots; j += stride_y)
        for (int i = 0; i + 1 < g.x.dots; i += stride_x) {
            double spread = 0;
            const cv::Scalar here = mean_of(i, j, &spread);
            const cv::Scalar right = mean_of(i + 1, j, nullptr);
            const cv::Scalar down = mean_of(i, j + 1, nullptr);
            within += spread;
            for (int c = 0; c < ch; ++c)
                between += 0.5 * (std::abs(here[c] - right[c]) + std::abs(here[c] - down[c]));
        }
    return between > 0 ? within / between : 1.0;
}

std::optional<DotGrid> grid_of(const EdgeProfiles& p) {
    const auto x = find_axis(p.x);
    const auto y = find_axis(p.y);
    if (!x || !y) return std::nullopt;
    const double mismatch =
        std::abs(x->axis.pitch - y->axis.pitch) / std::min(x->axis.pitch, y->axis.pitch);
    if (mismatch > MAX_PITCH_MISMATCH) return std::nullopt;
    if (x->axis.dots < MIN_GRID_DOTS || y->axis.dots < MIN_GRID_DOTS) return std::nullopt;
    DotGrid grid{x->axis, y->axis, std::min(x->share, y->share)};
    if (grid.confidence < MIN_GRID_CONFIDENCE) return std::nullopt;
    return grid;
}

bool usable(const cv::Mat& image) {
    return !image.empty() && image.depth() == CV_8U &&
           (image.channels() == 3 || image.channels() == 4);
}

}  // namespace

GridAxis grid_axis(double pitch, double phase, int length) {
    GridAxis a;
    a.pitch = std::max(pitch, MIN_GRID_PITCH);
    a.phase = std::fmod(phase, a.pitch);
    if (a.phase < 0) a.phase += a.pitch;
    a.origin = a.phase >= a.pitch / 2 ? a.phase - a.pitch : a.phase;
    a.dots =
        std::max(1, static_cast<int>(std::floor((length - a.origin - a.pitch / 2) / a.pitch)) + 1);
    return a;
}

std::optional<DotGrid> find_dot_grid(const cv::Mat& image) {
    if (!usable(image)) return std::nullopt;
    auto grid = grid_of(edge_profiles(image));
    if (grid && spread_within_dots(image, *grid) > MAX_DOT_SPREAD) return std::nullopt;
    return grid;
}

std::optional<DotGrid> find_clip_grid(const std::vector<cv::Mat>& frames) {
    if (frames.empty() || !usable(frames[0])) return std::nullopt;
    EdgeProfiles sum;
    for (const cv::Mat& frame : frames) {
        if (frame.size() != frames[0].size() || frame.type() != frames[0].type()) continue;
        EdgeProfiles p = edge_profiles(frame);
        if (sum.x.empty()) {
            sum = std::move(p);
            continue;
        }
        for (size_t i = 0; i < p.x.size(); ++i) sum.x[i] += p.x[i];
        for (size_t i = 0; i < p.y.size(); ++i) sum.y[i] += p.y[i];
    }
    auto grid = grid_of(sum);
    if (grid && spread_within_dots(frames[0], *grid) > MAX_DOT_SPREAD) return std::nullopt;
    return grid;
}

namespace {

// Pixels of one colour after compression differ by this much at most
// (sum over B, G and R).
constexpr int SAME_COLOUR = 36;

// The dominant colour of a block of pixels: the pixel with the most
// others near it (a sample of candidates is tried), averaged with those.
template <int CH>
cv::Vec<uchar, CH> dominant(const cv::Mat& block) {
    using Px = cv::Vec<uchar, CH>;
    std::vector<Px> px;
    px.reserve(block.total());
    int opaque = 0;
    for (int y = 0; y < block.rows; ++y) {
        const Px* row = block.ptr<Px>(y);
        for (int x = 0; x < block.cols; ++x) {
            px.push_back(row[x]);
            if constexpr (CH == 4) opaque += row[x][3] >= 128;
        }
    }
    Px out{};
    if constexpr (CH == 4) {
        const bool keep_opaque = 2 * opaque >= static_cast<int>(px.size());
        if (!keep_opaque) return out;  // transparent: colour and alpha 0
        std::erase_if(px, [](const Px& p) { return p[3] < 128; });
    }
    auto distance = [](const Px& a, const Px& b) {
        return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
    };
    const size_t n = px.size();
    const size_t stride = std::max<size_t>(1, n / 16);
    size_t best = 0;
    int best_count = -1;
    for (size_t c = 0; c < n; c += stride) {
        int count = 0;
        for (size_t i = 0; i < n; ++i) count += distance(px[c], px[i]) <= SAME_COLOUR;
        if (count > best_count) {
            best_count = count;
            best = c;
        }
    }
    int sum[3] = {0, 0, 0}, m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (distance(px[best], px[i]) > SAME_COLOUR) continue;
        for (int k = 0; k < 3; ++k) sum[k] += px[i][k];
        ++m;
    }
    for (int k = 0; k < 3; ++k) out[k] = static_cast<uchar>((sum[k] + m / 2) / m);
    if constexpr (CH == 4) out[3] = 255;
    return out;
}

template <int CH>
void read_dots(const cv::Mat& image, const DotGrid& grid, cv::Mat& dots) {
    std::vector<cv::Range> cols(grid.x.dots), rows(grid.y.dots);
    for (int i = 0; i < grid.x.dots; ++i) cols[i] = interior(grid.x, i, image.cols);
    for (int j = 0; j < grid.y.dots; ++j) rows[j] = interior(grid.y, j, image.rows);
    synced_before(&dots);
    tbb::parallel_for(tbb::blocked_range<int>(0, grid.y.dots, 4), [&](const auto& r) {
        const HandedOver handed(&dots);
        for (int j = r.begin(); j < r.end(); ++j) {
            auto* out = dots.ptr<cv::Vec<uchar, CH>>(j);
            for (int i = 0; i < grid.x.dots; ++i) out[i] = dominant<CH>(image(rows[j], cols[i]));
        }
    });
    synced_after(&dots);
}

// Near-identical colours drawn as one: colours are taken from the most
// used down, each joining the nearest kept colour within `step`, else
// kept itself; each kept colour's group is drawn with its mean.
template <int CH>
void snap_colours(cv::Mat& dots, double step) {
    using Px = cv::Vec<uchar, CH>;
    auto key = [](const Px& p) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16;
    };
    std::unordered_map<std::uint32_t, int> counts;
    for (int y = 0; y < dots.rows; ++y) {
        const Px* row = dots.ptr<Px>(y);
        for (int x = 0; x < dots.cols; ++x) {
            if constexpr (CH == 4)
                if (row[x][3] == 0) continue;
            ++counts[key(row[x])];
        }
    }
    std::vector<std::pair<int, std::uint32_t>> order;
    order.reserve(counts.size());
    for (const auto& [k, c] : counts) order.emplace_back(-c, k);
    std::sort(order.begin(), order.end());
    struct Kept {
        std::array<double, 3> lab;
        std::uint32_t key;
    };
    // Kept colours by lightness: CIEDE2000 is at least |dL| / 1.75 (the
    // largest lightness weight), so only a band of them can be near.
    std::vector<Kept> kept;
    std::unordered_map<std::uint32_t, std::uint32_t> target;
    target.reserve(order.size());
    // Each kept colour's group: B, G and R summed over its dots, and the dots.
    std::unordered_map<std::uint32_t, std::array<double, 4>> groups;
    const double band = 1.75 * step;
    for (const auto& [neg, k] : order) {
        const cv::Vec3b bgr(k & 255, (k >> 8) & 255, (k >> 16) & 255);
        const auto lab = to_cielab(bgr);
        auto it = std::lower_bound(kept.begin(), kept.end(), lab[0] - band,
                                   [](const Kept& a, double l) { return a.lab[0] < l; });
        std::uint32_t to = k;
        double nearest = step;
        for (; it != kept.end() && it->lab[0] <= lab[0] + band; ++it) {
            const double d = ciede2000(lab, it->lab);
            if (d < nearest) {
                nearest = d;
                to = it->key;
            }
        }
        target[k] = to;
        auto& g = groups[to];
        for (int c = 0; c < 3; ++c) g[c] -= static_cast<double>(neg) * bgr[c];
        g[3] -= neg;
        if (to == k) {
            auto at = std::lower_bound(kept.begin(), kept.end(), lab[0],
                                       [](const Kept& a, double l) { return a.lab[0] < l; });
            kept.insert(at, Kept{lab, k});
        }
    }
    // A group is drawn with its mean, nearer the colour the noise scattered
    // than any one member.
    std::unordered_map<std::uint32_t, cv::Vec3b> drawn;
    for (const auto& [k, g] : groups)
        drawn[k] =
            cv::Vec3b(cv::saturate_cast<uchar>(g[0] / g[3]), cv::saturate_cast<uchar>(g[1] / g[3]),
                      cv::saturate_cast<uchar>(g[2] / g[3]));
    for (int y = 0; y < dots.rows; ++y) {
        Px* row = dots.ptr<Px>(y);
        for (int x = 0; x < dots.cols; ++x) {
            if constexpr (CH == 4)
                if (row[x][3] == 0) continue;
            const cv::Vec3b& to = drawn[target[key(row[x])]];
            for (int c = 0; c < 3; ++c) row[x][c] = to[c];
        }
    }
}

}  // namespace

cv::Mat resample_to_grid(const cv::Mat& image, const DotGrid& grid, bool snap) {
    CV_Assert(usable(image) && grid.x.dots > 0 && grid.y.dots > 0);
    cv::Mat dots(grid.y.dots, grid.x.dots, image.type());
    if (image.channels() == 4) {
        read_dots<4>(image, grid, dots);
        if (snap) snap_colours<4>(dots, SNAP_STEP);
    } else {
        read_dots<3>(image, grid, dots);
        if (snap) snap_colours<3>(dots, SNAP_STEP);
    }
    return dots;
}

cv::Mat draw_on_grid(const cv::Mat& dots, const DotGrid& grid, cv::Size size) {
    CV_Assert(!dots.empty() && dots.cols == grid.x.dots && dots.rows == grid.y.dots);
    auto index = [](const GridAxis& a, int i) {
        const int d = static_cast<int>(std::floor((i + 0.5 - a.origin) / a.pitch));
        return std::clamp(d, 0, a.dots - 1);
    };
    std::vector<int> col(size.width);
    for (int x = 0; x < size.width; ++x) col[x] = index(grid.x, x);
    cv::Mat out(size, dots.type());
    const size_t px = dots.elemSize();
    synced_before(&out);
    tbb::parallel_for(tbb::blocked_range<int>(0, size.height, 32), [&](const auto& r) {
        const HandedOver handed(&out);
        for (int y = r.begin(); y < r.end(); ++y) {
            const uchar* src = dots.ptr<uchar>(index(grid.y, y));
            uchar* dst = out.ptr<uchar>(y);
            for (int x = 0; x < size.width; ++x) std::memcpy(dst + x * px, src + col[x] * px, px);
        }
    });
    synced_after(&out);
    return out;
}

}  // namespace tilvane
