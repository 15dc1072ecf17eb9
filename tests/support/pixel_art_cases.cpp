// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/pixel_art_cases.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/video/av_util.hpp"
#include "engine/video/mp4_writer.hpp"

namespace tilvane::testing {

// Draws seeded pictures whose dot grid is known, or absent, and encodes lists of frames as video.
// make_sprite gives one pixel per dot; spoil enlarges such a sprite, damages it and works out the
// grid left in the result, while rolling_sprite turns it into frames that write_clip can encode.
// make_photo_like is the counterpart without a grid. Each random draw moves its generator on, so
// adding, removing or reordering draws changes what follows for the same seed.
cv::Mat make_sprite(int size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Colours far apart, as a sprite's palette is.
    const std::vector<cv::Vec3b> palette = {
        {40, 30, 25},    {200, 170, 90}, {60, 140, 220},  {70, 190, 80},  {210, 80, 150},
        {240, 240, 235}, {30, 60, 160},  {120, 110, 100}, {20, 200, 250}, {150, 40, 40}};
    cv::Mat s(size, size, CV_8UC3, cv::Scalar(palette[uni(1, 2)]));
    const cv::Vec3b outline = palette[0];
    for (int k = 0; k < 4; ++k) {
        const cv::Vec3b fill = palette[uni(3, 9)];
        const cv::Point c(uni(size / 5, size * 4 / 5), uni(size / 5, size * 4 / 5));
        const cv::Size axes(uni(size / 8, size / 3), uni(size / 8, size / 3));
        cv::ellipse(s, c, axes, uni(0, 90), 0, 360, cv::Scalar(fill), cv::FILLED, cv::LINE_8);
        cv::ellipse(s, c, axes, uni(0, 90), 0, 360, cv::Scalar(outline), 1, cv::LINE_8);
    }
    // The three dither rows stay inside the sprite. uni needs its low end no higher than its high
    // end, so size must be at least 6.
    const int y0 = uni(1, size - 5);
    // Odd rows are shifted by one dot, making a checkerboard; for size 16 even rows light dots 1,
    // 3 to 13 and odd rows 2, 4 to 14.
    for (int y = y0; y < y0 + 3; ++y)
        for (int x = 1; x < size - 1; x += 2) s.at<cv::Vec3b>(y, x + (y & 1)) = palette[5];
    for (int k = 0; k < size / 4; ++k)
        s.at<cv::Vec3b>(uni(1, size - 2), uni(1, size - 2)) = palette[uni(5, 9)];
    return s;
}

SpoiltSprite spoil(const cv::Mat& sprite, const Spoiling& how, std::uint32_t seed) {
    cv::Mat big;
    cv::resize(sprite, big, {}, how.scale, how.scale, cv::INTER_NEAREST);
    // Shares of a dot become whole pixels, rounded down: 0.3 of a dot at scale 4 cuts 1 pixel.
    const int left = static_cast<int>(std::floor(how.cut_x * how.scale));
    const int top = static_cast<int>(std::floor(how.cut_y * how.scale));
    const int right = static_cast<int>(std::floor(how.cut_right * how.scale));
    const int bottom = static_cast<int>(std::floor(how.cut_bottom * how.scale));
    const cv::Mat cut = big(cv::Rect(left, top, big.cols - left - right, big.rows - top - bottom));
    SpoiltSprite out;
    cv::Size size(static_cast<int>(std::lround(cut.cols * how.resize)),
                  static_cast<int>(std::lround(cut.rows * how.resize)));
    if (size == cut.size()) {
        out.image = cut.clone();
    } else {
        cv::resize(cut, out.image, size, 0, 0, how.interpolation);
    }
    // This is the ratio really reached after rounding: 63 pixels resized by 0.8 become 50, so rx
    // is 0.794 and a pitch of 4 becomes 3.175, not 3.2.
    const double rx = static_cast<double>(size.width) / cut.cols;
    const double ry = static_cast<double>(size.height) / cut.rows;
    out.pitch_x = how.scale * rx;
    out.pitch_y = how.scale * ry;
    out.origin_x = -left * rx;
    out.origin_y = -top * ry;
    // Nearest-neighbour resizing reads the source at each pixel's left
    // edge, not its centre: its boundaries land half a pixel late on average.
    if (how.interpolation == cv::INTER_NEAREST && size != cut.size()) {
        out.origin_x += 0.5;
        out.origin_y += 0.5;
    }
    if (how.noise > 0) {
        cv::Mat noise(out.image.size(), CV_32FC3);
        cv::theRNG().state = seed;
        cv::randn(noise, 0.0, how.noise);
        cv::Mat f;
        // Noise is added in float, so values below 0 or above 255 are clipped only on the way back
        // to 8 bits.
        out.image.convertTo(f, CV_32FC3);
        f += noise;
        f.convertTo(out.image, CV_8UC3);
    }
    // Neither noise nor JPEG changes the picture's size, so the grid worked out above still holds.
    if (how.jpeg_quality > 0) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", out.image, bytes, {cv::IMWRITE_JPEG_QUALITY, how.jpeg_quality});
        out.image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    return out;
}

cv::Mat make_photo_like(int width, int height, std::uint32_t seed) {
    cv::theRNG().state = seed;
    cv::Mat sum(height, width, CV_32FC3, cv::Scalar::all(0));
    // Shading at several scales, coarse ones strongest.
    for (int level = 0; level < 5; ++level) {
        const int cells = 2 << level;
        cv::Mat coarse(cells, cells, CV_32FC3);
        cv::randu(coarse, 0.0, 255.0);
        cv::Mat up;
        cv::resize(coarse, up, sum.size(), 0, 0, cv::INTER_CUBIC);
        // The weights 0.5, 0.25 and so on down to 0.03125 add up to 0.96875, which keeps the mean
        // near mid-grey.
        sum += up * (0.5 / (1 << level));
    }
    // Soft-edged shapes, as objects out of focus are.
    std::mt19937 rng(seed);
    for (int k = 0; k < 12; ++k) {
        const cv::Point c(static_cast<int>(rng() % width), static_cast<int>(rng() % height));
        // The + 1 keeps the modulus above zero for tiny pictures; 200 x 100 gives radii from 5 to
        // 30.
        const int r = 5 + static_cast<int>(rng() % (std::min(width, height) / 4 + 1));
        cv::circle(sum, c, r, cv::Scalar(rng() % 200, rng() % 200, rng() % 200), cv::FILLED,
                   cv::LINE_AA);
    }
    cv::GaussianBlur(sum, sum, {0, 0}, 1.2);
    cv::Mat grain(sum.size(), CV_32FC3);
    // Grain comes after the blur, which would otherwise smooth it away.
    cv::randn(grain, 0.0, 4.0);
    sum += grain;
    cv::Mat out;
    sum.convertTo(out, CV_8UC3);
    return out;
}

std::vector<cv::Mat> rolling_sprite(const cv::Mat& sprite, int scale, int offset, int count) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        // The last shift columns move to the front; after sprite.cols frames the shift is 0 again
        // and the cycle repeats.
        const int shift = i % sprite.cols;
        cv::Mat rolled = sprite.clone();
        if (shift > 0)
            cv::hconcat(sprite.colRange(sprite.cols - shift, sprite.cols),
                        sprite.colRange(0, sprite.cols - shift), rolled);
        cv::Mat big, framed;
        cv::resize(rolled, big, {}, scale, scale, cv::INTER_NEAREST);
        // The borders add one dot in total: 16 dots at scale 4 with offset 1 give 1 + 64 + 3 = 68
        // pixels. offset must lie from 0 to scale.
        cv::copyMakeBorder(big, framed, offset, scale - offset, offset, scale - offset,
                           cv::BORDER_REPLICATE);
        frames.push_back(framed);
    }
    return frames;
}

void write_clip(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                double rate) {
    av_log_set_level(AV_LOG_QUIET);  // as the program keeps the encoder's words
    // The first frame sets the size of the clip; at() throws on an empty list.
    av::Mp4Writer writer(frames.at(0).size(), rate);
    writer.open(path);
    av::Scaler scaler;
    for (const cv::Mat& f : frames) writer.write(*scaler.to_yuv420(f));
    writer.finish();
}

}  // namespace tilvane::testing
