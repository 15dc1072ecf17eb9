// SPDX-License-Identifier: GPL-3.0-or-later
// Undo and redo over the settings the user chose.
#pragma once

#include <QObject>
#include <QTimer>
#include <deque>

#include "app/model/settings_model.hpp"

namespace tilvane {

// Follows the model: each change the user makes is a step back, up to
// MAX_STEPS of them, and a burst of changes (a slider dragged, a number
// typed) is one step. A new source starts afresh.
class SettingsHistory : public QObject {
    Q_OBJECT
  public:
    static constexpr int MAX_STEPS = 50;
    static constexpr int BURST_MS = 500;

    explicit SettingsHistory(SettingsModel& model, QObject* parent = nullptr);
    bool can_undo() const;
    bool can_redo() const;
    void undo();
    void redo();
    // Forgets every step: what is chosen now is where undo stops.
    void clear();

  private:
    void on_change();
    // Ends a burst: the settings now are the next step's start.
    void settle();
    // Goes back (or forth) one step: the last of `from` is put back, and
    // where the settings were goes onto `to`.
    void step(std::deque<SettingsModel::Chosen>& from, std::deque<SettingsModel::Chosen>& to);

    SettingsModel& model_;
    std::deque<SettingsModel::Chosen> undo_, redo_;
    SettingsModel::Chosen settled_;
    QTimer burst_;
    bool open_ = false;
    bool restoring_ = false;
};

}  // namespace tilvane
