// SPDX-License-Identifier: GPL-3.0-or-later
// A moving source (an animated GIF, or a video's start) written as a sprite
// sheet: the PNG of its frames in a grid and the JSON that places them.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/formats/animation/sprite_sheet.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/runs/conversion_settings.hpp"
#include "engine/runs/run_control.hpp"

namespace tilvane {

// The two files of a sheet.
struct SheetFiles {
    std::filesystem::path image;  // the PNG
    std::filesystem::path data;   // the JSON
};

// The JSON that goes with a sheet's PNG: its name with ".json" for ".png".
std::filesystem::path sheet_data_path(const std::filesystem::path& image);

// Writes the frames of `in` into `image` (a .png) and sheet_data_path(image),
// each frame the dot grid at `sheet.scale` pixels a dot (the settings'
// output size and grid scale are not read): an animated GIF's frames with
// their times, or a video's frames taken as a conversion of it into an
// animation takes them, at `settings.fps` for `settings.max_duration`
// (no value: the source's rate, all of it), the same frames and colours
// that road gives. Refused before any frame is filtered: a still, a found
// grid, a name that is no .png (wrong_request), a sheet past the pixel
// limit or PNG's (too_large), and with keep_existing a file at either name.
// Runs on the calling thread plus oneTBB's workers; progress and cancel
// through `control`. No value when cancelled; throws RunError on failure.
// Either both files are written or neither is left behind.
std::optional<SheetFiles> write_sprite_sheet(const std::filesystem::path& in,
                                             const std::filesystem::path& image,
                                             const ConversionSettings& settings,
                                             const SheetOptions& sheet, WriteMode mode,
                                             const RunControl& control);

}  // namespace tilvane
