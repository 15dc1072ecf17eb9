// SPDX-License-Identifier: GPL-3.0-or-later
// How a dot's colour is chosen from the pixels of its cell. Toolkit-free.
#pragma once

#include <optional>
#include <string_view>

#include "engine/filter/keyed_mode.hpp"

namespace tilvane {

enum class DotColor {
    // The alpha-weighted mean of the whole cell: calm, no moire.
    average,
    // The dominant side of a cell cut by one clean strong edge, else the
    // average: outlines stay sharp.
    crisp,
    // The colour of the cell's biggest cluster: flat graphics and logos.
    dominant,
    // The colour at the cell's centre, as earlier versions took it.
    sample,
};

// Keys as on the command line and in the settings.
using DotColorChoice = KeyedMode<DotColor>;
// In the order the window lists them.
inline constexpr DotColorChoice DOT_COLORS[] = {
    {DotColor::average, "average"},
    {DotColor::crisp, "crisp"},
    {DotColor::dominant, "dominant"},
    {DotColor::sample, "sample"},
};

constexpr std::string_view dot_color_key(DotColor mode) {
    return key_of(DOT_COLORS, mode);
}

constexpr std::optional<DotColor> dot_color_from_key(std::string_view key) {
    return mode_of(DOT_COLORS, key);
}

}  // namespace tilvane
