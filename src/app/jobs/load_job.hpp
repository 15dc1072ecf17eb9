// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a file into a SourceDocument off the UI thread.
#pragma once

#include "app/jobs/job.hpp"
#include "app/model/source_document.hpp"

namespace tilvane {

class LoadJob : public Job {
    Q_OBJECT
  public:
    LoadJob(std::filesystem::path path, unsigned generation, QObject* parent = nullptr);
    // A picture already in memory (8-bit BGR or BGRA), named by `path`
    // (which need not exist) for the file name shown and the saved name.
    LoadJob(cv::Mat picture, std::filesystem::path path, unsigned generation,
            QObject* parent = nullptr);
    // Valid once finished.
    const LoadOutcome& outcome() const { return outcome_; }
    const std::filesystem::path& path() const { return path_; }
    unsigned generation() const { return generation_; }

  protected:
    void run() override;

  private:
    std::filesystem::path path_;
    cv::Mat picture_;
    unsigned generation_;
    LoadOutcome outcome_;
};

}  // namespace tilvane
