// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/color_distance.hpp"

#include <algorithm>
#include <cmath>

namespace tilvane {

namespace {

constexpr double PI = 3.14159265358979323846;

double deg(double rad) {
    return rad * 180.0 / PI;
}
double rad(double deg) {
    return deg * PI / 180.0;
}

// 25 to the seventh power, a constant of the CIEDE2000 formula.
constexpr double POW25_7 = 6103515625.0;

double seventh(double x) {
    const double x2 = x * x;
    return x2 * x2 * x2 * x;
}

// Boundaries between neighbouring 8-bit values in linear light, and for
// each of 4096 equal steps of linear light the value at its start, so that
// a value is found by a look and at most a few steps.
struct Encoder {
    // mid[k] lies halfway between values k and k + 1. The entries rise with k, which both the
    // count below and the search in srgb_of_linear rely on.
    std::array<float, 255> mid{};
    std::array<uchar, 4097> start{};
    Encoder() {
        const auto& lin = srgb_linear();
        for (int k = 0; k < 255; ++k) mid[k] = (lin[k] + lin[k + 1]) * 0.5f;
        for (int i = 0; i <= 4096; ++i) {
            const float x = static_cast<float>(i) / 4096.0f;
            // The number of boundaries below x is the 8-bit value x falls to, at most 255.
            start[i] = static_cast<uchar>(
                std::count_if(mid.begin(), mid.end(), [&](float m) { return m < x; }));
        }
    }
};

}  // namespace

// Built once, on first use, and indexed by the 8-bit channel value.
const std::array<float, 256>& srgb_linear() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) {
            // The curve is a straight line near black and a power above it: 10 / 255 = 0.039 takes
            // the line, 11 / 255 = 0.043 the power.
            const double c = v / 255.0;
            t[v] =
                static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return table;
}

uchar srgb_of_linear(float x) {
    static const Encoder encoder;
    // Written as a negation so that NaN also ends here. With the next test it keeps the table
    // index within 0 to 4095.
    if (!(x > 0.0f)) return 0;
    if (x >= 1.0f) return 255;
    // The start of a step is never above x, so its value can only be too low and the search needs
    // to go upwards only. An x exactly on a boundary stays with the lower value.
    int c = encoder.start[static_cast<int>(x * 4096.0f)];
    while (c < 255 && x > encoder.mid[c]) ++c;
    return static_cast<uchar>(c);
}

// Takes linear light, not 8-bit or gamma-coded values; white (1, 1, 1) gives responses of about 1
// each.
std::array<double, 3> cielab_responses(double r, double g, double b) {
    // sRGB's matrix to XYZ, each row divided by the D65 white's value.
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    const auto f = [](double t) {
        // The two branches meet at E: K * E is 8, and (8 + 16) / 116 = 6 / 29, the cube root of E.
        constexpr double E = 216.0 / 24389.0, K = 24389.0 / 27.0;
        return t > E ? std::cbrt(t) : (K * t + 16.0) / 116.0;
    };
    return {f(x), f(y), f(z)};
}

// Yields L, a, b. Equal responses, as greys have, make a and b zero.
std::array<double, 3> cielab_of_responses(const std::array<double, 3>& f) {
    return {116.0 * f[1] - 16.0, 500.0 * (f[0] - f[1]), 200.0 * (f[1] - f[2])};
}

std::array<double, 3> to_cielab(cv::Vec3b bgr) {
    double lin[3];
    for (int c = 0; c < 3; ++c) {
        // The pixel is stored blue first, so 2 - c reads red, green, blue in turn.
        const double v = bgr[2 - c] / 255.0;
        lin[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return cielab_of_responses(cielab_responses(lin[0], lin[1], lin[2]));
}

double ciede2000(const std::array<double, 3>& lab1, const std::array<double, 3>& lab2) {
    const double c1 = std::hypot(lab1[1], lab1[2]), c2 = std::hypot(lab2[1], lab2[2]);
    const double c_mean7 = seventh((c1 + c2) / 2.0);
    // Stretches the a axis for weak colours: g is 0.5 at zero chroma and nears 0 for strong ones.
    const double g = 0.5 * (1.0 - std::sqrt(c_mean7 / (c_mean7 + POW25_7)));
    const double a1 = (1.0 + g) * lab1[1], a2 = (1.0 + g) * lab2[1];
    const double cp1 = std::hypot(a1, lab1[2]), cp2 = std::hypot(a2, lab2[2]);
    const auto hue = [](double b, double a) {
        if (a == 0.0 && b == 0.0) return 0.0;
        const double h = deg(std::atan2(b, a));
        return h < 0.0 ? h + 360.0 : h;
    };
    const double h1 = hue(lab1[2], a1), h2 = hue(lab2[2], a2);

    const double dl = lab2[0] - lab1[0];
    const double dc = cp2 - cp1;
    double dh = 0.0;
    // A grey has no hue, so the hue difference stays 0 when either chroma is zero.
    if (cp1 * cp2 != 0.0) {
        dh = h2 - h1;
        // Takes the shorter way round the circle: from 350 to 10 degrees is -340, which becomes
        // 20.
        if (dh > 180.0) dh -= 360.0;
        if (dh < -180.0) dh += 360.0;
    }
    const double d_big_h = 2.0 * std::sqrt(cp1 * cp2) * std::sin(rad(dh / 2.0));

    const double l_mean = (lab1[0] + lab2[0]) / 2.0;
    const double cp_mean = (cp1 + cp2) / 2.0;
    double h_mean = h1 + h2;
    // With a grey the sum is left undivided; the grey's hue counts as 0, so the sum is the other
    // colour's hue.
    if (cp1 * cp2 != 0.0) {
        if (std::abs(h1 - h2) <= 180.0) {
            h_mean /= 2.0;
        } else {
            // The mean must lie on the shorter arc: 350 and 10 give 0, not 180, and 200 and 10
            // give 285, not 105.
            h_mean = h_mean < 360.0 ? (h_mean + 360.0) / 2.0 : (h_mean - 360.0) / 2.0;
        }
    }
    const double t = 1.0 - 0.17 * std::cos(rad(h_mean - 30.0)) +
                     0.24 * std::cos(rad(2.0 * h_mean)) + 0.32 * std::cos(rad(3.0 * h_mean + 6.0)) -
                     0.20 * std::cos(rad(4.0 * h_mean - 63.0));
    // The rotation is for blues: d_theta peaks at 30 degrees for a mean hue of 275 and is down to
    // about 11 at 250 or 300.
    const double from_blue = (h_mean - 275.0) / 25.0;
    const double d_theta = 30.0 * std::exp(-from_blue * from_blue);
    const double cp_mean7 = seventh(cp_mean);
    const double rc = 2.0 * std::sqrt(cp_mean7 / (cp_mean7 + POW25_7));
    const double l50 = (l_mean - 50.0) * (l_mean - 50.0);
    // Lightness differences count fully at a mean of 50 and less towards black and white, where sl
    // reaches about 1.75.
    const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    const double sc = 1.0 + 0.045 * cp_mean;
    const double sh = 1.0 + 0.015 * cp_mean * t;
    const double rt = -std::sin(rad(2.0 * d_theta)) * rc;
    const double xl = dl / sl, xc = dc / sc, xh = d_big_h / sh;
    // The cross term is the only one that can be negative. As rt stays above -2, it cannot
    // outweigh the squares of xc and xh, so the root's argument is not negative beyond rounding.
    return std::sqrt(xl * xl + xc * xc + xh * xh + rt * xc * xh);
}

}  // namespace tilvane
