// SPDX-License-Identifier: GPL-3.0-or-later
// Several files converted with one set of settings into one folder, each
// under a free name; a file that fails is reported and skipped.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/jobs/job.hpp"
#include "engine/runs/batch.hpp"

namespace tilvane {

using BatchOutcome = BatchFileOutcome;

class BatchJob : public Job {
    Q_OBJECT
  public:
    // With `find_grid` each file is redrawn on the dot grid found in it, and
    // a file without one fails alone.
    BatchJob(std::vector<std::filesystem::path> files, std::filesystem::path folder,
             ConversionSettings settings, bool find_grid = false, QObject* parent = nullptr);
    int total() const { return static_cast<int>(files_.size()); }
    // Files ended so far, in the order they were given; any thread.
    std::vector<BatchOutcome> outcomes() const;

  Q_SIGNALS:
    // From the worker (queued to the UI thread): files ended so far.
    void fileEnded(int ended, int total);

  protected:
    void run() override;

  private:
    std::vector<std::filesystem::path> files_;
    std::filesystem::path folder_;
    ConversionSettings settings_;
    bool find_grid_ = false;
    mutable std::mutex mutex_;
    std::vector<BatchOutcome> outcomes_;
};

}  // namespace tilvane
