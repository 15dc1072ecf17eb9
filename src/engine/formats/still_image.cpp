// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/still_image.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <webp/decode.h>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ flags alone: decoding goes through ImageCodecs
#include <opencv2/imgproc.hpp>

#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/image_codecs.hpp"
#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// WebP through libwebp itself: a damaged WebP must not be handed on to
// whichever other OpenCV decoder claims the bytes.
std::optional<cv::Mat> decode_webp(const std::vector<unsigned char>& bytes,
                                   std::int64_t max_pixels) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    if (f.width <= 0 || f.height <= 0 || std::int64_t{f.width} * f.height > max_pixels)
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

unsigned le16(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | unsigned{b[at + 1]} << 8;
}
unsigned be16(const std::vector<unsigned char>& b, size_t at) {
    return unsigned{b[at]} << 8 | b[at + 1];
}
std::uint32_t le24(const std::vector<unsigned char>& b, size_t at) {
    return le16(b, at) | std::uint32_t{b[at + 2]} << 16;
}
std::uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
    return le16(b, at) | std::uint32_t{le16(b, at + 2)} << 16;
}

// A JPEG's segments walked from the start: the first frame header's size,
// and whether the end-of-image marker comes. Segments are skipped by their
// length, so a thumbnail inside the EXIF data is not taken for the picture.
struct JpegLayout {
    std::optional<cv::Size> size;
    bool complete = false;
};

JpegLayout jpeg_layout(const std::vector<unsigned char>& b) {
    JpegLayout layout;
    size_t i = 2;
    while (i + 1 < b.size()) {
        if (b[i] != 0xFF) {
            // Entropy-coded data: only a marker stops it.
            const auto next = std::find(b.begin() + static_cast<std::ptrdiff_t>(i), b.end(), 0xFF);
            i = static_cast<size_t>(next - b.begin());
            continue;
        }
        const unsigned marker = b[i + 1];
        if (marker == 0xD9) {
            layout.complete = true;
            break;
        }
        // Fill bytes, stuffed zeros, restart markers and the standalone
        // ones carry no length.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 ||
            (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= b.size()) break;
        const size_t length = be16(b, i + 2);
        if (length < 2) break;
        const bool frame_header =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header && !layout.size && length >= 7 && i + 8 < b.size())
            layout.size =
                cv::Size(static_cast<int>(be16(b, i + 7)), static_cast<int>(be16(b, i + 5)));
        i += 2 + length;
    }
    return layout;
}

std::optional<cv::Size> bmp_size(const std::vector<unsigned char>& b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t header = le32(b, 14);
    if (header == 12) return cv::Size(static_cast<int>(le16(b, 18)), static_cast<int>(le16(b, 20)));
    if (header < 16) return std::nullopt;
    // Rows stored top-down give a negative height.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    const auto side = [](std::int32_t v) { return v == INT32_MIN ? INT32_MAX : v < 0 ? -v : v; };
    return cv::Size(side(width), side(height));
}

