// SPDX-License-Identifier: GPL-3.0-or-later
// How firmly the dots of a moving picture hold still, with the keys of the
// choices. Toolkit-free.
#pragma once

#include <optional>
#include <string_view>

#include "engine/filter/keyed_mode.hpp"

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

// Keys as on the command line and in the settings.
using SteadyChoice = KeyedMode<Steady>;
// In the order the window lists them.
inline constexpr SteadyChoice STEADY_CHOICES[] = {
    {Steady::off, "off"},
    {Steady::normal, "normal"},
    {Steady::strong, "strong"},
};

constexpr std::string_view steady_key(Steady mode) {
    return key_of(STEADY_CHOICES, mode);
}

constexpr std::optional<Steady> steady_from_key(std::string_view key) {
    return mode_of(STEADY_CHOICES, key);
}

}  // namespace tilvane
