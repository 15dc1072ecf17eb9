// SPDX-License-Identifier: GPL-3.0-or-later
// What the GIF reader and writer share: their error and giflib's error texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tilvane {

class GifError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decoded frames may not take more than this many bytes together.
inline constexpr std::uint64_t DEFAULT_GIF_MEMORY_BUDGET = std::uint64_t{2} << 30;

// giflib's words for one of its error codes.
std::string gif_error_text(int code);

}  // namespace tilvane
