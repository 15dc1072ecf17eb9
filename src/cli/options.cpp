// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.hpp"

#include <algorithm>
#include <charconv>

namespace tilvane::cli {

const std::vector<Preset>& color_presets() {
    static const std::vector<Preset> presets = {
        {"reset", 0, 0, 0, 0},          {"retro", -10, 10, -30, 0}, {"vivid", 5, 20, 40, 0},
        {"sepia", 5, 10, -50, 15},      {"cool", 0, 5, -10, -20},   {"warm", 5, 5, 10, 15},
        {"monochrome", 0, 10, -100, 0},
    };
    return presets;
}

const char* usage_text() {
    return R"(Usage:
  tilvane-cli convert INPUT -o OUTPUT [options]
      Still image -> PNG; animated GIF -> animated GIF.
  tilvane-cli frames INPUT.gif -o DIR [--overwrite]
      Writes each composed frame as DIR/frame_0000.png and prints "index duration_ms".
  tilvane-cli info INPUT
      Prints the file type, the size and the frame count.
  tilvane-cli convert VIDEO -o OUT.mp4 [options] [--fps N|original]
                  [--max-duration S|original] [--volume V]
      Video (.mp4, .mov, .webm) -> pixel-art MP4 with the source's sound.
  tilvane-cli export-gif VIDEO -o OUT.gif [options] [--duration S] [--fps 10|8|5]
      The start of a video as a looping animated GIF.

Options of convert:
  --dot-size N          dot edge in pixels, 2-32 (default 3)
  --color-level TOKEN   color_original, color_many, color_standard (default),
                        color_few, or custom:N with N 2-50
  --brightness N        -50 to 50 (default 0)
  --contrast N          -50 to 50 (default 0)
  --saturation N        -100 to 100 (default 0)
  --hue-shift N         -180 to 180 (default 0)
  --preset KEY          reset, retro, vivid, sepia, cool, warm, monochrome;
                        explicit adjustment options override the preset's values
  --output-size WxH     crop-to-fill to W x H pixels, each 1-16384
  --overwrite           replace OUTPUT if it exists
Video options of convert:
  --fps N|original      output frame rate, 1-60 (default 10)
  --max-duration S|original
                        seconds converted from the start, 1-600 (default 10)
  --volume V            sound volume, 0.0-1.0 (default 1.0)
Options of export-gif (plus the filter options above):
  --duration S          seconds exported from the start, 1-30 (default 5)
  --fps 10|8|5          GIF frame rate (default 10)
  -h, --help            this text
)";
}

namespace {

std::optional<long long> parse_int(const std::string& text) {
    long long v = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return v;
}

int ranged_int(const std::string& option, const std::string& text, int lo, int hi) {
    const auto v = parse_int(text);
    if (!v || *v < lo || *v > hi)
        throw UsageError(option + " must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not '" + text + "'");
    return static_cast<int>(*v);
}

int ranged_int_or_original(const std::string& option, const std::string& text, int lo, int hi) {
    const auto v = parse_int(text);
    if (!v || *v < lo || *v > hi)
        throw UsageError(option + " must be 'original' or a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + text + "'");
    return static_cast<int>(*v);
}

std::string checked_color_level(const std::string& text) {
    static const char* tokens[] = {"color_original", "color_many", "color_standard", "color_few"};
    for (const char* t : tokens)
        if (text == t) return text;
    const std::string custom = "custom:";
    if (text.rfind(custom, 0) == 0) {
        const auto n = parse_int(text.substr(custom.size()));
        if (n && *n >= 2 && *n <= 50) return custom + std::to_string(*n);
    }
    throw UsageError(
        "--color-level must be color_original, color_many, color_standard, color_few or "
        "custom:N with N from 2 to 50, not '" +
        text + "'");
}

double ranged_double(const std::string& option, const std::string& text, double lo, double hi) {
    double v = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || begin == end || !(v >= lo && v <= hi))
        throw UsageError(option + " must be a number from " + std::to_string(lo).substr(0, 3) +
                         " to " + std::to_string(hi).substr(0, 3) + ", not '" + text + "'");
    return v;
}

OutputSize parse_size(const std::string& text) {
    const auto x = text.find_first_of("xX");
    const auto fail = [&]() -> UsageError {
        return UsageError("--output-size must be WxH with each side from 1 to 16384, not '" + text +
                          "'");
    };
    if (x == std::string::npos) throw fail();
    const auto w = parse_int(text.substr(0, x));
    const auto h = parse_int(text.substr(x + 1));
    if (!w || !h || *w < 1 || *h < 1 || *w > 16384 || *h > 16384) throw fail();
    return {static_cast<int>(*w), static_cast<int>(*h)};
}

}  // namespace

