// SPDX-License-Identifier: GPL-3.0-or-later
// The colour adjustment dialog: seven presets and four sliders, bound to the
// settings model. UI thread.
#pragma once

#include <QPointer>

#include "engine/choices.hpp"
#include "widgets/controls.hpp"

namespace tilvane {

class SettingsModel;

class ColorDialog : public Popup {
    Q_OBJECT
  public:
    ColorDialog(QWidget* window, SettingsModel& model);
    FlatSlider* slider(Adjustment which) const;

  private:
    void sync_from_model();
    SettingsModel& model_;
};

}  // namespace tilvane
