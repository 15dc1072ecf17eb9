// SPDX-License-Identifier: GPL-3.0-or-later
// How every run reports progress, learns that it should stop, and ends.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace tilvane {

// Where a run reports and learns that it should stop; both may be empty.
struct RunControl {
    // Whole percents, never decreasing, from one thread at a time (not
    // necessarily the caller's).
    std::function<void(int)> progress;
    // The caller's stop request; never written by the run.
    const std::atomic<bool>* cancel = nullptr;
    // What the user should know of a run that goes on (a damaged input read
    // as far as it goes), in plain English; from any thread, several at once
    // in a batch.
    std::function<void(const std::string&)> warning;

    bool stop_requested() const { return cancel && cancel->load(); }
    void report(int percent) const {
        if (progress) progress(percent);
    }
    void warn(const std::string& text) const {
        if (warning) warning(text);
    }
};

// Why a run failed, so a window can say it in the user's language.
enum class FailureKind {
    unreadable,     // the input is missing or cannot be read
    unsupported,    // not a kind of file the program takes
    wrong_request,  // the request cannot suit the file (an output name of another type)
    no_frames,      // a moving picture with no frame to convert
    too_large,      // past the program's limits of size or memory
    write_failed,   // the output cannot be written
    no_grid,        // a dot grid was asked to be found, and the picture has none
    other,
};

// How a run ended. The message says why it failed, in plain English, for the
// command line and logs.
struct RunOutcome {
    enum class Status { done, cancelled, failed };
    Status status = Status::done;
    FailureKind kind = FailureKind::other;
    std::string message;

    static RunOutcome done() { return {}; }
    static RunOutcome cancelled() { return {Status::cancelled, FailureKind::other, {}}; }
    static RunOutcome failed(FailureKind kind, std::string message) {
        return {Status::failed, kind, std::move(message)};
    }
    bool ok() const { return status == Status::done; }
    bool was_cancelled() const { return status == Status::cancelled; }
};

// Thrown inside a run and turned into its outcome at the run's entry point.
class RunError : public std::runtime_error {
  public:
    RunError(FailureKind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    FailureKind kind;
};

}  // namespace tilvane
