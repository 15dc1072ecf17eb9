// SPDX-License-Identifier: GPL-3.0-or-later
// How far a run is, and the time it still needs, said in the user's language.
#pragma once

#include <QString>

namespace tilvane {

// "42 %", and once the rate is known well enough "42 % – about 12 s left":
// the time left follows the rate so far, `elapsed_seconds` for `percent`.
QString progress_note(int percent, double elapsed_seconds);

}  // namespace tilvane
