// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/reference_filter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/pixelate.hpp"

namespace tilvane::testing {

namespace {

// Each step is one pass over every value of the full-size picture, as the
// documented order has it.
template <typename T, typename F>
void each(cv::Mat& m, F f) {
    CV_Assert(m.isContinuous());
    T* p = m.ptr<T>();
    const size_t n = m.total() * m.channels();
    for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}

void reduce(cv::Mat& colour, int d) {
    cv::Mat v16;
    colour.convertTo(v16, CV_16U);
    each<ushort>(v16, [d](ushort v) {
        const unsigned q = (static_cast<unsigned>(v) + d / 2) / d * d;
        return static_cast<ushort>(std::min(q, 255u));
    });
    v16.convertTo(colour, CV_8U);
}

void truncate_to_8bit(cv::Mat& f, cv::Mat& out) {
    out.create(f.size(), CV_MAKETYPE(CV_8U, f.channels()));
    const float* s = f.ptr<float>();
    uchar* d = out.ptr<uchar>();
    const size_t n = f.total() * f.channels();
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uchar>(s[i]);
}

void adjust(cv::Mat& colour, int brightness, int contrast, int saturation, int hue_shift) {
    cv::Mat f;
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
    cv::cvtColor(hsv, colour, cv::COLOR_HSV2BGR);
}

}  // namespace

cv::Mat pixelate_reference(const cv::Mat& image, int dot_size, std::string_view color_level,
                           int brightness, int contrast, int saturation, int hue_shift) {
    const int w = image.cols, h = image.rows;
    std::vector<cv::Mat> ch;
    cv::split(image, ch);
    cv::Mat alpha;
    if (ch.size() == 4) {
        alpha = ch[3].clone();
        ch.pop_back();
    }
    cv::Mat colour;
    cv::merge(ch, colour);
    const int cols = dot_size > 0 ? w / dot_size : 0;
    const int rows = dot_size > 0 ? h / dot_size : 0;
    if (dot_size > 1 && cols >= 1 && rows >= 1) {
        cv::Mat small;
        cv::resize(colour, small, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
        cv::resize(small, colour, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        if (!alpha.empty()) {
            cv::resize(alpha, small, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
            cv::resize(small, alpha, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        }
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

}  // namespace tilvane::testing
