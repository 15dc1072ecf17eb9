// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QProcess;

namespace tilvane {

// Output discarded (standard output kept when asked), input closed, and no
// console window on Windows.
void make_quiet(QProcess& process, bool keep_output = false);

struct ProgramResult {
    bool started = false;    // false: not found or could not be started
    bool timed_out = false;  // ended by us after the timeout
    bool cancelled = false;  // ended by us on request
    int exit_code = -1;      // valid when it ended on its own
    std::string output;      // standard output, when captured
};

// Runs a program with an argument list, never through a shell. Output is
// captured (standard output kept when `keep_output`, the rest discarded);
// no console window opens on Windows. With a timeout or a cancel flag the
// child is killed when either fires. Blocks the calling thread, which need
// not run an event loop.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::optional<int> timeout_ms = std::nullopt,
                          const std::atomic<bool>* cancel = nullptr, bool keep_output = false);
// The same with a cancel request asked of a function (polled every 50 ms).
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::optional<int> timeout_ms, const std::function<bool()>& cancelled,
                          bool keep_output);

}  // namespace tilvane
