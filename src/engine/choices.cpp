// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/choices.hpp"

#include <algorithm>

namespace tilvane {

// The scan returns a pointer into the constexpr table itself, so a result lives as long as the
// program and nobody frees it. Null means the key is not one of the fixed entries.
const ColorLevelChoice* find_color_level(std::string_view key) {
    for (const auto& c : COLOR_LEVELS)
        if (c.key == key) return &c;
    return nullptr;
}

std::optional<long long> parse_whole_number(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // A lone sign leaves nothing and is refused, as is "- 5", whose inner space is no digit. The
    // limit of 15 digits, leading zeros included, keeps n below 10^15, so the loop below cannot
    // overflow.
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long n = 0;
    for (char c : text) n = n * 10 + (c - '0');
    return negative ? -n : n;
}

// "custom" is not in the table and gives null, so hand-made adjustments need their own handling by
// the caller.
const ColorPreset* find_preset(std::string_view key) {
    for (const auto& p : COLOR_PRESETS)
        if (p.key == key) return &p;
    return nullptr;
}

int& adjustment_field(FilterSettings& f, Adjustment which) {
    switch (which) {
        case Adjustment::brightness:
            return f.brightness;
        case Adjustment::contrast:
            return f.contrast;
        case Adjustment::saturation:
            return f.saturation;
        // Leaves the switch for the last return, so that every path yields a reference into `f`.
        case Adjustment::hue_shift:
            break;
    }
    return f.hue_shift;
}

int adjustment_value(const FilterSettings& f, Adjustment which) {
    // The cast only lets both functions share one mapping; the field is read and copied out, never
    // written.
    return adjustment_field(const_cast<FilterSettings&>(f), which);
}

const NumberChoice* find_number_choice(std::span<const NumberChoice> list,
                                       std::optional<int> value) {
    // Optionals compare as wholes: an empty value finds the entry without one, such as
    // "original_fps", while 12 finds nothing in FRAME_RATES.
    for (const auto& c : list)
        if (c.value == value) return &c;
    return nullptr;
}

const NumberChoice* find_number_choice(std::span<const NumberChoice> list, std::string_view key) {
    for (const auto& c : list)
        if (c.key == key) return &c;
    return nullptr;
}

std::span<const SizeChoice> size_choices(MediaKind kind) {
    if (kind == MediaKind::video) return VIDEO_SIZES;
    return PICTURE_SIZES;
}

// The same key may exist for one kind only: "percent:50" is null for video.
const SizeChoice* find_size_choice(MediaKind kind, std::string_view key) {
    for (const auto& c : size_choices(kind))
        if (c.key == key) return &c;
    return nullptr;
}

OutputSize percent_of(int width, int height, int percent) {
    // Widened before multiplying, then rounded down: 50 percent of 333 is 166, and 1 percent of 50
    // would be 0 but for the minimum below.
    const long long w = static_cast<long long>(width) * percent / 100;
    const long long h = static_cast<long long>(height) * percent / 100;
    return {static_cast<int>(std::max(1LL, w)), static_cast<int>(std::max(1LL, h))};
}

std::optional<OutputSize> size_for_choice(const SizeChoice& choice, int width, int height) {
    if (choice.percent > 0) return percent_of(width, height, choice.percent);
    if (choice.long_side > 0) {
        // Only the orientation is taken from the source, not its proportions: for 1280 x 720, a
        // source of 1000 x 900 gives 1280 x 720 and one of 900 x 1000 gives 720 x 1280.
        if (width > height) return OutputSize{choice.long_side, choice.short_side};
        if (height > width) return OutputSize{choice.short_side, choice.long_side};
        return OutputSize{choice.short_side, choice.short_side};
    }
    return std::nullopt;
}

}  // namespace tilvane
