// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: the GIF decoder (all frames and the first frame alone).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/formats/gif/gif_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    try {
        // A small budget keeps each run fast; refusals are a normal outcome.
        tilvane::decode_gif_frames(bytes, 64u << 20);
    } catch (const tilvane::GifError&) {
    }
    tilvane::decode_gif_still(bytes, 1 << 22);
    tilvane::count_gif_frames(bytes);
    return 0;
}
