// SPDX-License-Identifier: GPL-3.0-or-later
// Still pictures read from files or memory as 8-bit BGR or BGRA.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/formats/limits.hpp"

namespace tilvane {

// What reading a still gave: its picture, or why there is none. A picture
// read from a damaged file (a JPEG that ends before its end marker, its
// lower part grey) is kept and marked, so its user can be told.
struct StillRead {
    enum class Problem { none, unreadable, too_large };
    std::optional<cv::Mat> image;
    Problem problem = Problem::unreadable;
    bool damaged = false;
    // Why an unreadable file was not read, when the cause lies outside the
    // file (the image codecs module missing); empty otherwise.
    std::string reason;
    // The size the file's header claims, where the format says it up front.
    std::optional<cv::Size> claimed_size;
};

// Reads a still image as 8-bit BGR, or BGRA when the file carries
// transparency. A header that claims more than `max_pixels` is refused as
// too_large before anything is decoded.
StillRead read_still(const std::filesystem::path& path, std::int64_t max_pixels = MAX_IMAGE_PIXELS);

// The same for bytes held in memory, given the lower-cased extension.
StillRead read_still_bytes(const std::vector<unsigned char>& bytes, std::string_view ext,
                           std::int64_t max_pixels = MAX_IMAGE_PIXELS);

// "cannot read an image from <path>", with the reason when there is one.
std::string cannot_read_message(const std::filesystem::path& path, const StillRead& read);

// read_still's picture alone; no value when the file cannot be read as one.
std::optional<cv::Mat> load_image(const std::filesystem::path& path);
std::optional<cv::Mat> load_image_bytes(const std::vector<unsigned char>& bytes,
                                        std::string_view ext);

enum class ImageFormat { unknown, png, jpeg, gif, bmp, webp };
// The picture format by the file's first bytes.
ImageFormat sniff_image_format(const std::vector<unsigned char>& bytes);

// Width and height as the header of a PNG, JPEG (its frame header), GIF
// (its screen), BMP or WebP says, read without decoding; no value when the
// header is missing or cut short.
std::optional<cv::Size> still_header_size(const std::vector<unsigned char>& bytes);

// Any OpenCV matrix as 8-bit BGR or BGRA: grey becomes BGR, grey with alpha
// becomes BGRA, 16-bit and float samples are scaled to 8 bits.
cv::Mat to_bgr8(const cv::Mat& image);

}  // namespace tilvane
