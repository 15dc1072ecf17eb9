// SPDX-License-Identifier: GPL-3.0-or-later
// tilvane-cli: the conversion engine from the command line.
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "cli/options.hpp"
#include "engine/filter/grid_finder.hpp"
#include "engine/filter/palette.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/animation/animation_output.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/file_kind.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/palette_file.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"
#include "engine/runs/batch.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/gif_export.hpp"
#include "engine/runs/grid_redraw.hpp"
#include "engine/runs/sprite_sheet_run.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/video_frames.hpp"
#include "tilvane/version.hpp"

#include <unistd.h>

namespace fs = std::filesystem;
using namespace tilvane;

namespace {

constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;
// As shells report a run ended by Ctrl+C.
constexpr int EXIT_INTERRUPTED = 130;

// A run that cannot go on; `message` is shown after "tilvane-cli: ".
struct Failure {
    int code;
    std::string message;
};

// Ctrl+C before a run began: nothing was written.
struct Interrupted {};

// The options' settings with a --palette file read in.
ConversionSettings conversion_settings(const cli::Options& o) {
    ConversionSettings s;
    s.filter = o.filter;
    s.fps = o.output_fps;
    s.max_duration = o.max_duration;
    s.volume = o.volume;
    if (o.palette_file.empty()) return s;
    std::error_code ec;
    if (!fs::exists(fs::path(o.palette_file), ec)) {
        std::string names;
        for (const auto& p : builtin_palettes()) names += (names.empty() ? "" : ", ") + p->name;
        throw Failure{EXIT_USAGE, "--palette must be a built-in palette (" + names +
                                      ") or a palette file; there is no file '" + o.palette_file +
                                      "'"};
    }
    try {
        s.filter.palette = load_palette_file(o.palette_file);
    } catch (const PaletteError& e) {
        throw Failure{EXIT_INPUT, e.what()};
    }
    return s;
}

// Set by Ctrl+C or a termination request; runs stop and remove their
// working files. Lock-free, so the signal handler may store to it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    interrupted.store(true);
}

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // A closed terminal (HUP) and a quit key (QUIT) stop a run as Ctrl+C
    // does: nothing half-written is left behind.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &sa, nullptr);
}

