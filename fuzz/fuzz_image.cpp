// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: the still-image loader. The first byte picks the
// extension the file is read under, so lying extensions are tried too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/formats/still_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const exts[] = {".png", ".jpg", ".webp", ".bmp", ".gif"};
    const char* ext = exts[data[0] % 5];
    const std::vector<unsigned char> bytes(data + 1, data + size);
    // A small pixel limit keeps each run fast: a few bytes of WebP or JPEG
    // may claim a canvas of hundreds of megapixels, which is allowed.
    constexpr std::int64_t MAX_PIXELS = std::int64_t{1} << 22;
    const tilvane::StillRead read = tilvane::read_still_bytes(bytes, ext, MAX_PIXELS);
    // A picture comes with no problem, and only a picture may be damaged.
    if (read.image.has_value() != (read.problem == tilvane::StillRead::Problem::none) ||
        (read.damaged && !read.image))
        __builtin_trap();
    if (const auto& image = read.image) {
        // Whatever loads must be something the filter takes, within the limit.
        if (image->depth() != CV_8U || (image->channels() != 3 && image->channels() != 4) ||
            std::int64_t{image->cols} * image->rows > MAX_PIXELS)
            __builtin_trap();
    }
    return 0;
}
