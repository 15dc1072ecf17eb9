// SPDX-License-Identifier: GPL-3.0-or-later
// tilvane-cli: the conversion engine from the command line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include "cli/options.hpp"
#include "engine/file_io.hpp"
#include "engine/gif_codec.hpp"
#include "engine/gif_export.hpp"
#include "engine/media.hpp"
#include "engine/palette.hpp"
#include "engine/png_io.hpp"
#include "engine/video_processor.hpp"

#include <unistd.h>
#include <QCoreApplication>

namespace fs = std::filesystem;
using namespace tilvane;

namespace {

constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

struct Failure {
    int code;
    std::string message;
};

FrameJob job_for(const FilterSettings& f, const cv::Mat& frame) {
    return FrameJob{frame, f};
}

// The filter with a --palette file read in.
FilterSettings resolved_filter(const cli::Options& o) {
    FilterSettings f = o.filter;
    if (o.palette_file.empty()) return f;
    std::error_code ec;
    if (!fs::exists(fs::path(o.palette_file), ec)) {
        std::string names;
        for (const auto& p : builtin_palettes()) names += (names.empty() ? "" : ", ") + p->name;
        throw Failure{EXIT_USAGE, "--palette must be a built-in palette (" + names +
                                      ") or a palette file; there is no file '" + o.palette_file +
                                      "'"};
    }
    try {
        f.palette = load_palette_file(o.palette_file);
    } catch (const PaletteError& e) {
        throw Failure{EXIT_INPUT, e.what()};
    }
    return f;
}

void require_new_output(const fs::path& out, bool overwrite) {
    std::error_code ec;
    if (!overwrite && fs::exists(fs::symlink_status(out, ec)))
        throw Failure{EXIT_INPUT, out.string() + " exists; pass --overwrite to replace it"};
}

FileType input_type(const fs::path& in) {
    std::error_code ec;
    if (!fs::is_regular_file(in, ec)) throw Failure{EXIT_INPUT, "cannot read " + in.string()};
    const auto type = get_file_type(in);
    if (!type) throw Failure{EXIT_INPUT, "unsupported file type: " + in.string()};
    return *type;
}

// Progress on stderr: a bar on a terminal, plain percentage lines otherwise.
class ProgressPrinter {
  public:
    ProgressPrinter() : tty_(isatty(STDERR_FILENO) != 0) {}
    ~ProgressPrinter() {
        if (tty_ && last_ >= 0) std::cerr << '\n';
    }
    // May be called from any one thread at a time.
    void operator()(int value) {
        if (value == last_) return;
        last_ = value;
        if (tty_) {
            const int filled = value * 30 / 100;
            std::cerr << "\r[" << std::string(static_cast<size_t>(filled), '#')
                      << std::string(static_cast<size_t>(30 - filled), '.') << "] " << value << '%'
                      << std::flush;
        } else {
            std::cerr << value << "%\n" << std::flush;
        }
    }

