// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures made ready for the screen; QtGui and OpenCV only, so workers and models may use it.
#pragma once

#include <QImage>
#include <opencv2/core.hpp>

#include "engine/filter/pixelate.hpp"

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

// A picture as the preview draws it: pixels shown one for one, or a dot
// grid standing for its enlargement (each pixel a square of `dot()` picture
// pixels, the first one's top-left at -offset(), cut to `size()`), which the
// preview enlarges as it paints. Cheap to copy (the pixels are shared).
class DotTexture {
  public:
    DotTexture() = default;
    // Shown one for one.
    DotTexture(QImage picture);  // NOLINT: every picture is a texture
    DotTexture(QImage cells, int dot, QPoint offset, QSize size);

    const QImage& pixels() const { return pixels_; }
    int dot() const { return dot_; }
    QPoint offset() const { return offset_; }
    // The picture it stands for.
    QSize size() const { return size_; }
    bool is_null() const { return pixels_.isNull(); }
    bool is_grid() const { return dot_ > 1 || !offset_.isNull(); }
    // The picture at its size, one pixel each (made now for a grid).
    QImage to_image() const;
    // The same picture on screen.
    bool operator==(const DotTexture& other) const;

  private:
    QImage pixels_;
    int dot_ = 1;
    QPoint offset_;
    QSize size_;
};

// A still's dot grid ready for the screen; made from its full-size picture
// instead where the grid cannot be shown as it is (transparent dots, whose
// checkerboard is laid in picture pixels, or more than `max_side` dots a
// side). Any thread.
DotTexture make_dot_texture(const DotPicture& dots, int max_side = 4096);

}  // namespace tilvane
