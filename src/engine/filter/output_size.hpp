// SPDX-License-Identifier: GPL-3.0-or-later
// Fitting a picture to the output size asked for.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

namespace tilvane {

// Target width and height of the output sizing; no value keeps the size.
struct OutputSize {
    int width = 0;
    int height = 0;
    bool operator==(const OutputSize&) const = default;
};

// Scales to cover the target (area averaging when shrinking, Lanczos when
// enlarging), then cuts the centre. A target side below 1 is raised to 1.
// The picture itself comes back when nothing changes.
cv::Mat resize_to_output(const cv::Mat& image, const std::optional<OutputSize>& output_size);

}  // namespace tilvane
