// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/display_texture.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace tilvane {

// Expects 8-bit channels. One channel is spread over red, green and blue, four are blended over a
// checkerboard, and other counts are read as BGR and swapped to RGB, so they need at least three.
QImage bgr_to_texture(const cv::Mat& image) {
    const int w = image.cols, h = image.rows;
    QImage out(w, h, QImage::Format_RGB888);
    const int cn = image.channels();
    for (int y = 0; y < h; ++y) {
        const uchar* s = image.ptr<uchar>(y);
        // Rows are fetched one by one because QImage pads each to a multiple of four bytes: 5
        // pixels take 15 bytes but occupy 16.
        uchar* d = out.scanLine(y);
        for (int x = 0; x < w; ++x, s += cn, d += 3) {
            if (cn == 1) {
                d[0] = d[1] = d[2] = s[0];
            } else if (cn == 4) {
                const float a = s[3] / 255.0f;
                // Squares are 10 px wide and alternate between 200 and 255. A pixel of alpha 0
                // shows the square alone, and one of alpha 255 its own colour.
                const float checker = ((y / 10 + x / 10) % 2 == 0) ? 200.0f : 255.0f;
                d[0] = static_cast<uchar>(s[2] * a + checker * (1.0f - a));
                d[1] = static_cast<uchar>(s[1] * a + checker * (1.0f - a));
                d[2] = static_cast<uchar>(s[0] * a + checker * (1.0f - a));
            } else {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
    }
    return out;
}

// Shrinks to fit and never enlarges: 4000 x 3000 with max_side 1000 becomes 1000 x 750. The floor
// of 1 matters for thin pictures: 5000 x 3 at max_side 100 would otherwise get height 0, which
// cv::resize rejects.
cv::Size display_texture_size(cv::Size picture, int max_side) {
    const int longer = std::max(picture.width, picture.height);
    if (longer <= max_side) return picture;
    const double f = static_cast<double>(max_side) / longer;
    return {std::max(1, static_cast<int>(picture.width * f)),
            std::max(1, static_cast<int>(picture.height * f))};
}

QImage make_display_texture(const cv::Mat& image, int max_side) {
    if (image.empty()) return {};
    // 32-bit pixels are what the painter scales without a conversion first.
    const cv::Size size = display_texture_size(image.size(), max_side);
    if (size == image.size()) return bgr_to_texture(image).convertToFormat(QImage::Format_RGB32);
    cv::Mat small;
    // Resizing comes before the conversion, so fewer pixels are converted and the checkerboard
    // keeps its 10 px squares at the final size. INTER_AREA averages the source pixels, which
    // avoids moiré when shrinking.
    cv::resize(image, small, size, 0, 0, cv::INTER_AREA);
    return bgr_to_texture(small).convertToFormat(QImage::Format_RGB32);
}

// The size is read from pixels_ because picture has been moved from by then, so pixels_ must stay
// declared before size_ in the class.
DotTexture::DotTexture(QImage picture) : pixels_(std::move(picture)), size_(pixels_.size()) {}

DotTexture::DotTexture(QImage cells, int dot, QPoint offset, QSize size)
    : pixels_(std::move(cells)), dot_(std::max(1, dot)), offset_(offset), size_(size) {
    // The preview enlarges a grid word by word.
    if (is_grid() && pixels_.format() != QImage::Format_RGB32 &&
        pixels_.format() != QImage::Format_ARGB32)
        pixels_ = pixels_.convertToFormat(QImage::Format_RGB32);
}

QImage DotTexture::to_image() const {
    if (!is_grid() || pixels_.isNull()) return pixels_;
    QImage out(size_, pixels_.format());
    const int bpp = pixels_.depth() / 8;
    for (int y = 0; y < size_.height(); ++y) {
        // With dot 4 and offset 3, y 0 falls in cell row 0 and y 1 already in row 1, so the first
        // row shows a single pixel. The min repeats the last cell if the size reaches past the
        // grid.
        const int row = std::min((y + offset_.y()) / dot_, pixels_.height() - 1);
        const uchar* s = pixels_.constScanLine(row);
        uchar* d = out.scanLine(y);
        for (int x = 0; x < size_.width(); ++x) {
            const int col = std::min((x + offset_.x()) / dot_, pixels_.width() - 1);
            std::copy_n(s + col * bpp, bpp, d + x * bpp);
        }
    }
    return out;
}

bool DotTexture::operator==(const DotTexture& other) const {
    if (size_ != other.size_) return false;
    // Equal layouts allow comparing just the cells; differing ones may still depict the same
    // picture, so both are enlarged in full, which costs far more.
    if (dot_ == other.dot_ && offset_ == other.offset_) return pixels_ == other.pixels_;
    return to_image() == other.to_image();
}

DotTexture make_dot_texture(const DotPicture& dots, int max_side) {
    if (dots.cells.empty()) return {};
    const bool grid = dots.dot > 1 || dots.offset != cv::Point();
    // The grid is kept only if its cells can be used as they are. Four channels need the
    // checkerboard drawn over the enlarged picture, or its squares would grow with the dots, and
    // too many cells must be shrunk. The limit applies to the cell count, not to the enlarged
    // size.
    if (!grid || dots.cells.channels() == 4 ||
        std::max(dots.cells.cols, dots.cells.rows) > max_side)
        return make_display_texture(grid ? enlarge_dots(dots) : dots.cells, max_side);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // RGB32 is BGRA in memory here, the painter's own format: one pass.
    QImage pixels(dots.cells.cols, dots.cells.rows, QImage::Format_RGB32);
    // A header over the QImage's own memory. Its size and type match what cvtColor produces, so
    // the result is written straight into pixels; on a mismatch OpenCV would allocate a new buffer
    // and leave the image unfilled.
    cv::Mat into(pixels.height(), pixels.width(), CV_8UC4, pixels.bits(),
                 static_cast<size_t>(pixels.bytesPerLine()));
    cv::cvtColor(dots.cells, into, cv::COLOR_BGR2BGRA);
#else
    QImage pixels = bgr_to_texture(dots.cells).convertToFormat(QImage::Format_RGB32);
#endif
    return DotTexture(std::move(pixels), dots.dot, QPoint(dots.offset.x, dots.offset.y),
                      QSize(dots.size.width, dots.size.height));
}

}  // namespace tilvane
