// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/display_texture.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace tilvane {

QImage bgr_to_texture(const cv::Mat& image) {
    const int w = image.cols, h = image.rows;
    QImage out(w, h, QImage::Format_RGB888);
    const int cn = image.channels();
    for (int y = 0; y < h; ++y) {
        const uchar* s = image.ptr<uchar>(y);
        uchar* d = out.scanLine(y);
        for (int x = 0; x < w; ++x, s += cn, d += 3) {
            if (cn == 1) {
                d[0] = d[1] = d[2] = s[0];
            } else if (cn == 4) {
                const float a = s[3] / 255.0f;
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
    cv::resize(image, small, size, 0, 0, cv::INTER_AREA);
    return bgr_to_texture(small).convertToFormat(QImage::Format_RGB32);
}

}  // namespace tilvane
