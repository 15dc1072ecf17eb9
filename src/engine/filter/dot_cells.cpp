// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/dot_cells.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "engine/sync_annotations.hpp"

namespace tilvane {

namespace {

// Sums are of 8-bit values times 8-bit alpha over at most a cell of pixels;
// 64-bit keeps any dot size safe.
using Sum = std::uint64_t;

struct CellRect {
    int x0, y0, x1, y1;
    int count() const { return (x1 - x0) * (y1 - y0); }
};

// The alpha-weighted mean of `sum` (colour times alpha, then alpha) over
// `n` pixels; a cell with no opaque part keeps black under its zero alpha.
template <int CN>
void write_mean(const Sum* sum, Sum n, uchar* out) {
    if constexpr (CN == 3) {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uchar>((sum[c] + n / 2) / n);
    } else {
        const Sum a = sum[3];
        for (int c = 0; c < 3; ++c) out[c] = a ? static_cast<uchar>((sum[c] + a / 2) / a) : 0;
        out[3] = static_cast<uchar>((a + n / 2) / n);
    }
}

template <int CN>
void add_pixel(const uchar* p, Sum* sum) {
    if constexpr (CN == 3) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
    } else {
        const Sum a = p[3];
        sum[0] += p[0] * a;
        sum[1] += p[1] * a;
        sum[2] += p[2] * a;
        sum[3] += a;
    }
}

template <int CN>
void mean_of(const cv::Mat& image, const CellRect& r, uchar* out) {
    Sum sum[4] = {0, 0, 0, 0};
    for (int y = r.y0; y < r.y1; ++y) {
        const uchar* p = image.ptr<uchar>(y) + r.x0 * CN;
        for (int x = r.x0; x < r.x1; ++x, p += CN) add_pixel<CN>(p, sum);
    }
    write_mean<CN>(sum, static_cast<Sum>(r.count()), out);
}

// (s + n/2) / n for the sums of one cell size: a multiplication instead of
// a division per channel. Exact: a quotient that is whole comes out a hair
// low at worst, which the small addend lifts; any other lies at least 1/n
// above the whole number below it.
struct RoundedMean {
    double inv;
    std::uint32_t half;
    explicit RoundedMean(std::uint32_t n) : inv(1.0 / n), half(n / 2) {}
    uchar operator()(std::uint32_t s) const {
        return static_cast<uchar>(static_cast<double>(s + half) * inv + 1e-9);
    }
};

// The whole row of cells at once: each pixel row is added into per-column
// sums (a plain loop over bytes the compiler turns into vector code), then
// each cell adds up its columns.
template <int CN>
void average_row(const cv::Mat& image, int dot, int y0, int y1, uchar* out, int cols,
                 std::vector<std::uint32_t>& column) {
    const int width = image.cols;
    column.resize(static_cast<size_t>(width) * CN);
    std::uint32_t* acc = column.data();
    for (int y = y0; y < y1; ++y) {
        const uchar* p = image.ptr<uchar>(y);
        if constexpr (CN == 3) {
            // The first row sets the sums, so they need no clearing.
            if (y == y0) {
                for (int i = 0; i < width * 3; ++i) acc[i] = p[i];
            } else {
                for (int i = 0; i < width * 3; ++i) acc[i] += p[i];
            }
        } else {
            if (y == y0) std::fill(column.begin(), column.end(), 0u);
            for (int x = 0; x < width; ++x) {
                const std::uint32_t a = p[4 * x + 3];
                acc[4 * x] += p[4 * x] * a;
                acc[4 * x + 1] += p[4 * x + 1] * a;
                acc[4 * x + 2] += p[4 * x + 2] * a;
                acc[4 * x + 3] += a;
            }
        }
    }
    const int rows = y1 - y0;
    const RoundedMean whole(static_cast<std::uint32_t>(dot * rows));
    const RoundedMean last(static_cast<std::uint32_t>((width - (cols - 1) * dot) * rows));
    for (int j = 0; j < cols; ++j) {
        const int x0 = j * dot, x1 = std::min(x0 + dot, width);
        const RoundedMean& mean = j + 1 < cols ? whole : last;
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < CN; ++c) sum[c] += acc[x * CN + c];
        uchar* o = out + j * CN;
        if constexpr (CN == 3) {
            for (int c = 0; c < 3; ++c) o[c] = mean(sum[c]);
        } else {
            const std::uint32_t a = sum[3];
            for (int c = 0; c < 3; ++c) o[c] = a ? static_cast<uchar>((sum[c] + a / 2) / a) : 0;
            o[3] = mean(a);
        }
    }
}

