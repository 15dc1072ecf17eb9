// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobs/grid_job.hpp"

#include <algorithm>

#include "engine/formats/gif/gif_reader.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/grid_redraw.hpp"

namespace tilvane {

// Looks for a dot grid in a source document and leaves it in grid_, which stays without a value
// when none is found. run() takes a separate path for each kind: a still is searched directly, a
// video is searched through its file, and a GIF is sampled here first. Engine errors are rethrown
// as JobError so that their failure kind reaches Job::execute().
GridJob::GridJob(std::shared_ptr<const SourceDocument> doc, std::optional<double> seconds,
                 QObject* parent)
    : Job(parent), doc_(std::move(doc)), seconds_(seconds) {}

void GridJob::run() {
    if (doc_->kind == MediaKind::still) {
        grid_ = find_frames_grid({doc_->still});
        return;
    }
    if (doc_->kind == MediaKind::video) {
        try {
            // The callback lets the search notice a cancel while it runs.
            grid_ = find_file_grid(doc_->path, seconds_, [this] { return cancel_requested(); });
        } catch (const RunError& e) {
            throw JobError(e.what(), e.kind);
        }
        return;
    }
    if (doc_->kind != MediaKind::animated_gif) return;
    // The frames the conversion samples for its grid, read in one pass
    // without keeping the others.
    const size_t count = doc_->durations.size();
    // With no frames, wanted is 0 and the loop below never runs, so it never divides by zero.
    const size_t wanted = std::min(count, CLIP_SAMPLE_FRAMES);
    std::vector<cv::Mat> frames(count);
    try {
        GifStreamReader reader(doc_->path);
        size_t next = 0;  // the next sample taken
        for (size_t i = 0; next < wanted; ++i) {
            if (cancel_requested()) return;
            auto frame = reader.next_frame();
            if (!frame) break;
            // Spreads the samples evenly: 10 frames with 4 wanted take frames 0, 2, 5 and 7. The
            // index stays below count because next is below wanted.
            if (i == next * count / wanted) {
                frames[i] = std::move(frame->image);
                ++next;
            }
        }
    } catch (const GifError& e) {
        throw JobError(e.what(), FailureKind::unreadable);
    }
    // Frames that were not sampled left empty slots, which are dropped before the search.
    std::erase_if(frames, [](const cv::Mat& f) { return f.empty(); });
    grid_ = find_frames_grid(frames);
}

}  // namespace tilvane
