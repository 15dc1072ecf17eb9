// SPDX-License-Identifier: GPL-3.0-or-later
// A filter mode with the key it travels under (command line, settings), and
// the lookups both ways over a list of them. Toolkit-free.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tilvane {

template <typename Mode>
struct KeyedMode {
    Mode mode;
    std::string_view key;
};

// The key of `mode`; the list's first key for a mode not in it.
template <typename Mode, std::size_t N>
constexpr std::string_view key_of(const KeyedMode<Mode> (&modes)[N], Mode mode) {
    for (const auto& m : modes)
        if (m.mode == mode) return m.key;
    return modes[0].key;
}

template <typename Mode, std::size_t N>
constexpr std::optional<Mode> mode_of(const KeyedMode<Mode> (&modes)[N], std::string_view key) {
    for (const auto& m : modes)
        if (m.key == key) return m.mode;
    return std::nullopt;
}

}  // namespace tilvane
