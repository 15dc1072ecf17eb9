// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/reference_filter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/filter/color_distance.hpp"
#include "engine/filter/pixelate.hpp"

namespace tilvane::testing {

namespace {

// Each step is one pass over every value of the full-size picture, as the
// documented order has it.
template <typename T, typename F>
void each(cv::Mat& m, F f) {
    // The picture is walked as one flat array, so rows must follow each other with no padding.
    CV_Assert(m.isContinuous());
    T* p = m.ptr<T>();
    const size_t n = m.total() * m.channels();
    for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}

void reduce(cv::Mat& colour, int d) {
    each<uchar>(colour, [d](uchar v) { return static_cast<uchar>(level_reference(v, d)); });
}

// The cast drops the fraction, so 200.9 becomes 200. Values must already lie from 0 to 255, since
// converting others to uchar is undefined; adjust sees to that before each call.
void truncate_to_8bit(cv::Mat& f, cv::Mat& out) {
    out.create(f.size(), CV_MAKETYPE(CV_8U, f.channels()));
    const float* s = f.ptr<float>();
    uchar* d = out.ptr<uchar>();
    const size_t n = f.total() * f.channels();
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uchar>(s[i]);
}

// 8-bit HSV (hue 0-179) back to BGR, one pixel at a time by the sector
// formula in float, rounded to the nearest level. Not cv::cvtColor: that
// rounds in its scalar code and truncates in its vector loop, so its result
// depends on where a pixel lies in its row.
void hsv_to_bgr(const cv::Mat& hsv, cv::Mat& bgr) {
    bgr.create(hsv.size(), CV_8UC3);
    for (int y = 0; y < hsv.rows; ++y)
        for (int x = 0; x < hsv.cols; ++x) {
            const cv::Vec3b p = hsv.at<cv::Vec3b>(y, x);
            const float s = p[1] * (1.0f / 255.0f), v = p[2] * (1.0f / 255.0f);
            // One unit of h is a 60 degree sector: hue 45 gives about 1.5, hence sector 1 with 0.5
            // left over.
            float h = p[0] * (6.0f / 180.0f);
            const int sector = static_cast<int>(std::floor(h));
            h -= static_cast<float>(sector);
            const float low = v * (1.0f - s), falling = v * (1.0f - s * h),
                        rising = v * (1.0f - s * (1.0f - h));
            float r = v, g = v, b = v;
            // Without saturation the hue means nothing and all three channels stay at v. The
            // highest hue, 179, falls in sector 5, the default case.
            if (p[1] != 0) switch (sector) {
                    case 0:
                        r = v, g = rising, b = low;
                        break;
                    case 1:
                        r = falling, g = v, b = low;
                        break;
                    case 2:
                        r = low, g = v, b = rising;
                        break;
                    case 3:
                        r = low, g = falling, b = v;
                        break;
                    case 4:
                        r = rising, g = low, b = v;
                        break;
                    default:
                        r = v, g = low, b = falling;
                        break;
                }
            bgr.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(b * 255.0f),
                                       cv::saturate_cast<uchar>(g * 255.0f),
                                       cv::saturate_cast<uchar>(r * 255.0f)};
        }
}

void adjust(cv::Mat& colour, int brightness, int contrast, int saturation, int hue_shift) {
    cv::Mat f;
    // Float, with no clamping between brightness and contrast: 200 at brightness 50 and contrast
    // -50 goes to 327.5, then 227.75, stored as 227. Clamping in between would give 191.
    colour.convertTo(f, CV_32F);
    if (brightness != 0) {
        const float add = static_cast<float>(brightness * 2.55);
        each<float>(f, [add](float x) { return x + add; });
    }
    if (contrast != 0) {
        const float factor = static_cast<float>((100.0 + contrast) / 100.0);
        each<float>(f, [factor](float x) { return (x - 128.0f) * factor + 128.0f; });
    }
    each<float>(f, [](float x) { return std::clamp(x, 0.0f, 255.0f); });
    truncate_to_8bit(f, colour);
    if (saturation == 0 && hue_shift == 0) return;
    // This grey is weighted brightness. Zero saturation in HSV would keep the largest channel
    // instead: pure blue gives 29 here, not 255. A hue shift means nothing on grey and is skipped.
    if (saturation <= -100) {
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
        return;
    }
    cv::Mat hsv;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    std::vector<cv::Mat> planes;
    cv::split(hsv, planes);
    for (auto& p : planes) p.convertTo(p, CV_32F);
    if (hue_shift != 0) {
        const float shift = static_cast<float>(hue_shift / 2.0);
        each<float>(planes[0], [shift](float h) {
            // fmod keeps the sign of its argument, so negatives are moved up a turn: hue 10
            // shifted by -60 degrees gives -20, then 160.
            float r = std::fmod(h + shift, 180.0f);
            return r < 0 ? r + 180.0f : r;
        });
    }
    if (saturation != 0) {
        const float factor = static_cast<float>((100.0 + saturation) / 100.0);
        each<float>(planes[1], [factor](float x) { return x * factor; });
    }
    each<float>(planes[1], [](float x) { return std::clamp(x, 0.0f, 255.0f); });
    for (auto& p : planes) {
        cv::Mat b;
        truncate_to_8bit(p, b);
        p = b;
    }
    cv::merge(planes, hsv);
    hsv_to_bgr(hsv, colour);
}

}  // namespace

