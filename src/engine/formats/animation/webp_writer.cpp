// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/animation/webp_writer.hpp"

#include <cerrno>
#include <cmath>
#include <string>

#include <webp/encode.h>
#include <webp/mux.h>

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// WebP's limit on a side.
constexpr int WEBP_LARGEST = WEBP_MAX_DIMENSION;

struct Picture {
    WebPPicture pic;
    Picture() { WebPPictureInit(&pic); }
    ~Picture() { WebPPictureFree(&pic); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

struct AssembledData {
    WebPData data;
    AssembledData() { WebPDataInit(&data); }
    ~AssembledData() { WebPDataClear(&data); }
    AssembledData(const AssembledData&) = delete;
    AssembledData& operator=(const AssembledData&) = delete;
};

}  // namespace

struct WebpAnimationWriter::State {
    fs::path target;
    WriteMode mode = WriteMode::keep_existing;
    WebPAnimEncoder* encoder = nullptr;
    WebPConfig config;
    cv::Size size;
    double total_ms = 0;  // the running total the frames' start times come from
    bool finished = false;

    ~State() {
        if (encoder) WebPAnimEncoderDelete(encoder);
    }

    std::string encoder_error() const {
        const char* e = encoder ? WebPAnimEncoderGetError(encoder) : nullptr;
        return e && *e ? e : "the encoder failed";
    }

    void start() {
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config))
            throw AnimationError("libwebp does not match the version built against");
        options.anim_params.loop_count = 0;
        // Changed rectangles only, every frame lossless: no search over
        // lossy and lossless sub-frames. No key frames after the first: a
        // looping animation is played from its start, and a lossless key
        // frame costs a whole picture (a 100-frame 16-colour clip at dot 4
        // took 143 KB with one every 9-17 frames, 102 KB without, and half
        // the time; bench_animated_outputs).
        options.minimize_size = 0;
        options.allow_mixed = 0;
        options.kmin = 0;
        options.kmax = 0;
        encoder = WebPAnimEncoderNew(size.width, size.height, &options);
        if (!encoder) throw AnimationError("cannot start a WebP animation (out of memory)");
        config.lossless = 1;
        // Lossless effort: within 0.1 % of the bytes of methods 4-6 at a
        // fraction of their time (method 6 took minutes for that clip).
        config.method = 2;
        config.quality = 50;
        // Colours under clear alpha stay as given: every pixel is exact.
        config.exact = 1;
        if (!WebPValidateConfig(&config)) throw AnimationError("WebP settings refused");
    }

    void add(const cv::Mat& frame, double ms) {
        if (finished) throw AnimationError("the WebP is already finished");
        const bool first = size.empty();
        check_animation_frame(frame, ms, size, WEBP_LARGEST);
        if (first) start();
        Picture picture;
        picture.pic.use_argb = 1;
        picture.pic.width = frame.cols;
        picture.pic.height = frame.rows;
        const int stride = static_cast<int>(frame.step[0]);
        const int imported = frame.channels() == 4
                                 ? WebPPictureImportBGRA(&picture.pic, frame.data, stride)
                                 : WebPPictureImportBGR(&picture.pic, frame.data, stride);
        if (!imported) throw AnimationError("cannot take a frame (out of memory)");
        const int start_ms = static_cast<int>(std::llround(total_ms));
        if (!WebPAnimEncoderAdd(encoder, &picture.pic, start_ms, &config))
            throw AnimationError("cannot encode a WebP frame: " + encoder_error());
        total_ms += ms;
    }

    void finish() {
        if (finished) throw AnimationError("the WebP is already finished");
        if (!encoder) throw AnimationError("no frames to write");
        // The end time gives the last frame its duration.
        const int end_ms = static_cast<int>(std::llround(total_ms));
        if (!WebPAnimEncoderAdd(encoder, nullptr, end_ms, nullptr))
            throw AnimationError("cannot end the WebP: " + encoder_error());
        AssembledData out;
        if (!WebPAnimEncoderAssemble(encoder, &out.data))
            throw AnimationError("cannot assemble the WebP: " + encoder_error());
        finished = true;
        WebPAnimEncoderDelete(encoder);
        encoder = nullptr;
        const std::vector<unsigned char> bytes(out.data.bytes, out.data.bytes + out.data.size);
        if (auto e = write_file_atomically(target, bytes, mode); !e.empty())
            throw AnimationError("cannot write " + target.string() + ": " + e);
    }
};

WebpAnimationWriter::WebpAnimationWriter(const fs::path& path, WriteMode mode)
    : state_(std::make_unique<State>()) {
    std::error_code ec;
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(path, ec)))
        throw AnimationError("cannot write " + path.string() + ": file exists");
    state_->target = path;
    state_->mode = mode;
}

WebpAnimationWriter::~WebpAnimationWriter() = default;

void WebpAnimationWriter::add_frame(const cv::Mat& frame, double duration_ms) {
    state_->add(frame, duration_ms);
}

void WebpAnimationWriter::finish() {
    state_->finish();
}

}  // namespace tilvane
