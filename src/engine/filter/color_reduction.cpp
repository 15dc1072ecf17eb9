// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/color_reduction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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

// Per grid place, the value added before quantising: thresholds evenly
// spread over (-spread/2, spread/2).
struct OrderedOffsets {
    int side = 0;
    std::vector<int> offsets;
    OrderedOffsets(Dither d, int spread) : side(d == Dither::bayer4 ? 4 : 8) {
        const std::vector<int> m = bayer_matrix(side);
        const double cells = side * side;
        for (int t : m)
            offsets.push_back(static_cast<int>(std::lround(((t + 0.5) / cells - 0.5) * spread)));
    }
    const int* row(int y) const { return offsets.data() + (y % side) * side; }
};

uchar clamp8(int v) {
    return static_cast<uchar>(std::clamp(v, 0, 255));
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

// Palette colours: Quantise writes the chosen colour of a BGR value.
struct ToPalette {
    const PaletteLookup& lookup;
    void operator()(const int* v, uchar* out) const {
        const cv::Vec3b c = lookup.colors()[static_cast<size_t>(lookup.nearest(
            static_cast<uchar>(v[0]), static_cast<uchar>(v[1]), static_cast<uchar>(v[2])))];
        out[0] = c[0];
        out[1] = c[1];
        out[2] = c[2];
    }
};

struct ToLevels {
    std::array<uchar, 256> level;
    explicit ToLevels(int d) {
        for (int v = 0; v < 256; ++v)
            level[v] = static_cast<uchar>(std::min((v + d / 2) / d * d, 255));
    }
    void operator()(const int* v, uchar* out) const {
        out[0] = level[v[0]];
        out[1] = level[v[1]];
        out[2] = level[v[2]];
    }
};

template <int CN, typename Quantise>
void plain(cv::Mat& grid, const Quantise& q) {
    each_row(grid, [&](int, uchar* p) {
        for (int x = 0; x < grid.cols; ++x, p += CN) {
            if (transparent<CN>(p)) continue;
            const int v[3] = {p[0], p[1], p[2]};
            q(v, p);
        }
    });
}

template <int CN, typename Quantise>
void ordered(cv::Mat& grid, const Quantise& q, const OrderedOffsets& o) {
    each_row(grid, [&](int y, uchar* p) {
        const int* off = o.row(y);
        for (int x = 0; x < grid.cols; ++x, p += CN) {
            if (transparent<CN>(p)) continue;
            const int t = off[x % o.side];
            const int v[3] = {clamp8(p[0] + t), clamp8(p[1] + t), clamp8(p[2] + t)};
            q(v, p);
        }
    });
}

// Error diffusion kernels: where the error goes, in sixteenths
// (Floyd-Steinberg) or eighths (Atkinson, which lets a quarter fade).
struct Share {
    int dx, dy, weight;
};
struct FloydSteinberg {
    static constexpr Share SHARES[] = {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}};
    static constexpr int SHIFT = 4;
};
struct Atkinson {
    static constexpr Share SHARES[] = {{1, 0, 1}, {2, 0, 1}, {-1, 1, 1},
                                       {0, 1, 1}, {1, 1, 1}, {0, 2, 1}};
    static constexpr int SHIFT = 3;
};

// Adds the shares of one dot's error; the kernel is known at compile time,
// so the loop unrolls.
template <typename Kernel>
[[gnu::always_inline]] inline void spread_error(int* const* below, int x, const int* e) {
    for (const Share& s : Kernel::SHARES) {
        int* to = below[s.dy] + (x + s.dx) * 3;
        to[0] += e[0] * s.weight;
        to[1] += e[1] * s.weight;
        to[2] += e[2] * s.weight;
    }
}