// The middle pixel of the cell, or the mean of the middle two or four
// where a side has an even number of pixels.
template <int CN>
void sample_cell(const cv::Mat& image, const CellRect& r, uchar* out) {
    const auto middle = [](int a, int b) {
        const int n = b - a;
        return n % 2 ? std::array<int, 2>{a + n / 2, a + n / 2 + 1}
                     : std::array<int, 2>{a + n / 2 - 1, a + n / 2 + 1};
    };
    const auto xs = middle(r.x0, r.x1), ys = middle(r.y0, r.y1);
    mean_of<CN>(image, {xs[0], ys[0], xs[1], ys[1]}, out);
}

// A cell's pixels as points for clustering: colour premultiplied by alpha,
// then alpha, so that transparent pixels meet in one point whatever
// colour they hide.
struct Point {
    std::array<int, 4> v;
    const uchar* pixel;
};

int distance2(const std::array<int, 4>& a, const std::array<int, 4>& b) {
    int d = 0;
    for (int c = 0; c < 4; ++c) d += (a[c] - b[c]) * (a[c] - b[c]);
    return d;
}

template <int CN>
void gather(const cv::Mat& image, const CellRect& r, std::vector<Point>& points) {
    points.clear();
    for (int y = r.y0; y < r.y1; ++y) {
        const uchar* p = image.ptr<uchar>(y) + r.x0 * CN;
        for (int x = r.x0; x < r.x1; ++x, p += CN) {
            if constexpr (CN == 3) {
                points.push_back({{p[0], p[1], p[2], 255}, p});
            } else {
                const int a = p[3];
                points.push_back(
                    {{(p[0] * a + 127) / 255, (p[1] * a + 127) / 255, (p[2] * a + 127) / 255, a},
                     p});
            }
        }
    }
}

constexpr int MAX_CLUSTERS = 3;
// Squared distance from the mean within which a cell counts as one colour.
constexpr int FLAT_CELL2 = 12 * 12;
constexpr int ROUNDS = 4;
constexpr int SUBSAMPLE_ABOVE = 16;

// Lloyd's k-means on the cell's points from a farthest-point start (the
// point farthest from the mean, then each next the farthest from those
// chosen), so the result depends on the cell alone. Fills `label` and
// returns the number of clusters (1 when the cell is one colour).
struct Clusters {
    int k = 0;
    std::array<std::array<int, 4>, MAX_CLUSTERS> centre{};
    std::array<int, MAX_CLUSTERS> count{};
    // Mean squared distance of a point to its centre.
    long long spread = 0;
};

// Each point's nearest centre into `label`; the counts and the spread.
void assign_all(const std::vector<Point>& points, Clusters& cl, std::vector<uchar>& label) {
    cl.count.fill(0);
    cl.spread = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        int best = 0, best_d = distance2(points[i].v, cl.centre[0]);
        for (int j = 1; j < cl.k; ++j) {
            const int d = distance2(points[i].v, cl.centre[j]);
            if (d < best_d) best = j, best_d = d;
        }
        label[i] = static_cast<uchar>(best);
        ++cl.count[best];
        cl.spread += best_d;
    }
    cl.spread /= static_cast<long long>(points.size());
}

Clusters cluster(const std::vector<Point>& points, int k_max, std::vector<uchar>& label,
                 std::vector<int>& nearest) {
    const int n = static_cast<int>(points.size());
    label.assign(static_cast<size_t>(n), 0);
    Clusters cl;
    std::array<long long, 4> total{};
    for (const Point& p : points)
        for (int c = 0; c < 4; ++c) total[c] += p.v[c];
    std::array<int, 4> mean{};
    for (int c = 0; c < 4; ++c) mean[c] = static_cast<int>((total[c] + n / 2) / n);
    // Distance of each point to its nearest chosen centre.
    nearest.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) nearest[i] = distance2(points[i].v, mean);
    // A cell whose every pixel lies near its mean is one colour: no
    // cluster would stand apart from the others.
    if (*std::max_element(nearest.begin(), nearest.end()) <= FLAT_CELL2) {
        cl.k = 1;
        cl.centre[0] = mean;
        cl.count[0] = n;
        return cl;
    }
    while (cl.k < k_max) {
        const int far =
            static_cast<int>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
        if (nearest[far] == 0) break;
        cl.centre[cl.k++] = points[far].v;
        for (int i = 0; i < n; ++i)
            nearest[i] = std::min(nearest[i], distance2(points[i].v, points[far].v));
    }
    // Big cells settle their centres on every second or fourth pixel, then
    // every pixel takes its nearest.
    const int stride = n > 3 * SUBSAMPLE_ABOVE ? 4 : n > SUBSAMPLE_ABOVE ? 2 : 1;
    for (int round = 0; round < ROUNDS; ++round) {
        bool moved = false;
        std::array<std::array<long long, 4>, MAX_CLUSTERS> sum{};
        std::array<int, MAX_CLUSTERS> count{};
        for (int i = 0; i < n; i += stride) {
            int best = 0, best_d = distance2(points[i].v, cl.centre[0]);
            for (int j = 1; j < cl.k; ++j) {
                const int d = distance2(points[i].v, cl.centre[j]);
                if (d < best_d) best = j, best_d = d;
            }
            moved |= label[i] != best;
            label[i] = static_cast<uchar>(best);
            ++count[best];
            for (int c = 0; c < 4; ++c) sum[best][c] += points[i].v[c];
        }
        for (int j = 0; j < cl.k; ++j)
            if (count[j])
                for (int c = 0; c < 4; ++c)
                    cl.centre[j][c] = static_cast<int>((sum[j][c] + count[j] / 2) / count[j]);
        if (!moved && round > 0) break;
    }
    assign_all(points, cl, label);
    return cl;
}

