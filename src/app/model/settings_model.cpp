// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/settings_model.hpp"

#include <algorithm>

#include "engine/runs/video_conversion.hpp"

namespace tilvane {

// Turns the user's choices into the ConversionSettings that conversions read. A key or number goes
// into a setter, is looked up or clamped, lands in s_, and a changed signal with its Area tells
// followers what to read again. Beside s_ the chosen keys are kept on their own, because a
// "custom" choice leaves the value in force until a number is given. Sizes depend on the source,
// so set_source works them out anew, and a found grid with its nudges reaches s_.grid through
// update_grid.
SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}

// Static because it initialises s_ before the constructor body runs. The starting keys in the
// header, "fps:10" and "sec:10", are set separately, so a new default has to be changed in both
// places.
ConversionSettings SettingsModel::initial_settings() {
    ConversionSettings s;
    s.fps = DEFAULT_FPS;
    s.max_duration = DEFAULT_DURATION;
    return s;
}

// Kind and sides are stored before a size is chosen, because the size setters clamp and count
// percentages with them. Those setters emit Area::size themselves, so followers can hear it twice
// for one source.
void SettingsModel::set_source(MediaKind kind, int width, int height) {
    // The size chosen last carries over where the new source's list has it:
    // percentages and dot grids of the new size, a custom size as it is.
    const std::string kept = size_choice_;
    // Copies, since the reset below overwrites the members before the old choice is applied again.
    const int kept_percent = percent_;
    const std::optional<OutputSize> kept_size = s_.filter.output_size;
    kind_ = kind;
    width_ = std::max(0, width);
    height_ = std::max(0, height);
    size_choice_ = ORIGINAL_SIZE_KEY;
    percent_ = 100;
    s_.filter.output_size.reset();
    s_.filter.grid_scale = 0;
    // A grid belongs to the picture it was found in.
    found_.reset();
    // The nudges may stay: without a found grid they have no effect, and set_found_grid zeroes
    // them.
    s_.grid.reset();
    // The length chosen last stays too; frame rate and length are kept in
    // the settings whatever the source.
    if (find_size_choice(kind, kept)) {
        // Without a kept size no percentage had been given yet, so the custom choice is kept and
        // the source's own size stays in force.
        if (kept == CUSTOM_PERCENT_KEY) {
            size_choice_ = kept;
            if (kept_size) set_output_size(percent_of(width_, height_, kept_percent), kept_percent);
        } else if (kept == CUSTOM_SIZE_KEY) {
            size_choice_ = kept;
            if (kept_size)
                set_output_size(
                    *kept_size,
                    width_ > 0
                        ? static_cast<int>(static_cast<long long>(kept_size->width) * 100 / width_)
                        : 100);
        } else {
            choose_output_size(kept);
        }
    }
    Q_EMIT changed(Area::size);
}

// A dot-grid size is a share of the dot size, so its percentage moves with it: scale 1 with dots
// of 8 gives 100 / 8 = 12. The floor of 1 keeps very large dots from giving 0.
void SettingsModel::set_dot_size(int value) {
    s_.filter.dot_size = DOT_SIZE_RANGE.clamp(value);
    if (s_.filter.grid_scale > 0)
        percent_ = std::max(1, s_.filter.grid_scale * 100 / s_.filter.dot_size);
    Q_EMIT changed(Area::filter);
}

void SettingsModel::set_auto_grid(bool on) {
    if (on == auto_grid_) return;
    auto_grid_ = on;
    update_grid();
}

void SettingsModel::set_found_grid(std::optional<DotGrid> grid) {
    found_ = std::move(grid);
    nudge_pitch_ = nudge_x_ = nudge_y_ = 0;
    update_grid();
}

