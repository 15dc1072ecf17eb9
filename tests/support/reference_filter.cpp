// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/reference_filter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/pixelate.hpp"

namespace tilvane::testing {

namespace {

void reduce(cv::Mat& colour, int d) {
    cv::Mat v16;
    colour.convertTo(v16, CV_16U);
    for (auto it = v16.begin<cv::Vec3w>(); it != v16.end<cv::Vec3w>(); ++it)
        for (int c = 0; c < 3; ++c) {
            const unsigned q = (static_cast<unsigned>((*it)[c]) + d / 2) / d * d;
            (*it)[c] = static_cast<ushort>(std::min(q, 255u));
        }
    v16.convertTo(colour, CV_8U);
}

void adjust(cv::Mat& colour, int brightness, int contrast, int saturation, int hue_shift) {
    cv::Mat f;
    colour.convertTo(f, CV_32F);
    for (auto it = f.begin<cv::Vec3f>(); it != f.end<cv::Vec3f>(); ++it)
        for (int c = 0; c < 3; ++c) {
            float x = (*it)[c];
            if (brightness != 0) x = x + static_cast<float>(brightness * 2.55);
            if (contrast != 0)
                x = (x - 128.0f) * static_cast<float>((100.0 + contrast) / 100.0) + 128.0f;
            (*it)[c] = std::trunc(std::clamp(x, 0.0f, 255.0f));
        }
    f.convertTo(colour, CV_8U);  // values are whole numbers already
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
        for (auto it = planes[0].begin<float>(); it != planes[0].end<float>(); ++it) {
            float r = std::fmod(*it + shift, 180.0f);
            if (r < 0) r += 180.0f;
            *it = r;
        }
    }
    if (saturation != 0) {
        const float factor = static_cast<float>((100.0 + saturation) / 100.0);
        for (auto it = planes[1].begin<float>(); it != planes[1].end<float>(); ++it)
            *it = std::clamp(*it * factor, 0.0f, 255.0f);
    }
    for (auto& p : planes) {
        for (auto it = p.begin<float>(); it != p.end<float>(); ++it) *it = std::trunc(*it);
        p.convertTo(p, CV_8U);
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
        if (auto d = color_level_divisor(color_level)) reduce(colour, *d);
        if (brightness || contrast || saturation || hue_shift)
            adjust(colour, brightness, contrast, saturation, hue_shift);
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
