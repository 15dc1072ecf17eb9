// SPDX-License-Identifier: GPL-3.0-or-later
// Colour spaces and distances of the colour reduction: sRGB to linear light
// and back, CIELAB and the CIEDE2000 colour difference. Toolkit-free.
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace tilvane {

// Linear light (0-1) of each 8-bit sRGB channel value, in float.
const std::array<float, 256>& srgb_linear();

// The 8-bit sRGB value whose linear light is nearest to `x` (the values
// below 0 or above 1 take 0 or 255). Exact: the boundaries are the midpoints
// of srgb_linear()'s neighbouring entries.
uchar srgb_of_linear(float x);

// CIELAB (D65 white) of an 8-bit sRGB colour given as BGR.
std::array<double, 3> to_cielab(cv::Vec3b bgr);

// CIELAB in two steps, from linear R, G and B: the three compressed
// responses f(X/Xn), f(Y/Yn), f(Z/Zn), each rising with every channel, and
// the linear map from them to L*, a* and b*.
std::array<double, 3> cielab_responses(double r, double g, double b);
std::array<double, 3> cielab_of_responses(const std::array<double, 3>& f);

// The CIEDE2000 difference of two CIELAB colours (kL = kC = kH = 1), as
// Sharma, Wu and Dalal (2005) give it.
double ciede2000(const std::array<double, 3>& lab1, const std::array<double, 3>& lab2);

// CIEDE2000 is never larger than this many times the CIELAB (1976)
// distance: a' grows by at most half, every weight is at least one, and the
// rotation term adds at most sin 60° of the chroma and hue parts.
inline constexpr double CIEDE2000_OVER_CIELAB = 2.06;

}  // namespace tilvane