void SettingsModel::nudge_grid(double pitch, double x, double y) {
    if (!found_) return;
    // The limits apply to the smaller of the two pitches, while the same nudge is added to both
    // axes.
    const double base = std::min(found_->x.pitch, found_->y.pitch);
    // For a 1200 by 600 source the upper limit is 600 / 6 = 100. The outer max keeps it from
    // falling below MIN_GRID_PITCH on tiny or unset sources, where std::clamp would have its
    // bounds crossed.
    const double most = std::max(MIN_GRID_PITCH, std::min(width_, height_) / 6.0);
    // Clamps the resulting pitch, then stores only its distance from the base: 8 nudged by 1
    // stores 1. Nudges beyond a limit do not pile up, so one step back acts at once.
    nudge_pitch_ = std::clamp(base + nudge_pitch_ + pitch, MIN_GRID_PITCH, most) - base;
    nudge_x_ += x;
    nudge_y_ += y;
    update_grid();
}

void SettingsModel::clear_grid_nudges() {
    nudge_pitch_ = nudge_x_ = nudge_y_ = 0;
    update_grid();
}

void SettingsModel::set_grid_overlay(bool on) {
    if (on == grid_overlay_) return;
    grid_overlay_ = on;
    Q_EMIT changed(Area::grid_view);
}

// Starts from found_ each time rather than from the last result, so repeated nudges gather no
// rounding and clearing them gives the found grid back exactly.
void SettingsModel::update_grid() {
    std::optional<DotGrid> grid;
    if (auto_grid_ && found_) {
        grid = *found_;
        // Phases are kept modulo the pitch, so a nudge past a whole dot
        // wraps round.
        grid->x = grid_axis(found_->x.pitch + nudge_pitch_, found_->x.phase + nudge_x_, width_);
        grid->y = grid_axis(found_->y.pitch + nudge_pitch_, found_->y.phase + nudge_y_, height_);
    }
    // Auto chosen while its grid is still being found changes no picture.
    const bool same = !grid && !s_.grid;
    // Area::filter goes out whenever a grid was or is in force, even an equal one; it makes
    // followers redo the picture.
    s_.grid = grid;
    Q_EMIT changed(same ? Area::grid_view : Area::filter);
}

void SettingsModel::choose_dot_color(std::string_view key) {
    const auto mode = dot_color_from_key(key);
    if (!mode) return;
    s_.filter.dot_color = *mode;
    Q_EMIT changed(Area::filter);
}

void SettingsModel::choose_steady(std::string_view key) {
    const auto mode = steady_from_key(key);
    if (!mode) return;
    s_.filter.steady = *mode;
    Q_EMIT changed(Area::filter);
}

// level_choice_ is the key the user picked and color_level the value conversions use. They differ
// after "custom" is picked, until set_custom_level gives a number; that setter leaves the choice
// alone.
void SettingsModel::choose_color_level(std::string_view key) {
    if (key == CUSTOM_KEY) {
        level_choice_ = CUSTOM_KEY;
    } else if (find_color_level(key)) {
        level_choice_ = key;
        s_.filter.color_level = key;
    } else {
        return;
    }
    Q_EMIT changed(Area::filter);
}

void SettingsModel::set_custom_level(int levels) {
    s_.filter.color_level = custom_level_token(CUSTOM_LEVEL_RANGE.clamp(levels));
    Q_EMIT changed(Area::filter);
}

std::optional<int> SettingsModel::divisor_in_force() const {
    return color_level_divisor(s_.filter.color_level);
}

// Keeps at most one of palette and adaptive_colors set; with neither, the channel levels apply. An
// unknown key returns before anything is touched.
void SettingsModel::choose_palette(std::string_view key) {
    if (key == LEVELS_KEY) {
        s_.filter.palette.reset();
        s_.filter.adaptive_colors = 0;
    } else if (key == ADAPTIVE_KEY) {
        s_.filter.palette.reset();
        s_.filter.adaptive_colors = adaptive_colors_;
    } else if (auto builtin = find_builtin_palette(key)) {
        s_.filter.palette = std::move(builtin);
        s_.filter.adaptive_colors = 0;
    } else {
        return;
    }
    palette_choice_ = key;
    Q_EMIT changed(Area::palette);
}

