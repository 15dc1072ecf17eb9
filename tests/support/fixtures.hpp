// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_bytes(const std::filesystem::path& path);

// A PNG written with libpng's low-level API, so any colour type, depth and
// tRNS chunk can be made. `samples` holds rows of packed samples (16-bit
// samples big-endian as in the file).
struct PngSpec {
    int width = 1;
    int height = 1;
    int color_type = 2;  // PNG_COLOR_TYPE_RGB
    int bit_depth = 8;
    std::vector<unsigned char> samples;
    std::vector<std::array<unsigned char, 3>> palette;        // RGB entries
    std::vector<unsigned char> trns_alpha;                    // palette alpha
    std::optional<std::array<std::uint16_t, 3>> trns_colour;  // grey in [0]
};
std::vector<unsigned char> make_png(const PngSpec& layout);

// A GIF built with giflib's encoder.
using Rgb = std::array<unsigned char, 3>;
struct GifFrameSpec {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<unsigned char> indices;  // width * height, rows top to bottom
    std::vector<Rgb> local_palette;      // empty: use the global one
    int disposal = 0;
    int transparent = -1;
    int delay_cs = 10;
    bool graphics_control = true;  // false: no control block at all
    bool interlace = false;
};
struct GifSpec {
    int width = 1, height = 1;
    std::vector<Rgb> global_palette;
    std::vector<GifFrameSpec> frames;
};
std::vector<unsigned char> make_gif(const GifSpec& layout);

// A JPEG of `image` carrying an EXIF orientation tag.
std::vector<unsigned char> make_jpeg_with_orientation(const cv::Mat& image, int orientation);

// A photo-like BGR picture (smooth gradients with noise), reproducible.
cv::Mat photo_like(int width, int height, unsigned variant = 1);

}  // namespace tilvane::testing
