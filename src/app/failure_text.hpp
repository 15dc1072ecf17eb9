// SPDX-License-Identifier: GPL-3.0-or-later
// Why a run failed, said in the user's language from the kind of failure.
#pragma once

#include <string>

#include <QString>

#include "engine/runs/run_control.hpp"

namespace tilvane {

// The catalogue's words for the kind; the engine's own words (which name
// the file) where no kind says more. A write failure keeps its reason.
QString failure_text(FailureKind kind, const std::string& detail);

}  // namespace tilvane