// A null or empty palette is ignored without a signal, so the one in force stays.
void SettingsModel::use_palette_file(std::shared_ptr<const Palette> palette) {
    if (!palette || palette->colors.empty()) return;
    s_.filter.palette = std::move(palette);
    s_.filter.adaptive_colors = 0;
    palette_choice_ = FILE_PALETTE_KEY;
    Q_EMIT changed(Area::palette);
}

void SettingsModel::set_adaptive_colors(int colors) {
    // Remembered even while another palette is in force; choose_palette takes it up when adaptive
    // colours are chosen later.
    adaptive_colors_ = IntRange{MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS}.clamp(colors);
    if (palette_choice_ == ADAPTIVE_KEY) s_.filter.adaptive_colors = adaptive_colors_;
    Q_EMIT changed(Area::palette);
}

void SettingsModel::choose_dither(std::string_view key) {
    const auto dither = dither_from_key(key);
    if (!dither) return;
    s_.filter.dither = *dither;
    Q_EMIT changed(Area::palette);
}

void SettingsModel::apply_preset(std::string_view key) {
    const ColorPreset* p = find_preset(key);
    if (!p) return;
    s_.filter.brightness = p->brightness;
    s_.filter.contrast = p->contrast;
    s_.filter.saturation = p->saturation;
    s_.filter.hue_shift = p->hue_shift;
    preset_ = key;
    Q_EMIT changed(Area::preset);
}

// Only the one field changes; the others stay where the last preset left them, and the whole
// becomes custom.
void SettingsModel::set_adjustment(Adjustment which, int value) {
    for (const auto& a : ADJUSTMENTS) {
        if (a.which != which) continue;
        adjustment_field(s_.filter, which) = a.range.clamp(value);
        preset_ = CUSTOM_PRESET_KEY;
        Q_EMIT changed(Area::preset);
        return;
    }
}

// For a video this is the overlap of both ranges, the higher lower bound and the lower upper
// bound.
IntRange SettingsModel::side_range() const {
    if (kind_ == MediaKind::video)
        return {std::max(SIDE_RANGE.lo, MIN_VIDEO_SIDE), std::min(SIDE_RANGE.hi, MAX_VIDEO_SIDE)};
    return SIDE_RANGE;
}

OutputSize SettingsModel::within_side_range(OutputSize size) const {
    const IntRange range = side_range();
    return {range.clamp(size.width), range.clamp(size.height)};
}

ConversionSettings SettingsModel::batch_settings() const {
    ConversionSettings b = s_;
    // A grid is one picture's own: with Auto each file of a batch is
    // redrawn on the grid found in it.
    b.grid.reset();
    const SizeChoice* c = find_size_choice(kind_, size_choice_);
    // A custom percentage counts only with an output size set. Before its number is given, a
    // dot-grid size may still be in force, and grid_scale has to pass through unchanged.
    const bool percentage =
        (c && c->percent > 0) || (size_choice_ == CUSTOM_PERCENT_KEY && s_.filter.output_size);
    if (percentage) {
        // Half of a 1920 wide source goes out as 50 and not as 960, so each file can be measured
        // by its own sides.
        b.size_percent = percent_;
        b.filter.output_size.reset();
    }
    return b;
}

OutputSize SettingsModel::size_in_force() const {
    if (s_.filter.output_size) return *s_.filter.output_size;
    if (s_.filter.grid_scale > 0 && width_ > 0 && height_ > 0) {
        FilterSettings f = s_.filter;
        // Videos are asked for even sides here so that the size shown matches the one their frames
        // get.
        f.even_sides = kind_ == MediaKind::video;
        const cv::Size grid = output_frame_size({width_, height_}, f);
        return {grid.width, grid.height};
    }
    return {width_, height_};
}

