// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/dot_planes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tilvane::av {

namespace {

// BT.601 limited range in 16-bit fixed point: Y = 16 + (65.481 R + 128.553 G
// + 24.966 B) / 255, U and V likewise around 128.
constexpr int SHIFT = 16;
constexpr std::int32_t fixed(double value) {
    return static_cast<std::int32_t>(value / 255.0 * (1 << SHIFT) + (value < 0 ? -0.5 : 0.5));
}
constexpr std::int32_t Y_R = fixed(65.481), Y_G = fixed(128.553), Y_B = fixed(24.966);
constexpr std::int32_t U_R = fixed(-37.797), U_G = fixed(-74.203), U_B = fixed(112.0);
constexpr std::int32_t V_R = fixed(112.0), V_G = fixed(-93.786), V_B = fixed(-18.214);

// Each output pixel's dot along one side: whole dots from -offset, anything
// past the last dot repeating it.
std::vector<int> dot_of_pixel(int pixels, int offset, int dot, int dots) {
    std::vector<int> at(static_cast<size_t>(pixels));
    for (int i = 0; i < pixels; ++i) at[i] = std::min((i + offset) / dot, dots - 1);
    return at;
}

// One row of dots converted: each dot's luma as it is written, its chroma
// still in fixed point so that blocks where dots meet round their mean once.
struct DotRow {
    explicit DotRow(int dots) : luma(static_cast<size_t>(dots)), u(luma.size()), v(luma.size()) {}

    void convert(const cv::Mat& cells, int at) {
        if (row == at) return;
        row = at;
        const uchar* p = cells.ptr<uchar>(at);
        for (size_t c = 0; c < luma.size(); ++c, p += 3) {
            const std::int32_t b = p[0], g = p[1], r = p[2];
            luma[c] = static_cast<std::uint8_t>(
                (Y_R * r + Y_G * g + Y_B * b + (16 << SHIFT) + (1 << (SHIFT - 1))) >> SHIFT);
            u[c] = U_R * r + U_G * g + U_B * b + (128 << SHIFT);
            v[c] = V_R * r + V_G * g + V_B * b + (128 << SHIFT);
        }
    }

    int row = -1;
    std::vector<std::uint8_t> luma;
    std::vector<std::int32_t> u, v;
};

}  // namespace

bool fits_dot_planes(const DotPicture& dots) {
    return !dots.cells.empty() && dots.cells.type() == CV_8UC3 && dots.dot >= 1 &&
           dots.offset.x >= 0 && dots.offset.y >= 0 && dots.size.width >= 2 &&
           dots.size.height >= 2 && dots.size.width % 2 == 0 && dots.size.height % 2 == 0;
}

FramePtr dot_planes(const DotPicture& dots, FramePool& pool) {
    CV_Assert(fits_dot_planes(dots));
    const cv::Mat& cells = dots.cells;
    const int w = dots.size.width, h = dots.size.height;
    const std::vector<int> xs = dot_of_pixel(w, dots.offset.x, dots.dot, cells.cols);
    const std::vector<int> ys = dot_of_pixel(h, dots.offset.y, dots.dot, cells.rows);
    FramePtr out = pool.yuv420(dots.size);
    // The two rows of dots under a pair of picture rows; consecutive pairs
    // mostly share them, so a row is seldom converted twice.
    DotRow top(cells.cols), bottom(cells.cols);
    const int luma_step = out->linesize[0], u_step = out->linesize[1], v_step = out->linesize[2];
    for (int j = 0; j < h / 2; ++j) {
        const int r0 = ys[2 * j], r1 = ys[2 * j + 1];
        if (bottom.row == r0) std::swap(top, bottom);
        top.convert(cells, r0);
        bottom.convert(cells, r1);
        // Picture rows from the row of dots above are copies of it.
        for (int k = 0; k < 2; ++k) {
            const int y = 2 * j + k;
            std::uint8_t* dst = out->data[0] + static_cast<std::ptrdiff_t>(y) * luma_step;
            if (y > 0 && ys[y] == ys[y - 1]) {
                std::memcpy(dst, dst - luma_step, static_cast<size_t>(w));
                continue;
            }
            const std::uint8_t* src = (k ? bottom : top).luma.data();
            for (int x = 0; x < w; ++x) dst[x] = src[xs[x]];
        }
        std::uint8_t* du = out->data[1] + static_cast<std::ptrdiff_t>(j) * u_step;
        std::uint8_t* dv = out->data[2] + static_cast<std::ptrdiff_t>(j) * v_step;
        if (j > 0 && r0 == ys[2 * j - 2] && r1 == ys[2 * j - 1]) {
            std::memcpy(du, du - u_step, static_cast<size_t>(w / 2));
            std::memcpy(dv, dv - v_step, static_cast<size_t>(w / 2));
            continue;
        }
        // A block's chroma is the rounded mean of its four pixels' (exactly
        // its dot's where one dot covers it).
        constexpr int BLOCK_SHIFT = SHIFT + 2;
        constexpr std::int32_t BLOCK_HALF = 1 << (BLOCK_SHIFT - 1);
        for (int i = 0; i < w / 2; ++i) {
            const int c0 = xs[2 * i], c1 = xs[2 * i + 1];
            const std::int32_t su = top.u[c0] + top.u[c1] + bottom.u[c0] + bottom.u[c1];
            const std::int32_t sv = top.v[c0] + top.v[c1] + bottom.v[c0] + bottom.v[c1];
            du[i] = static_cast<std::uint8_t>((su + BLOCK_HALF) >> BLOCK_SHIFT);
            dv[i] = static_cast<std::uint8_t>((sv + BLOCK_HALF) >> BLOCK_SHIFT);
        }
    }
    return out;
}

}  // namespace tilvane::av
