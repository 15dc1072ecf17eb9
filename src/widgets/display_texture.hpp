// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures made ready for the screen; QtGui and OpenCV only, so workers and models may use it.
#pragma once

#include <QImage>
#include <opencv2/core.hpp>

namespace tilvane {

// An 8-bit BGR or BGRA picture as an RGB image for the screen. Transparent
// pixels are blended over a checkerboard of 10 x 10 squares (200 and 255,
// top-left square 200) in single precision, truncated. Grey pictures show
// grey.
QImage bgr_to_texture(const cv::Mat& image);

// A picture for the screen, reduced (area-averaged) to at most `max_side`
// pixels on its longer side first: large enough that 1:1 shows the pixels
// of common photos, small enough to bound the memory of huge ones. Any
// thread: used to make big pictures ready off the UI thread.
QImage make_display_texture(const cv::Mat& image, int max_side = 4096);

// The size make_display_texture gives a picture of `picture`'s size.
cv::Size display_texture_size(cv::Size picture, int max_side = 4096);

}  // namespace tilvane
