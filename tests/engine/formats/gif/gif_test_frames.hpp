// SPDX-License-Identifier: GPL-3.0-or-later
// Small GIFs to read back for the reader and writer tests: a four-colour
// palette, its colours as decoded, and full frames of one index.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "support/fixtures.hpp"

namespace tilvane::gif_test {

// Palette: 0 red, 1 green, 2 blue, 3 white.
inline const std::vector<testing::Rgb> PALETTE = {
    {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
inline const cv::Vec4b RED{0, 0, 255, 255}, GREEN{0, 255, 0, 255}, BLUE{255, 0, 0, 255},
    WHITE{255, 255, 255, 255}, CLEAR{0, 0, 0, 0};

inline testing::GifFrameSpec full(int index, int disposal = 0) {
    return {0,  0,       4, 4, std::vector<unsigned char>(16, static_cast<unsigned char>(index)),
            {}, disposal};
}

inline cv::Vec4b px(const cv::Mat& m, int x, int y) {
    return m.at<cv::Vec4b>(y, x);
}

}  // namespace tilvane::gif_test
