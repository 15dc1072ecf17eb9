// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/batch_job.hpp"

#include <algorithm>
#include <thread>

#include "engine/runs/batch.hpp"

namespace tilvane {

// Converts a list of files on a worker thread and gathers one outcome for each file that ends.
// run() makes sure the folder exists, then hands everything to run_batch(), whose finished
// callback stores each outcome under mutex_ and signals the new count. outcomes() takes the same
// mutex and returns a copy, so a caller can read the list while the batch is still adding to it.
BatchJob::BatchJob(std::vector<std::filesystem::path> files, std::filesystem::path folder,
                   ConversionSettings settings, bool find_grid, QObject* parent)
    : Job(parent),
      files_(std::move(files)),
      folder_(std::move(folder)),
      settings_(std::move(settings)),
      find_grid_(find_grid) {}

std::vector<BatchOutcome> BatchJob::outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

void BatchJob::run() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (!std::filesystem::is_directory(folder_, ec))
        throw JobError("cannot create " + folder_.string());
    BatchOptions options;
    // hardware_concurrency() may return 0 when the number is unknown, so at least one worker is
    // asked for.
    options.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    options.find_grid = find_grid_;
    options.finished = [this](const BatchFileOutcome& outcome) {
        int ended = 0;
        {
            std::lock_guard lock(mutex_);
            // Files can end in any order: ends of 2, 0 and 1 give the lists 2, then 0 2, then 0 1
            // 2.
            outcomes_.insert(
                std::upper_bound(outcomes_.begin(), outcomes_.end(), outcome,
                                 [](const auto& a, const auto& b) { return a.index < b.index; }),
                outcome);
            ended = static_cast<int>(outcomes_.size());
        }
        // Sent after the lock is released: a directly connected slot that calls outcomes() would
        // otherwise deadlock on mutex_.
        Q_EMIT fileEnded(ended, total());
    };
    run_batch(files_, folder_, settings_, options,
              {.progress = [this](int v) { report_progress(v); }, .cancel = cancel_token().get()});
}

}  // namespace tilvane
