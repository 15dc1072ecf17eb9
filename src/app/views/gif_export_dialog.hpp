// SPDX-License-Identifier: GPL-3.0-or-later
// The video-to-GIF export dialog: length, frame rate and the format Save
// writes (the player shows a GIF either way), progress, Start and Cancel.
// Cancel (or Escape) during an export stops it. UI thread.
#pragma once

#include "app/model/conversion_result.hpp"
#include "widgets/controls.hpp"

namespace tilvane {

class ChoiceSelector;

class GifExportDialog : public Popup {
    Q_OBJECT
  public:
    // `format`: the moving format chosen last (GIF, WebP, APNG or a sprite
    // sheet).
    GifExportDialog(QWidget* window, SaveFormat format);
    // Seconds and frames per second as chosen (custom seconds clamped).
    int duration() const;
    int fps() const;
    SaveFormat format() const;
    void set_progress(int percent);
    // The export ended (done, failed or cancelled): the dialog closes.
    void finish();

  Q_SIGNALS:
    void startRequested(int duration, int fps);
    void cancelRequested();

  private:
    ChoiceSelector* duration_;
    StyledTextInput* custom_;
    ChoiceSelector* fps_;
    ChoiceSelector* format_;
    FlatProgressBar* progress_;
    StyledButton* start_;
    bool running_ = false;
};

}  // namespace tilvane
