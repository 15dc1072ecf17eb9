// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/animation/animation_output.hpp"

#include <string>

#include "engine/formats/animation/apng_writer.hpp"
#include "engine/formats/animation/webp_writer.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/gif/gif_writer.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Picks an animated format from a name's extension, opens the matching writer and can copy a GIF
// through it frame by frame. The GIF code reports failures as GifError, which `guarded` turns into
// AnimationError with the same text, so callers meet one type whichever format is written. Other
// exceptions pass through unchanged.
template <typename Step>
auto guarded(Step&& step) {
    try {
        return step();
    } catch (const GifError& e) {
        throw AnimationError(e.what());
    }
}

// The GIF writer behind the common face; its failures become the face's.
class GifAnimationWriter final : public AnimatedWriter {
  public:
    // Opening the file can fail too, so the writer is built inside `guarded` within the
    // initialiser list. The lambda captures by reference, so the move empties this constructor's
    // own `palette`.
    GifAnimationWriter(const fs::path& path, WriteMode mode, std::shared_ptr<const Palette> palette)
        : writer_(guarded([&] {
              GifWriteOptions options;
              options.palette = std::move(palette);
              return std::make_unique<GifStreamWriter>(path, mode, options);
          })) {}
    void add_frame(const cv::Mat& frame, double duration_ms) override {
        guarded([&] {
            writer_->add_frame(frame, duration_ms);
            return 0;
        });
    }
    void finish() override {
        guarded([&] {
            writer_->finish();
            return 0;
        });
    }

  private:
    std::unique_ptr<GifStreamWriter> writer_;
};

}  // namespace

std::optional<AnimatedFormat> animated_format_of(const fs::path& out) {
    const std::string ext = lower_extension(out);
    if (ext == ".gif") return AnimatedFormat::gif;
    if (ext == ".webp") return AnimatedFormat::webp;
    if (ext == ".apng" || ext == ".png") return AnimatedFormat::apng;
    return std::nullopt;
}

std::unique_ptr<AnimatedWriter> open_animated_writer(AnimatedFormat format, const fs::path& path,
                                                     WriteMode mode,
                                                     std::shared_ptr<const Palette> palette) {
    switch (format) {
        case AnimatedFormat::webp:
            return std::make_unique<WebpAnimationWriter>(path, mode);
        case AnimatedFormat::apng:
            return std::make_unique<ApngWriter>(path, mode);
        case AnimatedFormat::gif:
            // Leaves the switch so that the return below also covers a value outside the enum.
            break;
    }
    return std::make_unique<GifAnimationWriter>(path, mode, std::move(palette));
}

void rewrite_gif(const fs::path& gif, AnimatedFormat format, const fs::path& target,
                 WriteMode mode) {
    guarded([&] {
        GifStreamReader reader(gif);
        // Declared after the reader, so it is destroyed first; when an exception skips `finish()`,
        // its destructor discards the unfinished output.
        std::unique_ptr<AnimatedWriter> writer = open_animated_writer(format, target, mode);
        bool any = false;
        while (std::optional<GifFrame> frame = reader.next_frame()) {
            // Seconds become the milliseconds that writers take: 0.04 gives 40.
            writer->add_frame(frame->image, frame->duration * 1000.0);
            any = true;
        }
        // Tested before `finish()`, so an empty GIF is named as the cause instead of the writer's
        // own complaint about having no frames.
        if (!any) throw AnimationError("the GIF holds no frames");
        writer->finish();
        return 0;
    });
}

}  // namespace tilvane