// The cluster with most points; a tie goes to the one holding the cell's
// middle pixel, then to the lower index.
int biggest(const Clusters& cl, const std::vector<uchar>& label, int middle) {
    int best = 0;
    for (int j = 1; j < cl.k; ++j)
        if (cl.count[j] > cl.count[best] ||
            (cl.count[j] == cl.count[best] && label[middle] == j && label[middle] != best))
            best = j;
    return best;
}

// The alpha-weighted mean of one cluster's pixels; its alpha is theirs.
template <int CN>
void cluster_mean(const std::vector<Point>& points, const std::vector<uchar>& label, int which,
                  uchar* out) {
    Sum sum[4] = {0, 0, 0, 0};
    Sum n = 0;
    for (size_t i = 0; i < points.size(); ++i)
        if (label[i] == which) {
            add_pixel<CN>(points[i].pixel, sum);
            ++n;
        }
    write_mean<CN>(sum, n, out);
}

// The pixels of cluster `which` in its two biggest regions of side-by-side
// pixels, in a cell `width` pixels wide.
std::array<int, 2> biggest_region(const std::vector<uchar>& label, int which, int width,
                                  std::vector<int>& stack, std::vector<uchar>& seen) {
    const int n = static_cast<int>(label.size());
    seen.assign(static_cast<size_t>(n), 0);
    std::array<int, 2> biggest{0, 0};
    for (int start = 0; start < n; ++start) {
        if (seen[start] || label[start] != which) continue;
        stack.assign(1, start);
        seen[start] = 1;
        int reached = 0;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            ++reached;
            const int x = i % width;
            const int next[4] = {x > 0 ? i - 1 : -1, x + 1 < width ? i + 1 : -1, i - width,
                                 i + width};
            for (int j : next)
                if (j >= 0 && j < n && !seen[j] && label[j] == which) {
                    seen[j] = 1;
                    stack.push_back(j);
                }
        }
        if (reached > biggest[0]) {
            biggest = {reached, biggest[0]};
        } else if (reached > biggest[1]) {
            biggest[1] = reached;
        }
    }
    return biggest;
}

// A cell is cut by a clean strong edge when its two sides (two-means) lie
// far apart, each side is tight around its own colour, and each is one
// region. Squared distances are over premultiplied colour and alpha.
constexpr int STRONG_EDGE2 = 48 * 48;
// The sides' mean squared spread at most a quarter of their squared distance.
constexpr int TIGHTNESS = 4;
// A pixel is sure of its side when its squared distance to the other side's
// colour is at least this many times that to its own.
constexpr int SURE = 4;
// Percent of a side's sure pixels that its main region must hold: one
// region for the smaller side, up to two for the bigger one (a line
// across a cell cuts the ground in two).
constexpr int ONE_REGION_PERCENT = 90;

struct Scratch {
    std::vector<Point> points;
    std::vector<uchar> label, seen, sure;
    std::vector<int> stack, nearest;
    std::vector<std::uint32_t> column;
};

