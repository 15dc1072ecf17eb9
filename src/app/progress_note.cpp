// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/progress_note.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Below these the rate is mostly the run's start-up, not its pace.
constexpr int MIN_PERCENT = 5;
constexpr double MIN_SECONDS = 1.0;

QString text_of(std::string_view key) {
    return QString::fromStdString(t(key));
}

}  // namespace

QString progress_note(int percent, double elapsed_seconds) {
    const QString done = QString::number(percent) + QStringLiteral(" %");
    if (percent < MIN_PERCENT || percent >= 100 || elapsed_seconds < MIN_SECONDS) return done;
    const double left = elapsed_seconds * (100 - percent) / percent;
    // Rounded up: a run should end before its estimate rather than after.
    const QString estimate =
        left < 60 ? text_of("seconds_left").arg(std::max(1, static_cast<int>(std::ceil(left))))
                  : text_of("minutes_left").arg(static_cast<int>(std::ceil(left / 60)));
    return done + QStringLiteral(" – ") + estimate;
}

}  // namespace tilvane
