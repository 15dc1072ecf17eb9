// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace tilvane::testing {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program with an argument list (no shell) and collects its output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace tilvane::testing
