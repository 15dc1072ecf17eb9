// SPDX-License-Identifier: GPL-3.0-or-later
// The window's diagnostics (Qt's messages, and what libraries print on the
// process's stdout and stderr) kept in a log file the user can find.
#pragma once

#include <filesystem>

namespace tilvane {

// While it lives, Qt's messages are written to `file` as time-stamped lines,
// and the process's stdout and stderr go to the same file, so no library's
// leftovers reach the terminal. A log past `keep_bytes` is moved to
// "<file>.old" first. When the file cannot be opened nothing is redirected.
// Undone on destruction. One at a time, made on the UI thread.
class DiagnosticLog {
  public:
    explicit DiagnosticLog(std::filesystem::path file, std::uintmax_t keep_bytes = 1 << 20);
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    bool active() const { return log_fd_ >= 0; }
    const std::filesystem::path& file() const { return file_; }

    // Where the window keeps its log: the user's state folder.
    static std::filesystem::path default_file();

  private:
    std::filesystem::path file_;
    int log_fd_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace tilvane