// Error diffusion over bands of rows. Within a band each row runs LAG dots
// behind the one above, so a dot is reached by all its shares before its
// turn (no kernel reaches further back than one dot on a later row) while
// the rows' chains of dependent look-ups overlap in the processor. Bands
// run on several threads, each behind the band above by AHEAD dots of that
// band's last row. The sums, and so the result, are those of a plain
// row-by-row pass, whatever the number of threads.
template <int CN, typename Quantise, typename Kernel>
class Diffusion {
  public:
    Diffusion(cv::Mat& grid, const Quantise& q, int workers)
        : grid_(grid),
          q_(q),
          bands_((grid.rows + BAND - 1) / BAND),
          ring_((workers + 1) * BAND + REACH),
          width_(grid.cols + 2 * PAD),
          sums_(static_cast<size_t>(ring_) * width_ * 3, 0),
          progress_(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(bands_))) {
        for (int b = 0; b < bands_; ++b) progress_[b].store(0, std::memory_order_relaxed);
    }

    // Takes bands in order until none is left; any number of threads may
    // call this at once. A band only waits for the band before it, which a
    // running call already holds, so the calls never wait in a circle.
    void work() {
        for (;;) {
            const int b = next_band_.fetch_add(1, std::memory_order_relaxed);
            if (b >= bands_) return;
            run_band(b);
        }
    }

  private:
    static constexpr int BAND = 8, LAG = 2, PAD = 2, REACH = 2, AHEAD = 4, PUBLISH_EVERY = 16;

    // Scaled error sums of row y, in a ring that holds the rows of every
    // band in flight and the rows their shares reach.
    int* sums(int y) {
        return sums_.data() + static_cast<size_t>(y % ring_) * width_ * 3 + PAD * 3;
    }

    void wait_for(int band, int columns) const {
        if (band < 0) return;
        for (int spins = 0; progress_[band].load(std::memory_order_acquire) < columns; ++spins)
            if (spins > 64) std::this_thread::yield();
    }

    void run_band(int b) {
        const int y0 = b * BAND;
        const int n = std::min(BAND, grid_.rows - y0);
        const int cols = grid_.cols;
        uchar* rows[BAND];
        int* below[BAND][REACH + 1];
        for (int i = 0; i < n; ++i) {
            rows[i] = grid_.ptr<uchar>(y0 + i);
            for (int dy = 0; dy <= REACH; ++dy) below[i][dy] = sums(y0 + i + dy);
        }
        const int round = 1 << (shift_ - 1);
        int allowed = 0;
        for (int t = 0; t < cols + LAG * (n - 1); ++t) {
            if (t >= allowed) {
                allowed = std::min(t + PUBLISH_EVERY, cols);
                wait_for(b - 1, std::min(allowed + AHEAD, cols));
            }
            for (int i = 0; i < n; ++i) {
                const int x = t - LAG * i;
                if (x < 0 || x >= cols) continue;
                uchar* p = rows[i] + x * CN;
                if (transparent<CN>(p)) continue;
                const int* here = below[i][0] + x * 3;
                const int v[3] = {clamp8(p[0] + ((here[0] + round) >> shift_)),
                                  clamp8(p[1] + ((here[1] + round) >> shift_)),
                                  clamp8(p[2] + ((here[2] + round) >> shift_))};
                q_(v, p);
                const int e[3] = {v[0] - p[0], v[1] - p[1], v[2] - p[2]};
                spread_error<Kernel>(below[i], x, e);
            }
            const int last_done = t - LAG * (n - 1) + 1;
            if (last_done > 0 && last_done % PUBLISH_EVERY == 0 && last_done < cols)
                progress_[b].store(last_done, std::memory_order_release);
        }
        // The band's own rows are read by nobody else; clear them for the
        // bands that will use their place in the ring, then say it is done.
        for (int i = 0; i < n; ++i) std::fill_n(sums(y0 + i) - PAD * 3, width_ * 3, 0);
        progress_[b].store(cols, std::memory_order_release);
    }

    cv::Mat& grid_;
    const Quantise& q_;
    static constexpr int shift_ = Kernel::SHIFT;
    const int bands_, ring_, width_;
    std::vector<int> sums_;
    std::unique_ptr<std::atomic<int>[]> progress_;
    std::atomic<int> next_band_{0};
};

template <int CN, typename Kernel, typename Quantise>
void diffuse(cv::Mat& grid, const Quantise& q) {
    const int bands = (grid.rows + 7) / 8;
    const int workers = std::clamp(tbb::this_task_arena::max_concurrency(), 1, std::min(bands, 16));
    Diffusion<CN, Quantise, Kernel> diffusion(grid, q, workers);
    if (workers == 1) {
        diffusion.work();
        return;
    }
    synced_before(&diffusion);
    tbb::parallel_for(
        0, workers,
        [&](int) {
            synced_after(&diffusion);
            diffusion.work();
            synced_before(&diffusion);
        },
        tbb::simple_partitioner());
    synced_after(&diffusion);
}

template <int CN, typename Quantise>
void reduce(cv::Mat& grid, const Quantise& q, Dither dither, int spread) {
    switch (dither) {
        case Dither::none:
            plain<CN>(grid, q);
            break;
        case Dither::bayer4:
        case Dither::bayer8:
            ordered<CN>(grid, q, OrderedOffsets(dither, spread));
            break;
        case Dither::floyd_steinberg:
            diffuse<CN, FloydSteinberg>(grid, q);
            break;
        case Dither::atkinson:
            diffuse<CN, Atkinson>(grid, q);
            break;
    }
}

template <typename Quantise>
void reduce_any(cv::Mat& grid, const Quantise& q, Dither dither, int spread) {
    CV_Assert(grid.depth() == CV_8U && (grid.channels() == 3 || grid.channels() == 4));
    if (grid.channels() == 4) {
        reduce<4>(grid, q, dither, spread);
    } else {
        reduce<3>(grid, q, dither, spread);
    }
}

}  // namespace

void reduce_to_palette(cv::Mat& grid, const PaletteLookup& lookup, Dither dither) {
    reduce_any(grid, ToPalette{lookup}, dither, lookup.spread());
}

cv::Mat level_table(int d) {
    d = std::clamp(d, 2, 255);
    const ToLevels levels(d);
    cv::Mat lut(1, 256, CV_8U);
    std::copy(levels.level.begin(), levels.level.end(), lut.ptr<uchar>());
    return lut;
}

void reduce_to_levels(cv::Mat& grid, int d, Dither dither) {
    d = std::clamp(d, 2, 255);
    reduce_any(grid, ToLevels(d), dither, d);
}

}  // namespace tilvane
