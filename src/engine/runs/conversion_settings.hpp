// SPDX-License-Identifier: GPL-3.0-or-later
// One conversion's settings, as the window, the command line and every run take them.
#pragma once

#include <optional>

#include "engine/filter/grid_finder.hpp"
#include "engine/filter/pixelate.hpp"

namespace tilvane {

// A snapshot that a run owns; every file of a batch shares one.
struct ConversionSettings {
    FilterSettings filter;  // palettes already read in
    // Set: the output size is this percentage of each file's own size, and
    // `filter.output_size` is not used.
    std::optional<int> size_percent;
    std::optional<int> fps;              // no value: the source's rate
    std::optional<double> max_duration;  // seconds; no value: all of it
    // Set: stills, animated GIFs and videos are redrawn on this dot grid
    // (found in them, see redraw_on_grid and find_video_grid), one for a
    // whole clip, and the dot size is not read.
    std::optional<DotGrid> grid;
    bool include_audio = true;
    double volume = 1.0;
};

}  // namespace tilvane