// Whether each side's sure pixels (much nearer their own side's colour
// than the other's) lie mostly in one region: pixels near the middle of
// a soft or noisy edge are left out, so only texture, where each side
// falls apart in pieces, keeps the average.
bool clean_sides(Scratch& s, const Clusters& cl, int width) {
    const size_t n = s.points.size();
    s.sure.resize(n);
    int sure_count[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
        const int own = s.label[i], other = 1 - own;
        const long long d_own = distance2(s.points[i].v, cl.centre[own]);
        const long long d_other = distance2(s.points[i].v, cl.centre[other]);
        const bool sure = d_own * SURE <= d_other;
        s.sure[i] = sure ? static_cast<uchar>(own) : uchar{2};
        sure_count[own] += sure;
    }
    const int major = cl.count[1] > cl.count[0] ? 1 : 0;
    for (int side = 0; side < 2; ++side) {
        if (sure_count[side] == 0) return false;
        const auto regions = biggest_region(s.sure, side, width, s.stack, s.seen);
        const int held = side == major ? regions[0] + regions[1] : regions[0];
        if (held * 100 < sure_count[side] * ONE_REGION_PERCENT) return false;
    }
    return true;
}

template <int CN>
void crisp_cell(const cv::Mat& image, const CellRect& r, Scratch& s, uchar* out) {
    gather<CN>(image, r, s.points);
    const Clusters cl = cluster(s.points, 2, s.label, s.nearest);
    const int width = r.x1 - r.x0;
    if (cl.k == 2 && cl.count[0] && cl.count[1]) {
        const long long apart = distance2(cl.centre[0], cl.centre[1]);
        if (apart >= STRONG_EDGE2 && cl.spread * TIGHTNESS <= apart && clean_sides(s, cl, width)) {
            const int middle = (r.y1 - r.y0) / 2 * width + width / 2;
            cluster_mean<CN>(s.points, s.label, biggest(cl, s.label, middle), out);
            return;
        }
    }
    mean_of<CN>(image, r, out);
}

template <int CN>
void dominant_cell(const cv::Mat& image, const CellRect& r, Scratch& s, uchar* out) {
    gather<CN>(image, r, s.points);
    const Clusters cl = cluster(s.points, MAX_CLUSTERS, s.label, s.nearest);
    const int width = r.x1 - r.x0;
    const int middle = (r.y1 - r.y0) / 2 * width + width / 2;
    cluster_mean<CN>(s.points, s.label, biggest(cl, s.label, middle), out);
}

template <int CN>
void cell_row(const cv::Mat& image, int dot, DotColor mode, int row, cv::Mat& grid,
              Scratch& scratch) {
    uchar* out = grid.ptr<uchar>(row);
    const int y0 = row * dot, y1 = std::min(y0 + dot, image.rows);
    if (mode == DotColor::average) {
        average_row<CN>(image, dot, y0, y1, out, grid.cols, scratch.column);
        return;
    }
    for (int j = 0; j < grid.cols; ++j) {
        const CellRect r{j * dot, y0, std::min(j * dot + dot, image.cols), y1};
        switch (mode) {
            case DotColor::crisp:
                crisp_cell<CN>(image, r, scratch, out + j * CN);
                break;
            case DotColor::dominant:
                dominant_cell<CN>(image, r, scratch, out + j * CN);
                break;
            default:
                sample_cell<CN>(image, r, out + j * CN);
                break;
        }
    }
}

}  // namespace

bool cut_into_cells(cv::Size picture, int dot_size) {
    return dot_size > 1 && picture.width >= dot_size && picture.height >= dot_size;
}

cv::Size cell_grid_size(cv::Size picture, int dot_size) {
    if (!cut_into_cells(picture, dot_size)) return picture;
    return {(picture.width + dot_size - 1) / dot_size, (picture.height + dot_size - 1) / dot_size};
}

cv::Mat cell_colors(const cv::Mat& image, int dot_size, DotColor mode) {
    CV_Assert(image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 4));
    // A cell's sums of colour times alpha stay within 32 bits.
    CV_Assert(dot_size <= 256);
    if (!cut_into_cells(image.size(), dot_size)) return image.clone();
    const cv::Size size = cell_grid_size(image.size(), dot_size);
    cv::Mat grid(size, image.type());
    const void* token = &grid;
    synced_before(token);
    tbb::parallel_for(tbb::blocked_range<int>(0, size.height), [&](const auto& rows) {
        synced_after(token);
        Scratch scratch;
        for (int row = rows.begin(); row < rows.end(); ++row) {
            if (image.channels() == 4) {
                cell_row<4>(image, dot_size, mode, row, grid, scratch);
            } else {
                cell_row<3>(image, dot_size, mode, row, grid, scratch);
            }
        }
        synced_before(token);
    });
    synced_after(token);
    return grid;
}

}  // namespace tilvane