// Progress on stderr: a bar on a terminal, plain percentage lines otherwise.
class ProgressPrinter {
  public:
    explicit ProgressPrinter(bool quiet) : quiet_(quiet), tty_(isatty(STDERR_FILENO) != 0) {}
    ~ProgressPrinter() {
        if (tty_ && last_ >= 0) std::cerr << '\n';
    }
    // May be called from any one thread at a time.
    void operator()(int value) {
        if (quiet_ || value == last_) return;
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

    // Whether a bar may stand unfinished on the terminal's line. Fixed at
    // construction, so any thread may ask.
    bool draws_bar() const { return tty_ && !quiet_; }

    // Before a message on the same stream: the bar ends its line, and is
    // drawn again at the next value.
    void break_line() {
        if (tty_ && last_ >= 0) std::cerr << '\n';
        last_ = -1;
    }

  private:
    bool quiet_;
    bool tty_;
    int last_ = -1;
};

// Warnings are shown also with -q: they tell of input that was damaged.
// They come from a batch's workers, beside the progress of another, so they
// leave the printer's state alone and start a line of their own.
void print_warning(const ProgressPrinter& printer, const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << (printer.draws_bar() ? "\n" : "") << "tilvane-cli: warning: " << text << '\n';
}

RunControl control_for(ProgressPrinter& printer) {
    RunControl control;
    control.progress = [&printer](int v) { printer(v); };
    control.cancel = &interrupted;
    control.warning = [&printer](const std::string& text) { print_warning(printer, text); };
    return control;
}

int interrupted_exit() {
    std::cerr << "tilvane-cli: interrupted; nothing was written\n";
    return EXIT_INTERRUPTED;
}

// A request that cannot suit the file is a usage error; any other failure
// is the input's or the output's.
int exit_code(FailureKind kind) {
    return kind == FailureKind::wrong_request ? EXIT_USAGE : EXIT_INPUT;
}

int finish(const RunOutcome& outcome) {
    switch (outcome.status) {
        case RunOutcome::Status::done:
            return 0;
        case RunOutcome::Status::cancelled:
            return interrupted_exit();
        case RunOutcome::Status::failed:
            break;
    }
    throw Failure{exit_code(outcome.kind), outcome.message};
}

// --overwrite replaces a file, never a device, FIFO or socket of that name;
// refused before any work.
void require_replaceable(const fs::path& out) {
    if (!replaceable(out))
        throw Failure{EXIT_INPUT, out.string() +
                                      " is not a regular file; --overwrite replaces files only, "
                                      "so nothing was written"};
}

int export_gif(const cli::Options& o) {
    require_replaceable(o.output);
    const ConversionSettings settings = conversion_settings(o);
    ProgressPrinter printer(o.quiet);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    return finish(export_gif_file(o.inputs[0], o.output, settings, o.gif_duration, o.gif_fps, mode,
                                  control_for(printer)));
}

Failure no_grid(const fs::path& in) {
    return Failure{EXIT_INPUT, in.string() + ": no dot grid was found; nothing was written"};
}

// A still picture read whole, or a failure naming the file; a damaged one
// is read with a warning.
cv::Mat readable_still(const fs::path& in) {
    const StillRead read = read_still(in);
    if (read.problem == StillRead::Problem::too_large)
        throw Failure{EXIT_INPUT, in.string() + " is too large: at most " +
                                      std::to_string(MAX_IMAGE_PIXELS) + " pixels are read"};
    if (!read.image) throw Failure{EXIT_INPUT, cannot_read_message(in, read)};
    if (read.damaged)
        std::cerr << "tilvane-cli: warning: " << in.string() << " is damaged or cut short\n";
    return *read.image;
}

// --save-palette: its file is checked before any work, and written once the
// conversion is done, with the palette the conversion used.
void check_palette_output(const cli::Options& o) {
    if (o.save_palette.empty()) return;
    require_new_output(o.save_palette, o.overwrite);
    require_replaceable(o.save_palette);
}

int with_saved_palette(int code, const cli::Options& o, const fs::path& in,
                       const ConversionSettings& settings) {
    if (code != 0 || o.save_palette.empty()) return code;
    const fs::path out(o.save_palette);
    const auto used = conversion_palette(in, settings);
    if (!used) throw Failure{EXIT_INPUT, "no colour of " + in.string() + " to make a palette of"};
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    if (auto err = write_file_atomically(out, palette_file_bytes(*used, out), mode); !err.empty())
        throw Failure{EXIT_INPUT, "cannot write " + out.string() + ": " + err};
    return 0;
}

// --dot-size auto: the grid of a picture, one grid for a GIF's frames, or
// one for a video's sampled pictures (within the part converted). A file
// without one fails, naming it.
DotGrid found_grid(const fs::path& in, const ConversionSettings& s) {
    const auto grid = find_file_grid(in, s.max_duration, [] { return interrupted.load(); });
    if (interrupted.load()) throw Interrupted{};
    if (!grid) throw no_grid(in);
    return *grid;
}

// The true dots of the found grid, through the adjustments and the colour
// step, at the size --scale asks (none: the picture's own size, each dot
// redrawn flat on the grid).
int convert_one_on_found_grid(const cli::Options& o) {
    const fs::path in(o.inputs[0]), out(o.output);
    const MediaKind kind = convertible_kind(in);
    if (lower_extension(out) != result_extension(kind))
        throw Failure{EXIT_USAGE,
                      "-o for " + in.string() + " must name a " + result_extension(kind) + " file"};
    require_replaceable(out);
    require_new_output(out, o.overwrite);
    check_palette_output(o);
    ConversionSettings settings = conversion_settings(o);
    settings.grid = found_grid(in, settings);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    ProgressPrinter printer(o.quiet);
    return with_saved_palette(finish(convert_file(in, out, settings, mode, control_for(printer))),
                              o, in, settings);
}

// Several inputs, a folder of them, or one file into a folder (-o DIR/ or
// an existing folder): results take free names there.
bool is_batch(const cli::Options& o) {
    std::error_code ec;
    return o.inputs.size() > 1 || fs::is_directory(o.inputs[0], ec) ||
           (!o.output.empty() && o.output.back() == '/') || fs::is_directory(o.output, ec);
}

int convert_batch(const cli::Options& o) {
    if (o.overwrite)
        throw Failure{EXIT_USAGE, "--overwrite is for one input; several never replace a file"};
    if (!o.save_palette.empty())
        throw Failure{EXIT_USAGE, "--save-palette is for one input: each file has its own palette"};
    const fs::path folder(o.output);
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        throw Failure{EXIT_USAGE, "-o must name a folder for several inputs: " + o.output};
    std::vector<std::string> missing;
    const auto files = collect_batch_inputs(o.inputs, o.recursive, missing);
    for (const auto& m : missing) std::cerr << "tilvane-cli: cannot read " << m << '\n';
    // Nothing to convert is an error, and no folder is made for it.
    if (files.empty()) {
        std::string names;
        for (const auto& in : o.inputs) names += (names.empty() ? "" : ", ") + in;
        throw Failure{EXIT_INPUT, "no picture, GIF or video to convert in " + names};
    }
    const ConversionSettings settings = conversion_settings(o);
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) throw Failure{EXIT_INPUT, "cannot create " + o.output};
    BatchReport report;
    {
        ProgressPrinter printer(o.quiet);
        BatchOptions options;
        options.find_grid = o.find_grid;
        options.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        options.finished = [&](const BatchFileOutcome& outcome) {
            if (outcome.error.empty()) return;
            printer.break_line();
            std::cerr << "tilvane-cli: " << outcome.error << '\n';
        };
        report = run_batch(files, folder, settings, options, control_for(printer));
    }
    const int failed = report.failed + static_cast<int>(missing.size());
    if (!o.quiet)
        std::cout << report.written.size() << " converted, " << failed << " failed"
                  << (report.interrupted ? " (interrupted)" : "") << '\n';
    if (report.interrupted) return EXIT_INTERRUPTED;
    return failed > 0 ? EXIT_INPUT : 0;
}

