// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion settings of the window as one value. Setters clamp against
// the shared choices and announce every change; jobs get a snapshot. UI
// thread only.
#pragma once

#include <optional>
#include <string>

#include <QObject>

#include "engine/choices.hpp"
#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/runs/conversion_settings.hpp"

namespace tilvane {

inline constexpr std::string_view LEVELS_KEY = "levels";
inline constexpr std::string_view ADAPTIVE_KEY = "adaptive";
inline constexpr std::string_view FILE_PALETTE_KEY = "palette_file";
inline constexpr int DEFAULT_ADAPTIVE_COLORS = 16;

class SettingsModel : public QObject {
    Q_OBJECT
  public:
    // What a change concerns, so that each follower reacts only to its own:
    // the live preview to what changes the picture, the player to the volume.
    enum class Area {
        filter,   // dot size, dot colour, colour levels
        palette,  // palette, adaptive colours, dithering
        preset,   // colour adjustments
        size,     // output size, and a new source
        video,    // frame rate and length
        volume,
        grid_view,  // Auto's state while no grid is in force, the grid drawn over Before
    };
    Q_ENUM(Area)
    // Whether a change of `area` changes the converted picture of a frame.
    static bool changes_picture(Area area) {
        return area != Area::video && area != Area::volume && area != Area::grid_view;
    }

    explicit SettingsModel(QObject* parent = nullptr);

    const ConversionSettings& settings() const { return s_; }
    ConversionSettings snapshot() const { return s_; }
    // A preset key, or CUSTOM_PRESET_KEY after a hand-made adjustment.
    const std::string& preset() const { return preset_; }
    // The settings for a batch of files of any size and kind: percentages
    // (fixed or custom) apply to each file's own size, dot-grid choices to
    // each grid, other sizes as they are.
    ConversionSettings batch_settings() const;

    // The source the settings apply to: size choices follow its kind and
    // orientation. A new source starts at its original size, and a new video
    // at the default length.
    void set_source(MediaKind kind, int width, int height);
    MediaKind source_kind() const { return kind_; }
    int source_width() const { return width_; }
    int source_height() const { return height_; }

    void set_dot_size(int value);

    // Auto dot size: the dots of a still or an animated GIF are redrawn on
    // the grid found in it (the session finds it) instead of the dot size,
    // which stays for when Auto is left. A choice kept for videos too,
    // where it is not in force.
    void set_auto_grid(bool on);
    bool auto_grid() const { return auto_grid_; }
    // Whether Auto can be in force for the current source.
    // The grid found in the current source, or none (not yet, or none
    // found); a new one clears the nudges. Only in force with Auto on.
    void set_found_grid(std::optional<DotGrid> grid);
    bool has_found_grid() const { return found_.has_value(); }
    // The grid in force: the one found, moved by the nudges.
    const std::optional<DotGrid>& grid() const { return s_.grid; }
    // Moves the grid in force: its pitch (both axes) and its phases, in
    // pixels of the source; ignored without a found grid. The pitch stays
    // within MIN_GRID_PITCH and a sixth of the source's shorter side.
    void nudge_grid(double pitch, double x, double y);
    void clear_grid_nudges();
    // Whether the found grid is drawn over Before.
    void set_grid_overlay(bool on);
    bool grid_overlay() const { return grid_overlay_; }
    // A key of DOT_COLORS; unknown keys are ignored.
    void choose_dot_color(std::string_view key);
    // How firmly the dots of a moving picture hold still: a steady key.
    void choose_steady(std::string_view key);

    // A key of COLOR_LEVELS, or CUSTOM_KEY: the level in force stays until a
    // custom number is given.
    void choose_color_level(std::string_view key);
    const std::string& color_level_choice() const { return level_choice_; }
    // Custom levels are clamped to CUSTOM_LEVEL_RANGE.
    void set_custom_level(int levels);
    // Levels per channel's divisor in force; no value: colours kept.
    std::optional<int> divisor_in_force() const;

    // The colour reduction's palette: LEVELS_KEY (channel levels, the
    // default), a built-in palette's key, or ADAPTIVE_KEY (colours chosen
    // from the picture). Unknown keys are ignored.
    void choose_palette(std::string_view key);
    // A palette read from a file becomes the one in force.
    void use_palette_file(std::shared_ptr<const Palette> palette);
    // LEVELS_KEY, a built-in key, FILE_PALETTE_KEY or ADAPTIVE_KEY.
    const std::string& palette_choice() const { return palette_choice_; }
    // The palette in force; null for levels and adaptive colours.
    const std::shared_ptr<const Palette>& palette() const { return s_.filter.palette; }
    // Adaptive colours, clamped to 2-256.
    void set_adaptive_colors(int colors);
    int adaptive_colors() const { return adaptive_colors_; }
    void choose_dither(std::string_view key);

    void apply_preset(std::string_view key);
    void set_adjustment(Adjustment which, int value);

    // A key of size_choices(source_kind()).
    void choose_output_size(std::string_view key);
    const std::string& size_choice() const { return size_choice_; }
    void set_custom_percent(int percent);
    void set_custom_size(int width, int height);
    // Percent of the source the size in force stands for (100 at original).
    int percent_in_force() const { return percent_; }
    // The size in force, the source's own when none is set.
    OutputSize size_in_force() const;
    // The sides the current source's output may have.
    IntRange side_range() const;

    // Keys of FRAME_RATES / DURATIONS, or CUSTOM_KEY.
    void choose_frame_rate(std::string_view key);
    const std::string& frame_rate_choice() const { return fps_choice_; }
    void set_custom_frame_rate(int fps);
    void choose_duration(std::string_view key);
    const std::string& duration_choice() const { return duration_choice_; }
    void set_custom_duration(int seconds);
    // The length in force in whole seconds, the only lengths offered.
    std::optional<int> duration_seconds() const;

    void set_volume_percent(int percent);
    int volume_percent() const;

  Q_SIGNALS:
    void changed(tilvane::SettingsModel::Area area);

  private:
    static ConversionSettings initial_settings();
    void set_output_size(std::optional<OutputSize> size, int percent);
    OutputSize within_side_range(OutputSize size) const;
    // The grid in force from Auto, the grid found and the nudges; announces
    // a change.
    void update_grid();

    ConversionSettings s_ = initial_settings();
    std::string preset_{"reset"};
    MediaKind kind_ = MediaKind::still;
    int width_ = 0, height_ = 0;
    std::string level_choice_{DEFAULT_COLOR_LEVEL};
    std::string size_choice_{ORIGINAL_SIZE_KEY};
    int percent_ = 100;
    std::string fps_choice_{"fps:10"};
    std::string duration_choice_{"sec:10"};
    std::string palette_choice_{LEVELS_KEY};
    int adaptive_colors_ = DEFAULT_ADAPTIVE_COLORS;
    bool auto_grid_ = false;
    bool grid_overlay_ = false;
    std::optional<DotGrid> found_;
    double nudge_pitch_ = 0, nudge_x_ = 0, nudge_y_ = 0;
};

}  // namespace tilvane
