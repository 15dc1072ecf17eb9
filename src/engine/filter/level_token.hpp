// SPDX-License-Identifier: GPL-3.0-or-later
// The colour-level key of custom levels, "custom:N", built and read in one place.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tilvane {

inline constexpr std::string_view CUSTOM_LEVEL_PREFIX = "custom:";

inline std::string custom_level_token(int levels) {
    return std::string(CUSTOM_LEVEL_PREFIX) + std::to_string(levels);
}

// N of "custom:N", N a decimal whole number with an optional sign; no value
// for any other key. Long digit runs saturate at +-1000 (beyond every range)
// rather than overflow.
inline std::optional<long long> custom_level_number(std::string_view token) {
    if (!token.starts_with(CUSTOM_LEVEL_PREFIX)) return std::nullopt;
    std::string_view digits = token.substr(CUSTOM_LEVEL_PREFIX.size());
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long n = 0;
    for (char c : digits) n = std::min<long long>(n * 10 + (c - '0'), 1000);
    return negative ? -n : n;
}

}  // namespace tilvane
