// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: command-line parsing. Arguments are separated by NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    try {
        const auto o = tilvane::cli::parse_arguments(args);
        // Parsed values always lie in their documented ranges.
        const auto& f = o.filter;
        if (f.dot_size < 2 || f.dot_size > 32 || f.brightness < -50 || f.brightness > 50 ||
            f.saturation < -100 || f.saturation > 100 || f.hue_shift < -180 || f.hue_shift > 180 ||
            o.volume < 0 || o.volume > 1 || o.gif_duration < 1 || o.gif_duration > 30)
            __builtin_trap();
        // At most one way of choosing the colours.
        const bool palette = f.palette || !o.palette_file.empty();
        if ((f.adaptive_colors != 0 && (f.adaptive_colors < 2 || f.adaptive_colors > 256)) ||
            (palette && f.adaptive_colors != 0))
            __builtin_trap();
        // Sheet columns only with a sheet, within their range; a sheet only
        // for convert.
        if (o.sheet_columns < 0 || o.sheet_columns > 10000 || (o.sheet_columns && !o.sheet) ||
            (o.sheet && o.command != tilvane::cli::Command::convert))
            __builtin_trap();
    } catch (const tilvane::cli::UsageError&) {
    }
    return 0;
}
