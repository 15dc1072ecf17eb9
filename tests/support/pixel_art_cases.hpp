// SPDX-License-Identifier: GPL-3.0-or-later
// Pixel art for grid tests: a sprite, and the same sprite spoilt as pictures found online are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tilvane::testing {

// A sprite of `size` x `size` dots: a background, a few flat shapes with
// dark outlines, a band of dither and single-dot highlights; BGR.
cv::Mat make_sprite(int size, std::uint32_t seed);

// How a sprite is spoilt, in the order applied.
struct Spoiling {
    int scale = 4;                // enlarged by whole pixels per dot
    double cut_x = 0, cut_y = 0;  // shares of a dot cut from the left / top (< 0.4)
    double cut_right = 0, cut_bottom = 0;
    double resize = 1.0;  // then resized by this factor
    int interpolation = cv::INTER_LINEAR;
    double noise = 0;      // Gaussian noise, standard deviation in levels
    int jpeg_quality = 0;  // 0: not compressed
};

// The spoilt picture and the grid it truly has.
struct SpoiltSprite {
    cv::Mat image;
    double pitch_x = 0, pitch_y = 0;
    double origin_x = 0, origin_y = 0;  // where dot 0 starts (negative: cut)
};

SpoiltSprite spoil(const cv::Mat& sprite, const Spoiling& how, std::uint32_t seed);

// A picture with no dot grid: smooth shading at several scales, soft
// shapes and fine grain, as a photo has.
cv::Mat make_photo_like(int width, int height, std::uint32_t seed);

// Frames of a moving sprite on one grid: the sprite enlarged `scale` times
// and shifted `offset` pixels right and down (the cut dots at the far sides
// filled with its edge), rolled one dot sideways each frame.
std::vector<cv::Mat> rolling_sprite(const cv::Mat& sprite, int scale, int offset, int count);

// An H.264 MP4 (4:2:0, even sides) of these BGR frames at `rate`, silent.
void write_clip(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double rate);

}  // namespace tilvane::testing
