// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: palette files of every kind (GIMP, JASC, Paint.NET,
// hex, in UTF-8 or UTF-16, and PNG or GIF pictures).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/filter/palette.hpp"
#include "engine/formats/palette_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    try {
        const auto palette = tilvane::read_palette_bytes(bytes, "fuzz.pal");
        // A palette read is never empty, never too long, and holds each
        // colour once.
        const auto& colors = palette->colors;
        if (colors.empty() || colors.size() > size_t{tilvane::MAX_PALETTE_COLORS}) __builtin_trap();
        for (size_t i = 0; i < colors.size(); ++i)
            for (size_t j = i + 1; j < colors.size(); ++j)
                if (colors[i] == colors[j]) __builtin_trap();
    } catch (const tilvane::PaletteError&) {
    }
    return 0;
}
