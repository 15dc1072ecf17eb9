// SPDX-License-Identifier: GPL-3.0-or-later
// Fixed colour palettes (built in or read from a file) and the dithering
// choices of the colour reduction. Toolkit-free.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tilvane {

enum class Dither { none, bayer4, bayer8, floyd_steinberg, atkinson };

// Keys as on the command line: "none", "bayer4", "bayer8", "floyd-steinberg",
// "atkinson".
std::string_view dither_key(Dither d);
std::optional<Dither> dither_from_key(std::string_view key);
inline constexpr Dither DITHERS[] = {Dither::none, Dither::bayer4, Dither::bayer8,
                                     Dither::floyd_steinberg, Dither::atkinson};

struct Palette {
    std::string name;               // built-in key, file name, or "adaptive"
    std::vector<cv::Vec3b> colors;  // BGR, 1..256 entries, distinct
};

inline constexpr int MAX_PALETTE_COLORS = 256;

// The built-in palettes in a fixed order (the order of `tilvane-cli palettes`).
const std::vector<std::shared_ptr<const Palette>>& builtin_palettes();
// No value (a null pointer) for a key that names no built-in palette.
std::shared_ptr<const Palette> find_builtin_palette(std::string_view key);

inline constexpr int MIN_ADAPTIVE_COLORS = 2, MAX_ADAPTIVE_COLORS = 256;
// A GIF's colour table of 256 leaves no index for transparency, and without
// one a frame must repaint every pixel, changed or not; adaptive palettes of
// moving GIFs stop one short of it (a fifth of the bytes for a hundredth of
// a dB).
inline constexpr int MAX_GIF_ADAPTIVE_COLORS = 255;

}  // namespace tilvane