namespace {

// Round half up of num / den, for den > 0.
long long rounded(long long num, long long den) {
    // Doubling both sides keeps the half exact in integers: 7 / 2 becomes 16 / 4 = 4. num must not
    // be negative, as the division truncates towards zero.
    return (2 * num + den) / (2 * den);
}

// Every pixel of each dot x dot cell (laid from the top left, partial at
// the right and bottom) takes the alpha-weighted mean of `pick`'s pixels of
// that cell; alpha is the mean alpha of those pixels.
void fill_cells(const cv::Mat& image, int dot, DotColor mode, cv::Mat& out) {
    out.create(image.size(), image.type());
    const int cn = image.channels();
    for (int y0 = 0; y0 < image.rows; y0 += dot)
        for (int x0 = 0; x0 < image.cols; x0 += dot) {
            const int x1 = std::min(x0 + dot, image.cols), y1 = std::min(y0 + dot, image.rows);
            int px0 = x0, px1 = x1, py0 = y0, py1 = y1;
            if (mode == DotColor::sample) {
                // The middle pixel, or the middle two of an even side.
                px0 = x0 + (x1 - x0 - 1) / 2, px1 = x0 + (x1 - x0) / 2 + 1;
                py0 = y0 + (y1 - y0 - 1) / 2, py1 = y0 + (y1 - y0) / 2 + 1;
            }
            long long colour[3] = {0, 0, 0}, alpha = 0, n = 0;
            for (int y = py0; y < py1; ++y)
                for (int x = px0; x < px1; ++x) {
                    const uchar* p = image.ptr<uchar>(y) + x * cn;
                    const long long a = cn == 4 ? p[3] : 1;
                    for (int c = 0; c < 3; ++c) colour[c] += p[c] * a;
                    alpha += a;
                    ++n;
                }
            uchar value[4] = {0, 0, 0, 0};
            // A wholly transparent cell has no weight to divide by and becomes 0.
            for (int c = 0; c < 3; ++c)
                value[c] = alpha ? static_cast<uchar>(rounded(colour[c], alpha)) : 0;
            // Divided by the pixel count, not the weight: one opaque and one clear pixel give 128,
            // while the colour is the opaque one's alone.
            if (cn == 4) value[3] = static_cast<uchar>(rounded(alpha, n));
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) std::copy_n(value, cn, out.ptr<uchar>(y) + x * cn);
        }
}

}  // namespace

cv::Mat pixelate_reference(const cv::Mat& image, int dot_size, std::string_view color_level,
                           int brightness, int contrast, int saturation, int hue_shift,
                           DotColor mode) {
    // A dot of 1 or less, or larger than one of the sides, switches off the adjustments and the
    // colour levels as well as the cells.
    const bool cut = dot_size > 1 && image.cols >= dot_size && image.rows >= dot_size;
    cv::Mat cells = image;
    if (cut) fill_cells(image, dot_size, mode, cells);
    std::vector<cv::Mat> ch;
    cv::split(cells, ch);
    cv::Mat alpha;
    // Alpha is set aside so that adjust and reduce touch colour only and the HSV conversion gets
    // three channels.
    if (ch.size() == 4) {
        alpha = ch[3].clone();
        ch.pop_back();
    }
    cv::Mat colour;
    cv::merge(ch, colour);
    if (cut) {
        // Adjusting comes before reducing; the other way round the results could leave the chosen
        // levels.
        if (brightness || contrast || saturation || hue_shift)
            adjust(colour, brightness, contrast, saturation, hue_shift);
        if (auto d = color_level_divisor(color_level)) reduce(colour, *d);
    }
    if (alpha.empty()) return colour;
    std::vector<cv::Mat> out;
    cv::split(colour, out);
    out.push_back(alpha);
    cv::Mat joined;
    cv::merge(out, joined);
    return joined;
}

