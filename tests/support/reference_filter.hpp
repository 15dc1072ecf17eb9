// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string_view>

#include <opencv2/core.hpp>

namespace tilvane::testing {

// The filter's steps done literally at full resolution, in the documented
// order, with no shortcuts: the oracle for the fast filter.
cv::Mat pixelate_reference(const cv::Mat& image, int dot_size, std::string_view color_level,
                           int brightness, int contrast, int saturation, int hue_shift);

}  // namespace tilvane::testing
