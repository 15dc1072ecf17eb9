// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/job.hpp"

#include "app/failure_text.hpp"

#include <QThreadPool>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tilvane {

// Carries one piece of work from the UI thread to a pool thread and brings its outcome back.
// start() queues execute(), which calls the subclass's run() and turns a normal return, an
// exception or a cancel into one final state. State changes and signals are posted to the object's
// own thread, so state_ and error_ are written only there. mutex_ guards the flags that start()
// and wait() use, and progress has a lock of its own.
Job::Job(QObject* parent) : QObject(parent) {}

Job::~Job() {
    cancel();
    wait();
}

void Job::start(QThreadPool& pool) {
    {
        std::lock_guard lock(mutex_);
        if (queued_) return;
        // running_ is set before the pool gets the work, so a wait() called right after start()
        // blocks even if no thread has picked it up yet.
        queued_ = running_ = true;
    }
    pool.start([this] { execute(); });
}

void Job::wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !running_; });
}

void Job::report_progress(int percent) {
    // The lock is held through the posting, so reports from several threads are queued in rising
    // order: 10, 12, 11, 12, 13 sends 10, 12, 13.
    std::lock_guard lock(progress_mutex_);
    if (percent <= last_progress_) return;
    last_progress_ = percent;
    QMetaObject::invokeMethod(
        this, [this, percent] { Q_EMIT progress(percent); }, Qt::QueuedConnection);
}

namespace {

// Work threads yield to the UI thread when the cores are busy. Threads and
// programs they start (oneTBB's workers, the encoder) inherit the setting.
void lower_this_thread_priority() {
#if defined(__linux__)
    static thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    // On Linux a thread id given with PRIO_PROCESS changes that thread alone. The thread_local
    // flag above spares a reused pool thread the call for each later job.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
#endif
}

}  // namespace

void Job::execute() {
    lower_this_thread_priority();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (state_ == State::waiting) state_ = State::running;
        },
        Qt::QueuedConnection);
    State outcome = State::done;
    QString reason;
    // A job cancelled while it was queued ends here without calling run().
    if (cancel_requested()) {
        outcome = State::cancelled;
    } else {
        try {
            run();
            if (cancel_requested()) outcome = State::cancelled;
        } catch (const JobError& e) {
            // An error thrown after a cancel counts as the cancel, so stopping a run does not
            // raise a failure message.
            outcome = cancel_requested() ? State::cancelled : State::failed;
            reason = failure_text(e.kind, e.what());
        } catch (const std::exception& e) {
            outcome = cancel_requested() ? State::cancelled : State::failed;
            reason = QString::fromStdString(e.what());
        } catch (...) {
            outcome = State::failed;
            reason = QStringLiteral("unknown error");
        }
    }
    // Posted before the waiters are released, so it is dropped with the
    // object if the object goes first.
    QMetaObject::invokeMethod(
        this,
        [this, outcome, reason] {
            state_ = outcome;
            error_ = reason;
            switch (outcome) {
                case State::done:
                    Q_EMIT finished();
                    break;
                case State::failed:
                    Q_EMIT failed(reason);
                    break;
                default:
                    Q_EMIT cancelled();
                    break;
            }
        },
        Qt::QueuedConnection);
    std::lock_guard lock(mutex_);
    running_ = false;
    // Notified with the lock still held: a waiter cannot return from wait(), and perhaps destroy
    // this object, before ended_ has been used for the last time.
    ended_.notify_all();
}

bool Job::accept(const RunOutcome& outcome) const {
    if (outcome.status == RunOutcome::Status::failed) throw JobError(outcome.message, outcome.kind);
    // A run that was done still gives false if a cancel came in meanwhile, so the caller drops its
    // result.
    return outcome.ok() && !cancel_requested();
}

}  // namespace tilvane