std::array<double, 3> oklab_reference(cv::Vec3b bgr) {
    double lin[3];
    for (int c = 0; c < 3; ++c) {
        const double v = bgr[2 - c] / 255.0;
        lin[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    // Each row of weights adds up to 1, so white gives 1 for l, m and s, and hence a first value
    // of 1 with the other two near 0.
    const double l =
        std::cbrt(0.4122214708 * lin[0] + 0.5363325363 * lin[1] + 0.0514459929 * lin[2]);
    const double m =
        std::cbrt(0.2119034982 * lin[0] + 0.6806995451 * lin[1] + 0.1073969566 * lin[2]);
    const double s =
        std::cbrt(0.0883024619 * lin[0] + 0.2817188376 * lin[1] + 0.6299787005 * lin[2]);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

int nearest_reference(const std::vector<cv::Vec3b>& colors, cv::Vec3b bgr, bool ciede2000) {
    const auto x = oklab_reference(bgr);
    int best = 0;
    double best_d = 1e300;
    for (size_t i = 0; i < colors.size(); ++i) {
        if (ciede2000) {
            const double d = tilvane::ciede2000(to_cielab(bgr), to_cielab(colors[i]));
            // Strictly less, so the earlier of two equally near colours wins; an empty list gives
            // 0.
            if (d < best_d) {
                best_d = d;
                best = static_cast<int>(i);
            }
            continue;
        }
        const auto p = oklab_reference(colors[i]);
        const double d = (x[0] - p[0]) * (x[0] - p[0]) + (x[1] - p[1]) * (x[1] - p[1]) +
                         (x[2] - p[2]) * (x[2] - p[2]);
        if (d < best_d) {
            best_d = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

int level_reference(int v, int d) {
    // At least one step, so a large d still leaves 0 and 255. For d = 64, 255 / 64 rounds to 4
    // steps and the levels are 0, 64, 128, 191 and 255.
    const int steps = std::max(1, static_cast<int>(std::lround(255.0 / d)));
    int best = 0;
    for (int k = 0; k <= steps; ++k) {
        const int level = static_cast<int>(std::lround(k * 255.0 / steps));
        // Levels rise with k, so <= gives a tie to the higher one: 32 lies midway between 0 and 64
        // and becomes 64.
        if (std::abs(level - v) <= std::abs(best - v)) best = level;
    }
    return best;
}

// Error diffusion in linear light: each dot's colour plus the error it has received goes to
// quantise, and what the answer misses is shared among dots not yet visited. lowest and highest
// bound each channel, which keeps the carried error from growing without end.
cv::Mat diffuse_reference(const cv::Mat& grid, Dither kernel,
                          const std::function<cv::Vec3b(cv::Vec3b)>& quantise, cv::Vec3b lowest,
                          cv::Vec3b highest) {
    struct Share {
        int dx, dy;
        float weight;
    };
    const bool floyd = kernel == Dither::floyd_steinberg;
    // Floyd-Steinberg passes on the whole error; any other kernel value takes the second set,
    // whose six eighths pass on three quarters.
    const std::vector<Share> shares =
        floyd ? std::vector<Share>{{1, 0, 7.0f / 16},
                                   {-1, 1, 3.0f / 16},
                                   {0, 1, 5.0f / 16},
                                   {1, 1, 1.0f / 16}}
              : std::vector<Share>{{1, 0, 0.125f}, {2, 0, 0.125f}, {-1, 1, 0.125f},
                                   {0, 1, 0.125f}, {1, 1, 0.125f}, {0, 2, 0.125f}};
    float lin[256];
    for (int v = 0; v < 256; ++v) {
        const double c = v / 255.0;
        lin[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    // The 8-bit value nearest in linear light: how many midpoints lie below.
    const auto encode = [&](float x) {
        // lin rises with k, so the count is itself the nearest value; inputs below 0 give 0 and
        // above 1 give 255.
        int n = 0;
        for (int k = 0; k < 255; ++k)
            if ((lin[k] + lin[k + 1]) * 0.5f < x) ++n;
        return static_cast<uchar>(n);
    };
    const float weight[3] = {0.0722f, 0.7152f, 0.2126f};  // B, G, R
    float reach_lo[3], reach_hi[3], room_lo[3], room_hi[3];
    for (int c = 0; c < 3; ++c) {
        reach_lo[c] = lin[lowest[c]];
        reach_hi[c] = lin[highest[c]];
        // With error added, a value may go half a range beyond: a channel reaching 0 to 1 has room
        // from -0.5 to 1.5.
        const float margin = (reach_hi[c] - reach_lo[c]) * 0.5f;
        room_lo[c] = reach_lo[c] - margin;
        room_hi[c] = reach_hi[c] + margin;
    }
    // Clamps w and gives the brightness lost to channels that still have room. With a range of 0
    // to 1, B, G, R of 0.5, 0.5, 1.2 lose 0.2 x 0.2126 = 0.0425; shared over a weight of 0.7874,
    // that adds 0.054 to blue and green. An addition may overshoot in turn, hence the rounds.
    const auto hold = [&](float* w, const float* lo, const float* hi) {
        for (int round = 0; round < 4; ++round) {
            float lost = 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float held = std::clamp(w[c], lo[c], hi[c]);
                lost += (w[c] - held) * weight[c];
                w[c] = held;
            }
            bool room[3];
            float free = 0.0f;
            for (int c = 0; c < 3; ++c) {
                // lost is positive when more was cut from above than from below, so room is then
                // needed upwards, otherwise downwards.
                room[c] = lost > 0.0f ? w[c] < hi[c] : w[c] > lo[c];
                if (room[c]) free += weight[c];
            }
            if (lost == 0.0f || free == 0.0f) return;
            const float add = lost / free;
            for (int c = 0; c < 3; ++c)
                if (room[c]) w[c] += add;
        }
        // The last round may have pushed a channel out again; this clamp makes the bounds certain.
        for (int c = 0; c < 3; ++c) w[c] = std::clamp(w[c], lo[c], hi[c]);
    };
    cv::Mat out = grid.clone();
    std::vector<cv::Vec3f> sums(static_cast<size_t>(grid.rows) * grid.cols);
    const int cn = grid.channels();
    for (int y = 0; y < grid.rows; ++y)
        for (int i = 0; i < grid.cols; ++i) {
            const bool back = y % 2 == 1;
            const int x = back ? grid.cols - 1 - i : i;
            uchar* p = out.ptr<uchar>(y) + x * cn;
            // Dots with alpha below 128 keep their colour and pass on nothing; error sent to them
            // is dropped.
            if (cn == 4 && p[3] < 128) continue;
            const cv::Vec3f& sum = sums[static_cast<size_t>(y) * grid.cols + x];
            float want[3];
            for (int c = 0; c < 3; ++c) want[c] = lin[p[c]];
            // The dot's own colour is brought within reach first; otherwise a colour beyond the
            // palette's range would add fresh error at every dot.
            hold(want, reach_lo, reach_hi);
            for (int c = 0; c < 3; ++c) want[c] += sum[c];
            hold(want, room_lo, room_hi);
            const cv::Vec3b q = quantise({encode(want[0]), encode(want[1]), encode(want[2])});
            for (int c = 0; c < 3; ++c) p[c] = q[c];
            for (const Share& s : shares) {
                // dx is mirrored on backward rows, so shares meant for dots ahead reach dots not
                // yet done.
                const int tx = x + (back ? -s.dx : s.dx), ty = y + s.dy;
                if (tx < 0 || tx >= grid.cols || ty >= grid.rows) continue;
                // The error is measured from the held value, so an excess that hold could not
                // place is not passed on.
                for (int c = 0; c < 3; ++c)
                    sums[static_cast<size_t>(ty) * grid.cols + tx][c] +=
                        (want[c] - lin[q[c]]) * s.weight;
            }
        }
    return out;
}

}  // namespace tilvane::testing
