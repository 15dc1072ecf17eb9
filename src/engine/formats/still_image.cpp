// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/still_image.hpp"

#include <webp/decode.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// WebP through libwebp itself: a damaged WebP must not be handed on to
// whichever other OpenCV decoder claims the bytes.
std::optional<cv::Mat> decode_webp(const std::vector<unsigned char>& bytes) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    if (f.width <= 0 || f.height <= 0 || std::int64_t{f.width} * f.height > MAX_IMAGE_PIXELS)
        return std::nullopt;
    cv::Mat out(f.height, f.width, f.has_alpha ? CV_8UC4 : CV_8UC3);
    const size_t size = out.total() * out.elemSize();
    const int stride = static_cast<int>(out.step[0]);
    const uint8_t* ok = f.has_alpha
                            ? WebPDecodeBGRAInto(bytes.data(), bytes.size(), out.data, size, stride)
                            : WebPDecodeBGRInto(bytes.data(), bytes.size(), out.data, size, stride);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

cv::Mat to_bgr8(const cv::Mat& image) {
    if (image.empty()) return image;
    cv::Mat m = image;
    if (m.depth() != CV_8U) {
        double scale = 1.0;
        switch (m.depth()) {
            case CV_16U:
                scale = 1.0 / 257.0;
                break;
            case CV_16S:
                scale = 1.0 / 128.0;
                break;
            case CV_32F:
            case CV_64F:
                scale = 255.0;
                break;
            default:
                break;
        }
        cv::Mat eight;
        m.convertTo(eight, CV_8U, scale);
        m = eight;
    }
    cv::Mat out;
    switch (m.channels()) {
        case 1:
            cv::cvtColor(m, out, cv::COLOR_GRAY2BGR);
            return out;
        case 2: {
            // Grey with alpha.
            cv::Mat planes[2];
            cv::split(m, planes);
            cv::Mat grey_bgr;
            cv::cvtColor(planes[0], grey_bgr, cv::COLOR_GRAY2BGR);
            std::vector<cv::Mat> ch;
            cv::split(grey_bgr, ch);
            ch.push_back(planes[1]);
            cv::merge(ch, out);
            return out;
        }
        case 3:
        case 4:
            return m.data == image.data ? m.clone() : m;
        default: {
            std::vector<cv::Mat> ch;
            cv::split(m, ch);
            ch.resize(4);
            cv::merge(ch, out);
            return out;
        }
    }
}

std::optional<cv::Mat> load_image(const fs::path& path) {
    const auto bytes = read_file_bytes(path, MAX_INPUT_BYTES);
    if (!bytes) return std::nullopt;
    return load_image_bytes(*bytes, lower_extension(path));
}

ImageFormat sniff_image_format(const std::vector<unsigned char>& b) {
    auto starts = [&](std::initializer_list<int> sig, size_t at = 0) {
        if (b.size() < at + sig.size()) return false;
        size_t i = at;
        for (int c : sig)
            if (b[i++] != c) return false;
        return true;
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return ImageFormat::png;
    if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::jpeg;
    if (starts({'G', 'I', 'F', '8'})) return ImageFormat::gif;
    if (starts({'B', 'M'})) return ImageFormat::bmp;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::webp;
    return ImageFormat::unknown;
}

std::optional<cv::Mat> load_image_bytes(const std::vector<unsigned char>& bytes,
                                        std::string_view ext) {
    if (bytes.empty()) return std::nullopt;
    try {
        if (ext == ".png") {
            if (auto png = decode_png(bytes)) return png;
        } else if (ext == ".gif") {
            if (auto gif = decode_gif_still(bytes)) return gif;
        }
        // Only the formats the program takes in reach a decoder, whatever the
        // name says; OpenCV would also try TIFF, JPEG 2000, EXR and more.
        const ImageFormat format = sniff_image_format(bytes);
        if (format == ImageFormat::unknown) return std::nullopt;
        if (format == ImageFormat::png && ext != ".png") {
            if (auto png = decode_png(bytes)) return png;
        }
        // Each of these has its own decoder; OpenCV, given bytes that its
        // decoder for the format rejects, hands them to others (DICOM among
        // them), so they never reach it.
        if (format == ImageFormat::gif) {
            return ext == ".gif" ? std::nullopt : decode_gif_still(bytes);
        }
        if (format == ImageFormat::webp) return decode_webp(bytes);
        // JPEGs are decoded in colour mode, which turns them upright by their
        // EXIF orientation; other files keep their stored channels.
        const bool jpeg = format == ImageFormat::jpeg;
        const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<unsigned char*>(bytes.data()));
        cv::Mat decoded = cv::imdecode(raw, jpeg ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
        if (decoded.empty()) return std::nullopt;
        return to_bgr8(decoded);
    } catch (const cv::Exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace tilvane
