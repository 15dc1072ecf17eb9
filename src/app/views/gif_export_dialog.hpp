// SPDX-License-Identifier: GPL-3.0-or-later
// The video-to-GIF export dialog: length and frame rate, progress, Start and
// Cancel. Cancel (or Escape) during an export stops it. UI thread.
#pragma once

#include "widgets/controls.hpp"

namespace tilvane {

class ChoiceSelector;

class GifExportDialog : public Popup {
    Q_OBJECT
  public:
    explicit GifExportDialog(QWidget* window);
    // Seconds and frames per second as chosen (custom seconds clamped).
    int duration() const;
    int fps() const;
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
    FlatProgressBar* progress_;
    StyledButton* start_;
    bool running_ = false;
};

}  // namespace tilvane
