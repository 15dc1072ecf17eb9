// SPDX-License-Identifier: GPL-3.0-or-later
// The keyed choices of a conversion, shared by the window and the command
// line. Keys are what travels; the window finds each key's text in the
// catalogue. Toolkit-free.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine/filter/level_token.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/file_kind.hpp"

namespace tilvane {

// Inclusive range of a whole-number setting.
struct IntRange {
    int lo = 0;
    int hi = 0;
    constexpr int clamp(long long v) const {
        return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
    }
};

inline constexpr std::string_view CUSTOM_KEY = "custom";

inline constexpr IntRange DOT_SIZE_RANGE{2, 32};

// ---- colour levels -----------------------------------------------------------
struct ColorLevelChoice {
    std::string_view key;
    std::optional<int> divisor;  // no value: colours kept
};
inline constexpr ColorLevelChoice COLOR_LEVELS[] = {
    {"color_original", std::nullopt},
    {"color_many", 11},
    {"color_standard", 17},
    {"color_few", 28},
};
inline constexpr IntRange CUSTOM_LEVEL_RANGE{2, 50};
const ColorLevelChoice* find_color_level(std::string_view key);
// Custom levels travel as the key custom_level_token(N) (engine/filter/level_token).

// A whole number as typed or stored: optional spaces around, an optional
// sign, 1 to 15 digits; no value for anything else.
std::optional<long long> parse_whole_number(std::string_view text);

// ---- colour presets and adjustments -------------------------------------------
struct ColorPreset {
    std::string_view key;
    int brightness, contrast, saturation, hue_shift;
};
// In the order of their buttons.
inline constexpr ColorPreset COLOR_PRESETS[] = {
    {"reset", 0, 0, 0, 0},          {"retro", -10, 10, -30, 0}, {"vivid", 5, 20, 40, 0},
    {"sepia", 5, 10, -50, 15},      {"cool", 0, 5, -10, -20},   {"warm", 5, 5, 10, 15},
    {"monochrome", 0, 10, -100, 0},
};
// The preset key of hand-made adjustments.
inline constexpr std::string_view CUSTOM_PRESET_KEY = "custom";
const ColorPreset* find_preset(std::string_view key);

enum class Adjustment { brightness, contrast, saturation, hue_shift };
struct AdjustmentChoice {
    Adjustment which;
    std::string_view key;
    IntRange range;
};
inline constexpr AdjustmentChoice ADJUSTMENTS[] = {
    {Adjustment::brightness, "brightness", {-50, 50}},
    {Adjustment::contrast, "contrast", {-50, 50}},
    {Adjustment::saturation, "saturation", {-100, 100}},
    {Adjustment::hue_shift, "hue_shift", {-180, 180}},
};
int& adjustment_field(FilterSettings& f, Adjustment which);
int adjustment_value(const FilterSettings& f, Adjustment which);

// ---- video frame rate and length -------------------------------------------------
// A fixed entry of a choice list: its key and its value (no value: the
// source's own).
struct NumberChoice {
    std::string_view key;
    std::optional<int> value;
};
inline constexpr NumberChoice FRAME_RATES[] = {
    {"original_fps", std::nullopt}, {"fps:15", 15}, {"fps:10", 10}, {"fps:8", 8}};
inline constexpr IntRange CUSTOM_FPS_RANGE{1, 60};
inline constexpr int DEFAULT_FPS = 10;

inline constexpr NumberChoice DURATIONS[] = {{"original_length", std::nullopt},
                                             {"sec:10", 10},
                                             {"sec:20", 20},
                                             {"sec:30", 30},
                                             {"sec:60", 60}};
inline constexpr IntRange CUSTOM_DURATION_RANGE{1, 600};
inline constexpr int DEFAULT_DURATION = 10;

// The fixed entry holding `value`, if any.
const NumberChoice* find_number_choice(std::span<const NumberChoice> list,
                                       std::optional<int> value);
const NumberChoice* find_number_choice(std::span<const NumberChoice> list, std::string_view key);

// ---- output sizes -------------------------------------------------------------------

struct SizeChoice {
    std::string_view key;
    int percent = 0;  // percentage entries
    // Named video sizes: the long and the short side.
    int long_side = 0, short_side = 0;
    // Dot-grid entries: pixels per dot.
    int grid_scale = 0;
};
inline constexpr std::string_view ORIGINAL_SIZE_KEY = "original_size";
inline constexpr std::string_view CUSTOM_PERCENT_KEY = "custom_percent";
inline constexpr std::string_view CUSTOM_SIZE_KEY = "custom_size";
inline constexpr SizeChoice PICTURE_SIZES[] = {
    {ORIGINAL_SIZE_KEY},    {"percent:80", 80},     {"percent:50", 50},     {"percent:30", 30},
    {"grid:1", 0, 0, 0, 1}, {"grid:2", 0, 0, 0, 2}, {"grid:4", 0, 0, 0, 4}, {"grid:8", 0, 0, 0, 8},
    {CUSTOM_PERCENT_KEY},   {CUSTOM_SIZE_KEY}};
inline constexpr SizeChoice VIDEO_SIZES[] = {
    {ORIGINAL_SIZE_KEY},           {"size_large", 0, 1920, 1080},
    {"size_medium", 0, 1280, 720}, {"size_small", 0, 854, 480},
    {"grid:1", 0, 0, 0, 1},        {"grid:2", 0, 0, 0, 2},
    {"grid:4", 0, 0, 0, 4},        {"grid:8", 0, 0, 0, 8},
    {CUSTOM_PERCENT_KEY},          {CUSTOM_SIZE_KEY}};
// Enlarging keeps dots crisp, since the source is sized before pixelation.
inline constexpr IntRange PERCENT_RANGE{1, 400};
// A still's or GIF's side goes to the loaders' pixel limit (16384 x 16384 is
// 2^28 pixels); a video's to the largest the player and encoder are made for.
inline constexpr IntRange SIDE_RANGE{1, 16384};
inline constexpr int MAX_VIDEO_SIDE = 1920;

std::span<const SizeChoice> size_choices(MediaKind kind);
const SizeChoice* find_size_choice(MediaKind kind, std::string_view key);
// The size a fixed entry gives for a source of `width` x `height`; no value
// for "original", the dot-grid entries and the custom entries. Named sizes follow the source's
// orientation (square sources get the short side both ways).
std::optional<OutputSize> size_for_choice(const SizeChoice& choice, int width, int height);
// `percent` of the source's sides, each at least 1.
OutputSize percent_of(int width, int height, int percent);

// ---- video-to-GIF export ------------------------------------------------------------
inline constexpr NumberChoice EXPORT_DURATIONS[] = {{"sec:5", 5}, {"sec:10", 10}, {"sec:20", 20}};
inline constexpr IntRange EXPORT_DURATION_RANGE{1, 30};
inline constexpr NumberChoice EXPORT_FRAME_RATES[] = {{"fps:10", 10}, {"fps:8", 8}, {"fps:5", 5}};
inline constexpr int DEFAULT_EXPORT_DURATION = 5;
inline constexpr int DEFAULT_EXPORT_FPS = 10;

}  // namespace tilvane