// Output size and grid scale exclude each other, so setting one clears the other. The percentage
// is stored as given, also when the sides were clamped.
void SettingsModel::set_output_size(std::optional<OutputSize> size, int percent) {
    s_.filter.output_size =
        size ? std::optional<OutputSize>(within_side_range(*size)) : std::nullopt;
    s_.filter.grid_scale = 0;
    percent_ = percent;
    Q_EMIT changed(Area::size);
}

void SettingsModel::choose_output_size(std::string_view key) {
    const SizeChoice* c = find_size_choice(kind_, key);
    if (!c) return;
    size_choice_ = key;
    if (key == CUSTOM_PERCENT_KEY || key == CUSTOM_SIZE_KEY) {
        Q_EMIT changed(Area::size);  // the size in force stays until numbers are given
        return;
    }
    if (c->grid_scale > 0) {
        s_.filter.output_size.reset();
        s_.filter.grid_scale = c->grid_scale;
        percent_ = std::max(1, c->grid_scale * 100 / std::max(1, s_.filter.dot_size));
        Q_EMIT changed(Area::size);
        return;
    }
    const auto size = size_for_choice(*c, width_, height_);
    int percent = 100;
    if (c->percent > 0) {
        percent = c->percent;
    } else if (size && width_ > 0) {
        // 1280 of 1920 gives 128000 / 1920 = 66, rounded down. The product is made in long long
        // because an int overflows above a width of 21474836.
        percent = static_cast<int>(static_cast<long long>(size->width) * 100 / width_);
    }
    set_output_size(size, percent);
}

void SettingsModel::set_custom_percent(int percent) {
    const int p = PERCENT_RANGE.clamp(percent);
    set_output_size(percent_of(width_, height_, p), p);
}

void SettingsModel::set_custom_size(int width, int height) {
    const OutputSize size = within_side_range({width, height});
    const int percent =
        width_ > 0 ? static_cast<int>(static_cast<long long>(size.width) * 100 / width_) : 100;
    set_output_size(size, percent);
}

namespace {

// A fixed entry of `list` or the custom entry; false for unknown keys.
template <typename T>
bool choose_number(std::span<const NumberChoice> list, std::string_view key, std::string& choice,
                   std::optional<T>& value) {
    // Tested before the list, so the custom key needs no entry there.
    if (key == CUSTOM_KEY) {
        choice = CUSTOM_KEY;  // the value in force stays until a number is given
        return true;
    }
    const NumberChoice* c = find_number_choice(list, key);
    if (!c) return false;
    choice = key;
    // An entry without a number empties the value, which is different from keeping the old one.
    value = c->value ? std::optional<T>(*c->value) : std::nullopt;
    return true;
}

}  // namespace

// An unknown key changes nothing and sends no signal.
void SettingsModel::choose_frame_rate(std::string_view key) {
    if (choose_number(FRAME_RATES, key, fps_choice_, s_.fps)) Q_EMIT changed(Area::video);
}

void SettingsModel::set_custom_frame_rate(int fps) {
    s_.fps = CUSTOM_FPS_RANGE.clamp(fps);
    Q_EMIT changed(Area::video);
}

void SettingsModel::choose_duration(std::string_view key) {
    if (choose_number(DURATIONS, key, duration_choice_, s_.max_duration))
        Q_EMIT changed(Area::video);
}

void SettingsModel::set_custom_duration(int seconds) {
    s_.max_duration = CUSTOM_DURATION_RANGE.clamp(seconds);
    Q_EMIT changed(Area::video);
}

void SettingsModel::set_volume_percent(int percent) {
    s_.volume = std::clamp(percent, 0, 100) / 100.0;
    Q_EMIT changed(Area::volume);
}

std::optional<int> SettingsModel::duration_seconds() const {
    if (!s_.max_duration) return std::nullopt;
    return static_cast<int>(*s_.max_duration);
}

int SettingsModel::volume_percent() const {
    // Adding 0.5 rounds to the nearest: 29 is stored as 0.29, and 0.29 * 100 comes out just under
    // 29, which a plain cast would cut to 28.
    return static_cast<int>(s_.volume * 100 + 0.5);
}

}  // namespace tilvane
