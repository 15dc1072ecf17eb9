// SPDX-License-Identifier: GPL-3.0-or-later
// Why a run failed, said in the user's language from the kind of failure.
#pragma once

#include <filesystem>
#include <string>

#include <QString>

#include "engine/formats/palette_file.hpp"
#include "engine/runs/run_control.hpp"

namespace tilvane {

// The catalogue's words for the kind; the engine's own words (which name
// the file) where no kind says more. A write failure keeps its reason.
QString failure_text(FailureKind kind, const std::string& detail);

// Why a file could not be written, from the system's error number; the
// engine's words where the number says nothing a user can act on.
QString write_reason_text(int os_error, const std::string& detail);

// Why a palette file was refused: the file's name, the line where it
// matters, and the problem.
QString palette_failure_text(const PaletteError& error, const std::filesystem::path& file);

}  // namespace tilvane
