// SPDX-License-Identifier: GPL-3.0-or-later
// How a dot's colour is chosen from the pixels of its cell. Toolkit-free.
#pragma once

#include <optional>
#include <string_view>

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

struct DotColorChoice {
    DotColor mode;
    std::string_view key;  // as on the command line and in the settings
};
// In the order the window lists them.
inline constexpr DotColorChoice DOT_COLORS[] = {
    {DotColor::average, "average"},
    {DotColor::crisp, "crisp"},
    {DotColor::dominant, "dominant"},
    {DotColor::sample, "sample"},
};

constexpr std::string_view dot_color_key(DotColor mode) {
    for (const auto& c : DOT_COLORS)
        if (c.mode == mode) return c.key;
    return DOT_COLORS[0].key;
}

constexpr std::optional<DotColor> dot_color_from_key(std::string_view key) {
    for (const auto& c : DOT_COLORS)
        if (c.key == key) return c.mode;
    return std::nullopt;
}

}  // namespace tilvane
