// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/png.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <png.h>
#include <opencv2/imgcodecs.hpp>

#include "engine/formats/limits.hpp"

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

namespace {

std::uint32_t bgra_key(const uchar* p, int cn) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t(cn == 4 ? p[3] : 255) << 24;
}

// The colour table (BGRA keys) and each pixel's index, or no value when the
// picture cannot be written against the palette.
struct Indexed {
    std::vector<std::uint32_t> table;
    cv::Mat indices;
};

std::optional<Indexed> index_against(const cv::Mat& image, const Palette& palette) {
    const int cn = image.channels();
    std::unordered_map<std::uint32_t, int> palette_index;
    for (size_t i = 0; i < palette.colors.size(); ++i) {
        const cv::Vec3b c = palette.colors[i];
        palette_index.emplace(bgra_key(c.val, 3), static_cast<int>(i));
    }
    // First pass: which palette colours are used, and the other values.
    std::vector<bool> used(palette.colors.size(), false);
    std::vector<std::uint32_t> others;
    std::unordered_map<std::uint32_t, int> other_index;
    for (int y = 0; y < image.rows; ++y) {
        const uchar* p = image.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x, p += cn) {
            const std::uint32_t k = bgra_key(p, cn);
            if (k >> 24 == 255) {
                const auto it = palette_index.find(k);
                if (it == palette_index.end()) return std::nullopt;
                used[static_cast<size_t>(it->second)] = true;
            } else if (other_index.emplace(k, static_cast<int>(others.size())).second) {
                others.push_back(k);
                if (others.size() > 256) return std::nullopt;
            }
        }
    }
    Indexed out;
    std::vector<int> position(palette.colors.size(), -1);
    const bool all = palette.colors.size() + others.size() <= 256;
    for (size_t i = 0; i < palette.colors.size(); ++i) {
        if (!all && !used[i]) continue;
        position[i] = static_cast<int>(out.table.size());
        out.table.push_back(bgra_key(palette.colors[i].val, 3));
    }
    const int first_other = static_cast<int>(out.table.size());
    out.table.insert(out.table.end(), others.begin(), others.end());
    if (out.table.size() > 256) return std::nullopt;
    out.indices.create(image.size(), CV_8U);
    for (int y = 0; y < image.rows; ++y) {
        const uchar* p = image.ptr<uchar>(y);
        uchar* d = out.indices.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x, p += cn) {
            const std::uint32_t k = bgra_key(p, cn);
            d[x] = static_cast<uchar>(k >> 24 == 255
                                          ? position[static_cast<size_t>(palette_index.at(k))]
                                          : first_other + other_index.at(k));
        }
    }
    return out;
}

}  // namespace

std::vector<unsigned char> encode_png(const cv::Mat& image, const Palette& palette) {
    CV_Assert(image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 4));
    const std::optional<Indexed> indexed = index_against(image, palette);
    if (!indexed) return encode_png(image);
    const bool alpha = std::any_of(indexed->table.begin(), indexed->table.end(),
                                   [](std::uint32_t k) { return k >> 24 != 255; });
    // The table as the simplified API takes it: RGBA, or RGB when every
    // entry is opaque (then no tRNS chunk is written).
    std::vector<png_byte> colormap;
    for (std::uint32_t k : indexed->table) {
        colormap.insert(colormap.end(), {static_cast<png_byte>(k >> 16),
                                         static_cast<png_byte>(k >> 8), static_cast<png_byte>(k)});
        if (alpha) colormap.push_back(static_cast<png_byte>(k >> 24));
    }
    PngImage png;
    png.img.width = static_cast<png_uint_32>(image.cols);
    png.img.height = static_cast<png_uint_32>(image.rows);
    png.img.format = alpha ? PNG_FORMAT_RGBA_COLORMAP : PNG_FORMAT_RGB_COLORMAP;
    png.img.colormap_entries = static_cast<png_uint_32>(indexed->table.size());
    const png_int_32 stride = static_cast<png_int_32>(indexed->indices.step[0]);
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(png.img, size, 0, indexed->indices.data, stride,
                                         colormap.data()))
        CV_Error(cv::Error::StsError, "PNG encoding failed");
    std::vector<unsigned char> out(size);
    if (!png_image_write_to_memory(&png.img, out.data(), &size, 0, indexed->indices.data, stride,
                                   colormap.data()))
        CV_Error(cv::Error::StsError, "PNG encoding failed");
    out.resize(size);
    return out;
}

}  // namespace tilvane
