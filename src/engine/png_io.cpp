// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/png_io.hpp"

#include <cstring>

#include <png.h>
#include <opencv2/imgcodecs.hpp>

#include "engine/media.hpp"

namespace tilvane {

namespace {

struct PngImage {
    png_image img;
    PngImage() {
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&img); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

std::optional<cv::Size> png_header_size(const std::vector<unsigned char>& bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.img, bytes.data(), bytes.size()))
        return std::nullopt;
    return cv::Size(static_cast<int>(png.img.width), static_cast<int>(png.img.height));
}

std::optional<cv::Mat> decode_png(const std::vector<unsigned char>& bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.img, bytes.data(), bytes.size()))
        return std::nullopt;
    const std::int64_t pixels = std::int64_t{png.img.width} * png.img.height;
    if (png.img.width == 0 || png.img.height == 0 || pixels > MAX_IMAGE_PIXELS ||
        png.img.width > INT32_MAX / 4 || png.img.height > INT32_MAX)
        return std::nullopt;
    // Transparency in any form (alpha channel, tRNS colour or palette index)
    // is reported as the alpha flag.
    const bool alpha = (png.img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.img.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    // 16-bit files without gAMA/sRGB are taken as sRGB, as viewers show them,
    // so they come down to 8 bits by scaling rather than through a linear curve.
    png.img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    cv::Mat out(static_cast<int>(png.img.height), static_cast<int>(png.img.width),
                alpha ? CV_8UC4 : CV_8UC3);
    if (!png_image_finish_read(&png.img, nullptr, out.data, static_cast<png_int_32>(out.step[0]),
                               nullptr))
        return std::nullopt;
    return out;
}

std::vector<unsigned char> encode_png(const cv::Mat& image) {
    std::vector<unsigned char> out;
    if (!cv::imencode(".png", image, out)) CV_Error(cv::Error::StsError, "PNG encoding failed");
    return out;
}

}  // namespace tilvane
