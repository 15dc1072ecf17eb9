// SPDX-License-Identifier: GPL-3.0-or-later
// How firmly the dots of a moving picture hold still, with the keys of the
// choices. Toolkit-free.
#pragma once

#include <optional>
#include <string_view>

namespace tilvane {

enum class Steady {
    // Every frame reduced on its own.
    off,
    // A dot holds while no channel of its cell moved by more than a few
    // levels since the value that chose its colour.
    normal,
    // A wider hold, for noisy sources.
    strong,
};

struct SteadyChoice {
    Steady mode;
    std::string_view key;  // as on the command line and in the settings
};
// In the order the window lists them.
inline constexpr SteadyChoice STEADY_CHOICES[] = {
    {Steady::off, "off"},
    {Steady::normal, "normal"},
    {Steady::strong, "strong"},
};

constexpr std::string_view steady_key(Steady mode) {
    for (const auto& c : STEADY_CHOICES)
        if (c.mode == mode) return c.key;
    return STEADY_CHOICES[0].key;
}

constexpr std::optional<Steady> steady_from_key(std::string_view key) {
    for (const auto& c : STEADY_CHOICES)
        if (c.key == key) return c.mode;
    return std::nullopt;
}

}  // namespace tilvane