// --sheet: one animated GIF or video into SHEET.png and SHEET.json beside
// it (-o a folder: NAME_sheet.png there), refused before any work when the
// source or the names cannot take it.
int convert_to_sheet(const cli::Options& o) {
    std::error_code ec;
    if (o.inputs.size() > 1 || fs::is_directory(o.inputs[0], ec))
        throw Failure{EXIT_USAGE, "--sheet is for one animated GIF or video, not several files"};
    const fs::path in(o.inputs[0]);
    fs::path image(o.output);
    const bool into_folder = o.output.back() == '/' || fs::is_directory(image, ec);
    if (into_folder) image /= in.stem().string() + "_sheet.png";
    if (convertible_kind(in) == MediaKind::still)
        throw Failure{EXIT_USAGE, "--sheet needs an animated GIF or a video: " + in.string() +
                                      " is a still image"};
    if (lower_extension(image) != ".png")
        throw Failure{EXIT_USAGE,
                      "-o of --sheet must name a .png file (its .json goes beside it) "
                      "or a folder, not '" +
                          o.output + "'"};
    const fs::path data = sheet_data_path(image);
    if (!o.save_palette.empty() && fs::path(o.save_palette) == data)
        throw Failure{EXIT_USAGE, "--save-palette names the sheet's " + data.string()};
    require_replaceable(image);
    require_replaceable(data);
    check_palette_output(o);
    const ConversionSettings settings = conversion_settings(o);
    const SheetOptions sheet{o.sheet_columns, std::max(1, o.filter.grid_scale)};
    // Made once the request is known to be sound, as a batch makes its own.
    if (into_folder) fs::create_directories(image.parent_path(), ec);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    std::optional<SheetFiles> files;
    {
        ProgressPrinter printer(o.quiet);
        files = write_sprite_sheet(in, image, settings, sheet, mode, control_for(printer));
    }
    if (!files) return interrupted_exit();
    return with_saved_palette(0, o, in, settings);
}

int convert(const cli::Options& o) {
    if (o.sheet) return convert_to_sheet(o);
    if (is_batch(o)) return convert_batch(o);
    if (o.find_grid) return convert_one_on_found_grid(o);
    const fs::path in(o.inputs[0]), out(o.output);
    convertible_kind(in);
    require_replaceable(out);
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    const ConversionSettings settings = conversion_settings(o);
    if (lower_extension(out) == ".mp4" || animated_format_of(out))
        require_new_output(out, o.overwrite);
    check_palette_output(o);
    ProgressPrinter printer(o.quiet);
    return with_saved_palette(finish(convert_file(in, out, settings, mode, control_for(printer))),
                              o, in, settings);
}

