// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/load_job.hpp"

namespace tilvane {

LoadJob::LoadJob(std::filesystem::path path, unsigned generation, QObject* parent)
    : Job(parent),
      path_(std::move(path)),
      generation_(generation),
      outcome_(LoadRefusal{LoadRefusal::Reason::unreadable, {}}) {}

void LoadJob::run() {
    outcome_ = load_source_document(path_, generation_);
}

}  // namespace tilvane
