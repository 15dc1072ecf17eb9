// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/settings_history.hpp"

namespace tilvane {

SettingsHistory::SettingsHistory(SettingsModel& model, QObject* parent)
    : QObject(parent), model_(model), settled_(model.chosen()) {
    burst_.setSingleShot(true);
    burst_.setInterval(BURST_MS);
    connect(&burst_, &QTimer::timeout, this, &SettingsHistory::settle);
    connect(&model_, &SettingsModel::changed, this, &SettingsHistory::on_change);
}

bool SettingsHistory::can_undo() const {
    return open_ || !undo_.empty();
}

bool SettingsHistory::can_redo() const {
    return !redo_.empty();
}

void SettingsHistory::on_change() {
    if (restoring_) return;
    if (!open_) {
        // A change of what is only shown (the grid over Before) or one that
        // set a value back to itself is no step.
        if (model_.chosen() == settled_) return;
        undo_.push_back(settled_);
        if (undo_.size() > MAX_STEPS) undo_.pop_front();
        redo_.clear();
        open_ = true;
    }
    burst_.start();
}

void SettingsHistory::settle() {
    const bool was_open = open_;
    burst_.stop();
    open_ = false;
    settled_ = model_.chosen();
    // A burst that came back to where it began is no step.
    if (was_open && !undo_.empty() && undo_.back() == settled_) undo_.pop_back();
}

void SettingsHistory::step(std::deque<SettingsModel::Chosen>& from,
                           std::deque<SettingsModel::Chosen>& to) {
    settle();
    if (from.empty()) return;
    to.push_back(settled_);
    restoring_ = true;
    model_.restore(from.back());
    restoring_ = false;
    from.pop_back();
    settled_ = model_.chosen();
}

void SettingsHistory::undo() {
    step(undo_, redo_);
}

void SettingsHistory::redo() {
    step(redo_, undo_);
}

void SettingsHistory::clear() {
    burst_.stop();
    open_ = false;
    undo_.clear();
    redo_.clear();
    settled_ = model_.chosen();
}

}  // namespace tilvane
