// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/load_job.hpp"

#include "widgets/preview.hpp"

namespace tilvane {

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
    auto doc = std::make_shared<SourceDocument>();
    doc->path = path_;
    doc->kind = SourceKind::still;
    doc->still = std::move(picture_);
    doc->width = doc->still.cols;
    doc->height = doc->still.rows;
    doc->display = make_display_texture(doc->still);
    doc->generation = generation_;
    outcome_ = std::shared_ptr<const SourceDocument>(std::move(doc));
}

}  // namespace tilvane
