// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/sprite_sheet_run.hpp"

#include <memory>
#include <string>

#include "engine/runs/file_conversion.hpp"
#include "engine/runs/gif_conversion.hpp"
#include "engine/runs/gif_export.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// The sheet behind the roads' writer face: a sheet grown past its bounds is
// the request's size, not a failed write, and a failed write is the sheet's.
class SheetSink final : public AnimatedWriter {
  public:
    explicit SheetSink(std::unique_ptr<SpriteSheetWriter> sheet) : sheet_(std::move(sheet)) {}
    void add_frame(const cv::Mat& frame, double duration_ms) override {
        try {
            sheet_->add_frame(frame, duration_ms);
        } catch (const SheetTooLarge& e) {
            // RunError passes the export's handlers for AnimationError and cv::Exception
            // untouched, so its kind and wording reach the outcome.
            throw RunError(FailureKind::too_large,
                           std::string("the sprite sheet is too large: ") + e.what());
        } catch (const AnimationError& e) {
            throw not_saved(e);
        }
    }
    // The video export calls this only after at least one frame was written and no stop was asked,
    // so a cancelled run never gets here.
    void finish() override {
        try {
            sheet_->finish();
        } catch (const AnimationError& e) {
            throw not_saved(e);
        }
    }

  private:
    // Said of the sheet, not of the animation the road would have written.
    static RunError not_saved(const AnimationError& e) {
        return RunError(FailureKind::write_failed,
                        std::string("the sprite sheet could not be saved (") + e.what() + ")");
    }

    std::unique_ptr<SpriteSheetWriter> sheet_;
};

// The roads' outcome: done gives the files, cancelled none, a failure is
// thrown.
std::optional<SheetFiles> files_of(const RunOutcome& outcome, const SheetFiles& files,
                                   const fs::path& in) {
    switch (outcome.status) {
        case RunOutcome::Status::done:
            return files;
        case RunOutcome::Status::cancelled:
            return std::nullopt;
        case RunOutcome::Status::failed:
            // Leaves the switch for the throws below, which keep the failure's kind.
            break;
    }
    // Reworded to name the input, since the export's own message speaks only of a video.
    if (outcome.kind == FailureKind::no_frames)
        throw RunError(outcome.kind, "no frame could be read from " + in.string());
    throw RunError(outcome.kind, outcome.message);
}

}  // namespace

fs::path sheet_data_path(const fs::path& image) {
    fs::path data = image;
    // Only the last extension changes: walk.v2.png gives walk.v2.json.
    return data.replace_extension(".json");
}

// Every check on the request comes before a reader or writer is opened. Refusals and failures
// leave as RunError, and no value means the run was cancelled.
std::optional<SheetFiles> write_sprite_sheet(const fs::path& in, const fs::path& image,
                                             const ConversionSettings& settings,
                                             const SheetOptions& sheet, WriteMode mode,
                                             const RunControl& control) {
    // The kind also picks the road at the end: an animated GIF goes through the GIF conversion,
    // whatever else passes this check through the video export.
    const MediaKind kind = convertible_kind(in);
    if (kind == MediaKind::still)
        throw RunError(FailureKind::wrong_request,
                       "a sprite sheet needs an animated GIF or a video; " + in.string() +
                           " is a still image");
    if (settings.grid)
        throw RunError(FailureKind::wrong_request,
                       "a sprite sheet is not drawn on a found dot grid");
    // Requiring .png also keeps the picture and its .json data file from sharing one path.
    if (lower_extension(image) != ".png")
        throw RunError(
            FailureKind::wrong_request,
            "a sprite sheet is written as a .png file, not " + image.filename().string());
    if (sheet.scale < 1 || sheet.scale > MAX_GRID_SCALE)
        throw RunError(FailureKind::wrong_request,
                       "a sheet's scale must be from 1 to " + std::to_string(MAX_GRID_SCALE));
    // 0 passes too and is handed on as it is to the layout and the writer.
    if (sheet.columns < 0 || sheet.columns > MAX_SHEET_COLUMNS)
        throw RunError(FailureKind::wrong_request,
                       "a sheet's columns must be from 1 to " + std::to_string(MAX_SHEET_COLUMNS));
    const SheetFiles files{image, sheet_data_path(image)};
    std::error_code ec;
    // A bare name such as sheet.png has an empty parent path, which would fail the folder test, so
    // the current folder stands in. With `ec` a failed lookup counts as no folder instead of
    // throwing a filesystem error.
    const fs::path folder = image.parent_path().empty() ? fs::path(".") : image.parent_path();
    if (!fs::is_directory(folder, ec))
        throw RunError(FailureKind::write_failed, "cannot write " + image.string() +
                                                      ": there is no folder " + folder.string());
    // Both targets are checked before the run starts, so a blocked data file is found before any
    // frame is decoded, not after the picture is made.
    for (const auto& target : {files.image, files.data}) {
        require_new_output(target, mode == WriteMode::replace_existing);
        if (!replaceable(target))
            throw RunError(FailureKind::write_failed,
                           target.string() + " is not a regular file; nothing was written");
    }
    FilterSettings filter = settings.filter;
    // The sheet's scale alone sets the frame size: an output size or even sides left in the
    // caller's settings would compete with it.
    filter.grid_scale = sheet.scale;
    filter.output_size.reset();
    filter.even_sides = false;
    const std::string name = in.stem().string();
    // The sheet's size is known once the frames are counted: refused then,
    // before any frame is filtered.
    const auto open_writer = [&](long long frames,
                                 cv::Size size) -> std::unique_ptr<AnimatedWriter> {
        // The video export passes 0 when the length is unknown. The early check is then skipped,
        // and a sheet that outgrows its bounds is caught in SheetSink::add_frame instead.
        if (frames > 0) {
            const std::string problem =
                sheet_size_problem(sheet_layout(frames, size, sheet.columns));
            if (!problem.empty())
                throw RunError(FailureKind::too_large,
                               "the sprite sheet of " + in.string() + " is too large: " + problem);
        }
        // The lambda holds references to locals of this function, which is sound because both
        // roads finish before it returns.
        return std::make_unique<SheetSink>(std::make_unique<SpriteSheetWriter>(
            files.image, files.data, mode, sheet, name, frames));
    };
    if (kind == MediaKind::animated_gif) {
        // The output path is filled in as well, but with `open_writer` set the frames go to the
        // sheet and not to an animation at that path.
        GifConversionRun run{.input = in, .output = image, .mode = mode, .filter = filter};
        run.open_writer = open_writer;
        return files_of(convert_animated_gif(run, control), files, in);
    }
    GifExportRun run;
    run.input = in;
    run.output = image;
    run.mode = mode;
    // Unset limits become 0, meaning the whole video and, for fps, the source's own rate. Leaving
    // the fields alone would apply GifExportRun's defaults of 5 seconds and 10 frames a second.
    run.duration = settings.max_duration.value_or(0);
    run.fps = settings.fps.value_or(0);
    run.filter = filter;
    run.open_writer = open_writer;
    return files_of(export_video_gif(run, control), files, in);
}

}  // namespace tilvane