Options parse_arguments(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return o;
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") return o;
    if (cmd == "convert") {
        o.command = Command::convert;
    } else if (cmd == "frames") {
        o.command = Command::frames;
    } else if (cmd == "info") {
        o.command = Command::info;
    } else if (cmd == "export-gif") {
        o.command = Command::export_gif;
    } else {
        throw UsageError("unknown command '" + cmd +
                         "' (expected convert, export-gif, frames or info)");
    }

    std::optional<int> brightness, contrast, saturation, hue_shift;
    std::optional<std::string> preset;
    bool output_seen = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        const bool filter_option =
            o.command == Command::convert || o.command == Command::export_gif;
        const bool convert = o.command == Command::convert;
        const bool export_gif = o.command == Command::export_gif;
        if (a == "-h" || a == "--help") {
            o.command = Command::help;
            return o;
        } else if ((a == "-o" || a == "--output") && o.command != Command::info) {
            o.output = value();
            output_seen = true;
        } else if (a == "--overwrite" && o.command != Command::info) {
            o.overwrite = true;
        } else if (filter_option && a == "--dot-size") {
            o.filter.dot_size = ranged_int(a, value(), 2, 32);
        } else if (filter_option && a == "--color-level") {
            o.filter.color_level = checked_color_level(value());
        } else if (filter_option && a == "--brightness") {
            brightness = ranged_int(a, value(), -50, 50);
        } else if (filter_option && a == "--contrast") {
            contrast = ranged_int(a, value(), -50, 50);
        } else if (filter_option && a == "--saturation") {
            saturation = ranged_int(a, value(), -100, 100);
        } else if (filter_option && a == "--hue-shift") {
            hue_shift = ranged_int(a, value(), -180, 180);
        } else if (filter_option && a == "--preset") {
            preset = value();
        } else if (filter_option && a == "--output-size") {
            o.filter.output_size = parse_size(value());
        } else if (convert && a == "--fps") {
            const std::string& v = value();
            o.output_fps = v == "original"
                               ? std::nullopt
                               : std::optional<int>(ranged_int_or_original(a, v, 1, 60));
        } else if (convert && a == "--max-duration") {
            const std::string& v = value();
            o.max_duration = v == "original"
                                 ? std::nullopt
                                 : std::optional<double>(ranged_int_or_original(a, v, 1, 600));
        } else if (convert && a == "--volume") {
            o.volume = ranged_double(a, value(), 0.0, 1.0);
        } else if (export_gif && a == "--duration") {
            o.gif_duration = ranged_int(a, value(), 1, 30);
        } else if (export_gif && a == "--fps") {
            const std::string& v = value();
            if (v != "10" && v != "8" && v != "5")
                throw UsageError("--fps of export-gif must be 10, 8 or 5, not '" + v + "'");
            o.gif_fps = std::stoi(v);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option '" + a + "' for " + cmd);
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            throw UsageError("unexpected argument '" + a + "'");
        }
    }
    if (o.input.empty()) throw UsageError(cmd + " needs an INPUT file");
    if (o.command != Command::info && (!output_seen || o.output.empty()))
        throw UsageError(cmd + " needs -o OUTPUT");

    if (preset) {
        const auto& all = color_presets();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const Preset& p) { return *preset == p.key; });
        if (it == all.end())
            throw UsageError(
                "--preset must be reset, retro, vivid, sepia, cool, warm or monochrome, not '" +
                *preset + "'");
        o.color_preset = it->key;
        o.filter.brightness = it->brightness;
        o.filter.contrast = it->contrast;
        o.filter.saturation = it->saturation;
        o.filter.hue_shift = it->hue_shift;
    }
    if (brightness || contrast || saturation || hue_shift) o.color_preset = "custom";
    if (brightness) o.filter.brightness = *brightness;
    if (contrast) o.filter.contrast = *contrast;
    if (saturation) o.filter.saturation = *saturation;
    if (hue_shift) o.filter.hue_shift = *hue_shift;
    return o;
}

}  // namespace tilvane::cli
