// SPDX-License-Identifier: GPL-3.0-or-later
// The first failure of a oneTBB pipeline's stages, kept until the pipeline
// has drained. An exception let out of a stage cancels the pipeline, and the
// items then in flight between stages are dropped without being destroyed:
// their frames leak. A stage run through `StageFailure::run` records the
// exception instead and passes an empty item on; every later stage sees
// `failed()` and lets its items through untouched, and the caller rethrows
// once `parallel_pipeline` has returned.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tilvane {

class StageFailure {
  public:
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Runs `work`; if it throws, records the first exception and returns
    // `fallback` in place of its result.
    template <class Work, class Result>
    Result run(Work&& work, Result fallback) noexcept {
        try {
            return std::forward<Work>(work)();
        } catch (...) {
            record();
            return fallback;
        }
    }

    template <class Work>
    void run(Work&& work) noexcept {
        try {
            std::forward<Work>(work)();
        } catch (...) {
            record();
        }
    }

    // Throws the recorded exception, if any.
    void rethrow() const {
        std::lock_guard lock(mutex_);
        if (first_) std::rethrow_exception(first_);
    }

  private:
    void record() noexcept {
        std::lock_guard lock(mutex_);
        if (!first_) first_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    }

    mutable std::mutex mutex_;
    std::exception_ptr first_;
    std::atomic<bool> failed_{false};
};

}  // namespace tilvane
