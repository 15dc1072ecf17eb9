// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/gif.hpp"

#include <gif_lib.h>

namespace tilvane {

// Gives giflib's message for an error code, or the bare number when it has none.
std::string gif_error_text(int code) {
    const char* s = GifErrorString(code);
    return s ? s : "unknown GIF error " + std::to_string(code);
}

}  // namespace tilvane