  private:
    bool tty_;
    int last_ = -1;
};

int convert_video(const cli::Options& o) {
    const fs::path in(o.input), out(o.output);
    if (lower_extension(out) != ".mp4")
        throw Failure{EXIT_USAGE, "-o for a video must name a .mp4 file"};
    require_new_output(out, o.overwrite);
    FFMPEG_AVAILABLE = check_ffmpeg();
    enable_opencl();
    VideoProcessor processor;
    ProgressPrinter printer;
    VideoParams params;
    params.input_path = in;
    params.output_path = out;
    params.filter = resolved_filter(o);
    params.max_duration = o.max_duration;
    params.output_fps = o.output_fps;
    params.volume = o.volume;
    params.progress_callback = [&](int v) { printer(v); };
    if (const VideoRunResult run = processor.process_video(params); !run.ok())
        throw Failure{EXIT_INPUT, "cannot convert " + in.string() + ": " + run.error};
    return 0;
}

int export_gif(const cli::Options& o) {
    const fs::path in(o.input), out(o.output);
    const FileType type = input_type(in);
    if (type != FileType::video || lower_extension(in) == ".gif")
        throw Failure{EXIT_INPUT, "export-gif needs a video (.mp4, .mov, .webm): " + in.string()};
    if (lower_extension(out) != ".gif")
        throw Failure{EXIT_USAGE, "-o of export-gif must name a .gif file"};
    require_new_output(out, o.overwrite);
    ProgressPrinter printer;
    GifExportParams params;
    params.input_path = in;
    params.output_path = out;
    params.duration = o.gif_duration;
    params.fps = o.gif_fps;
    params.filter = resolved_filter(o);
    params.progress_callback = [&](int v) { printer(v); };
    switch (export_video_gif(params)) {
        case GifExportResult::written:
            return 0;
        case GifExportResult::not_opened:
            throw Failure{EXIT_INPUT, "cannot open " + in.string()};
        default:
            throw Failure{EXIT_INPUT, "no frame could be read from " + in.string()};
    }
}

int convert(const cli::Options& o) {
    const fs::path in(o.input), out(o.output);
    const FileType type = input_type(in);
    const std::string in_ext = lower_extension(in);
    const std::string out_ext = lower_extension(out);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;

    if (type == FileType::image) {
        if (out_ext != ".png")
            throw Failure{EXIT_USAGE, "-o for a still image must name a .png file"};
        require_new_output(out, o.overwrite);
        const FilterSettings filter = resolved_filter(o);
        const auto image = load_image(in);
        if (!image) throw Failure{EXIT_INPUT, "cannot read an image from " + in.string()};
        // Adaptive colours are chosen here, so the PNG can hold the palette.
        const FilterSettings f = with_clip_palette(filter, {*image});
        const cv::Mat result = process_frame(job_for(f, *image));
        const auto png = f.palette ? encode_png(result, *f.palette) : encode_png(result);
        if (auto err = write_file_atomically(out, png, mode); !err.empty())
            throw Failure{EXIT_INPUT, "cannot write " + out.string() + ": " + err};
        return 0;
    }
    if (in_ext == ".gif") {
        if (out_ext != ".gif")
            throw Failure{EXIT_USAGE, "-o for an animated GIF must name a .gif file"};
        require_new_output(out, o.overwrite);
        const FilterSettings filter = resolved_filter(o);
        GifFrames gif;
        try {
            gif = decode_gif_frames(in);
        } catch (const GifError& e) {
            throw Failure{EXIT_INPUT, "cannot read " + in.string() + ": " + e.what()};
        }
        // One palette for every frame, and the GIF's one colour table.
        const FilterSettings f = with_clip_palette(filter, gif.frames);
        std::vector<cv::Mat> frames(gif.frames.size());
        tbb::parallel_for(size_t{0}, frames.size(),
                          [&](size_t i) { frames[i] = process_frame(job_for(f, gif.frames[i])); });
        std::vector<int> ms;
        for (double d : gif.durations) ms.push_back(static_cast<int>(std::lround(d * 1000.0)));
        GifWriteOptions options;
        options.palette = f.palette;
        try {
            write_animated_gif(out, frames, ms, mode, options);
        } catch (const GifError& e) {
            throw Failure{EXIT_INPUT, e.what()};
        }
        return 0;
    }
    return convert_video(o);
}

int frames(const cli::Options& o) {
    const fs::path in(o.input), dir(o.output);
    GifFrames gif;
    try {
        gif = decode_gif_frames(in);
    } catch (const GifError& e) {
        throw Failure{EXIT_INPUT, "cannot read " + in.string() + ": " + e.what()};
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) throw Failure{EXIT_INPUT, "cannot create " + dir.string()};
    auto name = [&](size_t i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame_%04zu.png", i);
        return dir / buf;
    };
    for (size_t i = 0; i < gif.frames.size(); ++i) require_new_output(name(i), o.overwrite);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        if (auto err = write_file_atomically(name(i), encode_png(gif.frames[i]), mode);
            !err.empty())
            throw Failure{EXIT_INPUT, "cannot write " + name(i).string() + ": " + err};
        std::cout << i << ' ' << std::lround(gif.durations[i] * 1000.0) << '\n';
    }
    return 0;
}

int palettes() {
    for (const auto& p : builtin_palettes())
        std::cout << p->name << ' ' << p->colors.size() << '\n';
    return 0;
}

int info(const cli::Options& o) {
    const fs::path in(o.input);
    const FileType type = input_type(in);
    cv::Size size;
    long long count = 1;
    if (type == FileType::image) {
        const auto image = load_image(in);
        if (!image) throw Failure{EXIT_INPUT, "cannot read an image from " + in.string()};
        size = image->size();
    } else if (lower_extension(in) == ".gif") {
        const auto bytes = read_file_bytes(in);
        const auto gi = bytes ? gif_info(*bytes) : std::nullopt;
        if (!gi) throw Failure{EXIT_INPUT, "cannot read " + in.string()};
        size = gi->size;
        count = gi->frames;
    } else {
        cv::VideoCapture cap(in.string(), cv::CAP_FFMPEG);
        if (!cap.isOpened()) throw Failure{EXIT_INPUT, "cannot open video " + in.string()};
        size = cv::Size(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT)));
        count = static_cast<long long>(cap.get(cv::CAP_PROP_FRAME_COUNT));
    }
    std::cout << "type: " << file_type_name(type) << '\n'
              << "size: " << size.width << 'x' << size.height << '\n'
              << "frames: " << count << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // OpenCV's own ceiling on decoded pictures (it reads this once, lazily).
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "268435456", 0);
    // External programs run through QProcess, which wants an application object.
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    cli::Options o;
    try {
        o = cli::parse_arguments(args);
    } catch (const cli::UsageError& e) {
        std::cerr << "tilvane-cli: " << e.what() << '\n';
        return EXIT_USAGE;
    }
    try {
        switch (o.command) {
            case cli::Command::help:
                std::cout << cli::usage_text();
                return 0;
            case cli::Command::convert:
                return convert(o);
            case cli::Command::frames:
                return frames(o);
            case cli::Command::info:
                return info(o);
            case cli::Command::export_gif:
                return export_gif(o);
            case cli::Command::palettes:
                return palettes();
        }
    } catch (const Failure& f) {
        std::cerr << "tilvane-cli: " << f.message << '\n';
        return f.code;
    } catch (const std::exception& e) {
        std::cerr << "tilvane-cli: " << e.what() << '\n';
        return EXIT_INPUT;
    }
    return 0;
}
