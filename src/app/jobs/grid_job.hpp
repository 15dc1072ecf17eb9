// SPDX-License-Identifier: GPL-3.0-or-later
// Finds the dot grid of a still, or one grid for an animated GIF's or a video's frames, off the UI
// thread.
#pragma once

#include <memory>
#include <optional>

#include "app/jobs/job.hpp"
#include "app/model/source_document.hpp"
#include "engine/filter/grid_finder.hpp"

namespace tilvane {

class GridJob : public Job {
    Q_OBJECT
  public:
    // A video's grid comes from its first `seconds` (the part converted;
    // all of it with no value).
    GridJob(std::shared_ptr<const SourceDocument> doc, std::optional<double> seconds,
            QObject* parent = nullptr);
    // Valid once finished: no value when the picture has no dot grid.
    const std::optional<DotGrid>& grid() const { return grid_; }
    unsigned generation() const { return doc_->generation; }

  protected:
    void run() override;

  private:
    std::shared_ptr<const SourceDocument> doc_;
    std::optional<double> seconds_;
    std::optional<DotGrid> grid_;
};

}  // namespace tilvane