std::optional<cv::Size> webp_size(const std::vector<unsigned char>& b) {
    if (b.size() < 30) return std::nullopt;
    const auto chunk = [&](const char* fourcc) {
        return std::equal(fourcc, fourcc + 4, b.begin() + 12);
    };
    if (chunk("VP8X"))
        return cv::Size(static_cast<int>(le24(b, 24) + 1), static_cast<int>(le24(b, 27) + 1));
    if (chunk("VP8L") && b[20] == 0x2F) {
        const std::uint32_t bits = le32(b, 21);
        return cv::Size(static_cast<int>((bits & 0x3FFF) + 1),
                        static_cast<int>((bits >> 14 & 0x3FFF) + 1));
    }
    if (chunk("VP8 ") && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A)
        return cv::Size(static_cast<int>(le16(b, 26) & 0x3FFF),
                        static_cast<int>(le16(b, 28) & 0x3FFF));
    return std::nullopt;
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

StillRead read_still(const fs::path& path, std::int64_t max_pixels) {
    const auto bytes = read_file_bytes(path, MAX_INPUT_BYTES);
    if (!bytes) return {};
    return read_still_bytes(*bytes, lower_extension(path), max_pixels);
}

std::string cannot_read_message(const fs::path& path, const StillRead& read) {
    std::string text = "cannot read an image from " + path.string();
    if (!read.reason.empty()) text += ": " + read.reason;
    return text;
}

std::optional<cv::Mat> load_image(const fs::path& path) {
    return read_still(path).image;
}

std::optional<cv::Mat> load_image_bytes(const std::vector<unsigned char>& bytes,
                                        std::string_view ext) {
    return read_still_bytes(bytes, ext).image;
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

std::optional<cv::Size> still_header_size(const std::vector<unsigned char>& bytes) {
    switch (sniff_image_format(bytes)) {
        case ImageFormat::png:
            // IHDR comes first, its width and height as 31-bit numbers.
            if (bytes.size() < 24 || !std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR"))
                return std::nullopt;
            return cv::Size(static_cast<int>(be16(bytes, 16) << 16 | be16(bytes, 18)) & INT32_MAX,
                            static_cast<int>(be16(bytes, 20) << 16 | be16(bytes, 22)) & INT32_MAX);
        case ImageFormat::jpeg:
            return jpeg_layout(bytes).size;
        case ImageFormat::gif:
            if (bytes.size() < 10) return std::nullopt;
            return cv::Size(static_cast<int>(le16(bytes, 6)), static_cast<int>(le16(bytes, 8)));
        case ImageFormat::bmp:
            return bmp_size(bytes);
        case ImageFormat::webp:
            return webp_size(bytes);
        case ImageFormat::unknown:
            break;
    }
    return std::nullopt;
}

namespace {

// The picture itself, by the sniffed format; OpenCV decodes only JPEG and
// BMP, each by its own decoder.
std::optional<cv::Mat> decode_still(const std::vector<unsigned char>& bytes, std::string_view ext,
                                    ImageFormat format, std::int64_t max_pixels) {
    if (ext == ".png") {
        if (auto png = decode_png(bytes)) return png;
    } else if (ext == ".gif") {
        if (auto gif = decode_gif_still(bytes, max_pixels)) return gif;
    }
    // Only the formats the program takes in reach a decoder, whatever the
    // name says; OpenCV would also try TIFF, JPEG 2000, EXR and more.
    if (format == ImageFormat::unknown) return std::nullopt;
    if (format == ImageFormat::png && ext != ".png") {
        if (auto png = decode_png(bytes)) return png;
    }
    // Each of these has its own decoder; OpenCV, given bytes that its
    // decoder for the format rejects, hands them to others (DICOM among
    // them), so they never reach it.
    if (format == ImageFormat::gif) {
        return ext == ".gif" ? std::nullopt : decode_gif_still(bytes, max_pixels);
    }
    if (format == ImageFormat::webp) return decode_webp(bytes, max_pixels);
    if (format == ImageFormat::png) return std::nullopt;
    // JPEGs are decoded in colour mode, which turns them upright by their
    // EXIF orientation; other files keep their stored channels.
    const bool jpeg = format == ImageFormat::jpeg;
    cv::Mat decoded =
        ImageCodecs::shared().decode(bytes, jpeg ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
    if (decoded.empty()) return std::nullopt;
    return to_bgr8(decoded);
}

}  // namespace

StillRead read_still_bytes(const std::vector<unsigned char>& bytes, std::string_view ext,
                           std::int64_t max_pixels) {
    StillRead read;
    if (bytes.empty()) return read;
    // The limit holds before any decoder takes memory for the pixels: OpenCV
    // would allow a gigapixel, and reads its own setting only once.
    read.claimed_size = still_header_size(bytes);
    if (read.claimed_size &&
        std::int64_t{read.claimed_size->width} * read.claimed_size->height > max_pixels) {
        read.problem = StillRead::Problem::too_large;
        return read;
    }
    const ImageFormat format = sniff_image_format(bytes);
    try {
        read.image = decode_still(bytes, ext, format, max_pixels);
    } catch (const cv::Exception&) {
        return read;
    } catch (const ImageCodecsUnavailable& e) {
        read.reason = e.what();
        return read;
    } catch (const std::bad_alloc&) {
        read.problem = StillRead::Problem::too_large;
        return read;
    }
    if (!read.image) return read;
    read.problem = StillRead::Problem::none;
    read.damaged = format == ImageFormat::jpeg && !jpeg_layout(bytes).complete;
    return read;
}

}  // namespace tilvane
