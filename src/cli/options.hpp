// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pixelate.hpp"

namespace tilvane::cli {

enum class Command { help, convert, frames, info, export_gif };

struct Options {
    Command command = Command::help;
    std::string input;
    std::string output;
    bool overwrite = false;
    FilterSettings filter;
    std::string color_preset = "reset";
    // Video conversion (convert of a video).
    std::optional<int> output_fps = 10;         // no value: the source's rate
    std::optional<double> max_duration = 10.0;  // no value: the whole video
    double volume = 1.0;
    // GIF export (export-gif).
    int gif_duration = 5;
    int gif_fps = 10;
};

// A malformed or out-of-range argument; the text names the option and range.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Options parse_arguments(const std::vector<std::string>& args);

const char* usage_text();

struct Preset {
    const char* key;
    int brightness, contrast, saturation, hue_shift;
};
// The colour presets, in the order of their buttons.
const std::vector<Preset>& color_presets();

}  // namespace tilvane::cli
