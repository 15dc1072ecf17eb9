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
    if (auto image = tilvane::load_image_bytes(bytes, ext)) {
        // Whatever loads must be something the filter takes.
        if (image->depth() != CV_8U || (image->channels() != 3 && image->channels() != 4))
            __builtin_trap();
    }
    return 0;
}
