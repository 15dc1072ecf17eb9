// SPDX-License-Identifier: GPL-3.0-or-later
// The palette dialog: channel levels, the built-in palettes with their
// swatches, adaptive colours with their count, a palette from a file, and
// the dithering choice. Bound to the settings model. UI thread.
#pragma once

#include <memory>
#include <vector>

#include "engine/filter/palette.hpp"
#include "widgets/controls.hpp"

namespace tilvane {

class SettingsModel;
class ChoiceSelector;

// A button with a row of colour swatches under its text.
class SwatchButton : public StyledButton {
    Q_OBJECT
  public:
    using StyledButton::StyledButton;
    void set_swatches(const std::vector<cv::Vec3b>& bgr);
    const std::vector<QColor>& swatches() const { return swatches_; }
    // Outlined as the choice in force.
    void set_current(bool current);
    // The height the strip of swatches takes along the bottom; the text
    // is centred above it.
    static constexpr int STRIP_ROOM = 11;
    QRect text_rect() const override;

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    std::vector<QColor> swatches_;
    bool current_ = false;
};

class PaletteDialog : public Popup {
    Q_OBJECT
  public:
    // `moving` tells whether the source moves (a GIF or a video), where error
    // diffusion can shimmer.
    PaletteDialog(QWidget* window, SettingsModel& model, bool moving);

  Q_SIGNALS:
    // "From file…": the window asks for a file and hands it to the session.
    void fileRequested();
    // "Save palette…": the window asks where, and writes the palette in force.
    void saveRequested();

  private:
    void sync_from_model();
    SettingsModel& model_;
    bool moving_;
    std::vector<std::pair<std::string, SwatchButton*>> buttons_;
    StyledTextInput* count_ = nullptr;
    ChoiceSelector* dither_ = nullptr;
    QLabel* shimmer_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The catalogue's name of a palette choice: levels, adaptive, a built-in
// key, or a file's own name.
QString palette_title(const SettingsModel& model);

}  // namespace tilvane
