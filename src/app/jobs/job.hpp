// SPDX-License-Identifier: GPL-3.0-or-later
// A piece of slow work run on a worker thread. Its cancel token exists from
// construction, so a cancel sent before the work starts is never lost.
// Progress and the outcome reach the UI thread as queued signals, in the
// order sent. The object lives on the UI thread; its destructor cancels the
// work and waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <QObject>
#include <QString>

#include "engine/runs/run_control.hpp"

class QThreadPool;

namespace tilvane {

// A failure of a job; the window says it in the user's language from its
// kind, or in these words where the kind says nothing more.
class JobError : public std::runtime_error {
  public:
    explicit JobError(const std::string& message, FailureKind kind = FailureKind::other)
        : std::runtime_error(message), kind(kind) {}
    FailureKind kind;
};

class Job : public QObject {
    Q_OBJECT
  public:
    enum class State { waiting, running, done, failed, cancelled };

    explicit Job(QObject* parent = nullptr);
    ~Job() override;

    // Queues the work on `pool` (UI thread, once).
    void start(QThreadPool& pool);
    // Any thread; the work stops at its next check.
    void cancel() { cancel_->store(true); }
    bool cancel_requested() const { return cancel_->load(); }
    const std::shared_ptr<std::atomic<bool>>& cancel_token() const { return cancel_; }
    // Blocks until the work has ended (or returns at once if it never started).
    void wait();
    // As last reported on the UI thread.
    State state() const { return state_; }
    bool active() const { return state_ == State::waiting || state_ == State::running; }
    QString error() const { return error_; }

  Q_SIGNALS:
    void progress(int percent);
    void finished();
    void failed(const QString& reason);
    void cancelled();

  protected:
    // The work, on a worker thread. Throws JobError (or any std::exception)
    // to fail; returns after cancel_requested() to be counted as cancelled.
    virtual void run() = 0;
    // From run(): a run's outcome, thrown as a JobError when it failed.
    // True when it was done, false when it was cancelled.
    bool accept(const RunOutcome& outcome) const;
    // From run(): posts whole percents only, never going back.
    void report_progress(int percent);

  private:
    void execute();

    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex progress_mutex_;
    int last_progress_ = -1;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool queued_ = false;
    bool running_ = false;
    State state_ = State::waiting;
    QString error_;
};

}  // namespace tilvane
