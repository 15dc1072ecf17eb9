// SPDX-License-Identifier: GPL-3.0-or-later
// Sizes past which input is refused before memory is taken for it.
#pragma once

#include <cstdint>

namespace tilvane {

// Largest picture the loaders accept, in pixels; larger headers are refused
// before any pixel memory is taken.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = std::int64_t{1} << 28;

// Larger files are not pictures this program can hold.
inline constexpr std::uintmax_t MAX_INPUT_BYTES = std::uintmax_t{2} << 30;

}  // namespace tilvane