int frames(const cli::Options& o) {
    const fs::path in(o.inputs[0]), dir(o.output);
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
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        require_new_output(name(i), o.overwrite);
        require_replaceable(name(i));
    }
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        if (interrupted.load()) {
            // The frames written so far are whole files and stay.
            std::cerr << "tilvane-cli: interrupted after " << i << " of " << gif.frames.size()
                      << " frames\n";
            return EXIT_INTERRUPTED;
        }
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

// The palette a conversion would use, written as a palette file.
int palette(const cli::Options& o) {
    const fs::path in(o.inputs[0]), out(o.output);
    if (!palette_file_writable(out))
        throw Failure{EXIT_USAGE, "a palette is written as .gpl, .hex, .pal or .png, not '" +
                                      out.filename().string() + "'"};
    require_new_output(out, o.overwrite);
    require_replaceable(out);
    const auto chosen = conversion_palette(in, conversion_settings(o));
    if (!chosen) throw Failure{EXIT_INPUT, "no colour of " + in.string() + " to make a palette of"};
    const WriteMode mode = o.overwrite ? WriteMode::replace_existing : WriteMode::keep_existing;
    if (auto err = write_file_atomically(out, palette_file_bytes(*chosen, out), mode); !err.empty())
        throw Failure{EXIT_INPUT, "cannot write " + out.string() + ": " + err};
    return 0;
}

void print_info(const fs::path& in) {
    const MediaKind kind = convertible_kind(in);
    cv::Size size;
    long long count = 1;
    std::optional<DotGrid> grid;
    if (kind == MediaKind::still) {
        const cv::Mat image = readable_still(in);
        size = image.size();
        grid = find_dot_grid(image);
    } else if (kind == MediaKind::animated_gif) {
        const auto bytes = read_file_bytes(in);
        const auto gi = bytes ? gif_info(*bytes) : std::nullopt;
        if (!gi) throw Failure{EXIT_INPUT, "cannot read " + in.string()};
        size = gi->size;
        count = gi->frames;
        try {
            grid = find_file_grid(in, std::nullopt);
        } catch (const RunError&) {
            // Facts from the header; a clip too large or damaged to decode
            // has no grid to tell.
        }
    } else {
        const auto frames = VideoFrames::open(in);
        if (!frames) throw Failure{EXIT_INPUT, "cannot open video " + in.string()};
        size = frames->size();
        count = frames->frame_count();
        grid = find_file_grid(in, std::nullopt, [] { return interrupted.load(); });
        if (interrupted.load()) throw Interrupted{};
    }
    std::cout << "type: " << media_kind_name(kind) << '\n'
              << "size: " << size.width << 'x' << size.height << '\n'
              << "frames: " << count << '\n';
    if (!grid) {
        std::cout << "grid: no dot grid\n";
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, "grid: %.2f x %.2f px, %d x %d dots, confidence %.2f\n",
                  grid->x.pitch, grid->y.pitch, grid->x.dots, grid->y.dots, grid->confidence);
    std::cout << line;
}

// With several files, each block starts with "file: NAME" and a failure
// does not stop the others.
int info(const cli::Options& o) {
    if (o.inputs.size() == 1) {
        print_info(o.inputs[0]);
        return 0;
    }
    int code = 0;
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        if (i > 0) std::cout << '\n';
        std::cout << "file: " << o.inputs[i] << '\n' << std::flush;
        try {
            print_info(o.inputs[i]);
        } catch (const Failure& f) {
            std::cerr << "tilvane-cli: " << f.message << '\n';
            code = EXIT_INPUT;
        } catch (const RunError& e) {
            std::cerr << "tilvane-cli: " << e.what() << '\n';
            code = EXIT_INPUT;
        }
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << cli::usage_text();
        return EXIT_USAGE;
    }
    catch_interrupts();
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
            case cli::Command::version:
                std::cout << "tilvane-cli " << TILVANE_VERSION << '\n';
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
            case cli::Command::palette:
                return palette(o);
        }
    } catch (const Failure& f) {
        std::cerr << "tilvane-cli: " << f.message << '\n';
        return f.code;
    } catch (const Interrupted&) {
        return interrupted_exit();
    } catch (const RunError& e) {
        std::cerr << "tilvane-cli: " << e.what() << '\n';
        return exit_code(e.kind);
    } catch (const std::exception& e) {
        std::cerr << "tilvane-cli: " << e.what() << '\n';
        return EXIT_INPUT;
    }
    return 0;
}
