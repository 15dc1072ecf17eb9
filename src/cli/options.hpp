// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words: arguments parsed into options, and the usage text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/choices.hpp"
#include "engine/filter/pixelate.hpp"

namespace tilvane::cli {

enum class Command { help, version, convert, frames, info, export_gif, palettes, palette };

struct Options {
    Command command = Command::help;
    // Files and, for convert, folders; convert and info take several.
    std::vector<std::string> inputs;
    std::string output;
    bool overwrite = false;
    bool recursive = false;  // folders of convert: their subfolders too
    bool quiet = false;      // no progress and no summary; errors still shown
    FilterSettings filter;   // a built-in --palette is set here
    // --dot-size auto: each file's dot grid is found and its true dots redrawn.
    bool find_grid = false;
    std::string color_preset{COLOR_PRESETS[0].key};  // a key of COLOR_PRESETS, or "custom"
    // A --palette that names no built-in palette: a file, read by the caller.
    std::string palette_file;
    // convert: where the palette the conversion used is written as well.
    std::string save_palette;
    // Video conversion (convert of a video).
    std::optional<int> output_fps = DEFAULT_FPS;            // no value: the source's rate
    std::optional<double> max_duration = DEFAULT_DURATION;  // no value: the whole video
    double volume = 1.0;
    // convert of a moving source into a sprite sheet: its PNG and JSON, each
    // frame the dot grid at --scale (none: one pixel a dot); columns 0: as
    // square as possible.
    bool sheet = false;
    int sheet_columns = 0;
    // GIF export (export-gif).
    int gif_duration = DEFAULT_EXPORT_DURATION;
    int gif_fps = DEFAULT_EXPORT_FPS;
};

// A malformed or out-of-range argument; the text names the option and range.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Options parse_arguments(const std::vector<std::string>& args);

const char* usage_text();

}  // namespace tilvane::cli
