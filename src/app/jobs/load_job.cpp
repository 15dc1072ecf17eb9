// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/load_job.hpp"

namespace tilvane {

// Produces a SourceDocument, or the reason for refusing one, from a file or from a picture already
// in memory. An empty picture_ is what selects reading the file. outcome_ starts as a refusal, so
// it holds a valid value before run() replaces it.
LoadJob::LoadJob(std::filesystem::path path, unsigned generation, QObject* parent)
    : Job(parent),
      path_(std::move(path)),
      generation_(generation),
      outcome_(LoadRefusal{LoadRefusal::Reason::unreadable, {}}) {}

LoadJob::LoadJob(cv::Mat picture, std::filesystem::path path, unsigned generation, QObject* parent)
    : LoadJob(std::move(path), generation, parent) {
    picture_ = std::move(picture);
}

void LoadJob::run() {
    if (picture_.empty()) {
        outcome_ = load_source_document(path_, generation_);
        return;
    }
    // The picture is moved out, so this path can serve only one run.
    outcome_ = still_document(std::move(picture_), path_, generation_);
}

}  // namespace tilvane
