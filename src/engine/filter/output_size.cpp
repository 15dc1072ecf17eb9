// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/output_size.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tilvane {

// Brings a picture to a requested size by one scaling step, followed by a centre cut when the
// proportions differ. Ratios of width to height less than 0.01 apart skip the cut and are
// stretched directly to the target.
cv::Mat resize_to_output(const cv::Mat& image, const std::optional<OutputSize>& output_size) {
    if (!output_size) return image;
    const int w = image.cols;
    const int h = image.rows;
    const int tw = std::max(1, output_size->width);
    const int th = std::max(1, output_size->height);
    // Area averaging keeps detail without aliasing when shrinking; Lanczos
    // keeps edges sharp when enlarging.
    const auto resized = [&](cv::Size to) {
        if (to == cv::Size(w, h)) return image;
        cv::Mat out;
        const bool shrinking = to.width * to.height < w * h;
        cv::resize(image, out, to, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LANCZOS4);
        return out;
    };
    if (std::abs(static_cast<double>(w) / h - static_cast<double>(tw) / th) < 0.01)
        return resized({tw, th});
    const double scale = std::max(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    // The cast drops fractions, so the maximum keeps the cut inside the scaled picture. For
    // 400x300 to 200x200 the scale is 0.667, the scaled width 266 and the left offset 33.
    const int sw = std::max(tw, static_cast<int>(w * scale));
    const int sh = std::max(th, static_cast<int>(h * scale));
    const cv::Mat scaled = resized({sw, sh});
    const int x = (sw - tw) / 2;
    const int y = (sh - th) / 2;
    return scaled(cv::Rect(x, y, tw, th)).clone();
}

}  // namespace tilvane
