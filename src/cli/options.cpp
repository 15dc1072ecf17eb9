// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.hpp"

#include "engine/formats/animation/sprite_sheet.hpp"
#include "engine/formats/palette_file.hpp"

#include <algorithm>
#include <charconv>

namespace tilvane::cli {

namespace {

// Turns command-line arguments into an Options value and builds the help text that describes them.
// parse_arguments takes the command from the first argument, walks the rest in one loop, and then
// checks combinations and applies the preset, because those depend on options that may come in any
// order. Option values go through small checkers that return the converted value or throw
// UsageError with what would be accepted. The help and the checkers read the same range constants
// and choice tables, so a changed limit or key reaches both.
constexpr IntRange ADAPTIVE_COLORS_RANGE{MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS};

std::string str(std::string_view s) {
    return std::string(s);
}

// "a, b, c or d" (`last` before the final item).
template <typename Range, typename Text>
std::string join(const Range& items, Text text, std::string_view sep, std::string_view last) {
    std::string out;
    size_t i = 0;
    const size_t n = std::size(items);
    for (const auto& item : items) {
        // The separator goes before an item, never after, so one item gives no separator and an
        // empty range gives an empty string. With ", " and " or ", three items a, b, c become "a,
        // b or c"; for two items the test already holds at i = 1, giving "a or b".
        if (i > 0) out += i + 1 == n ? last : sep;
        out += text(item);
        ++i;
    }
    return out;
}

std::string dashed(IntRange r) {
    return std::to_string(r.lo) + "-" + std::to_string(r.hi);
}

// An adjustment's option: "--" and its key with dashes.
std::string option_of(const AdjustmentChoice& a) {
    std::string name = "--" + str(a.key);
    // A key a_b is offered as --a-b. The help and the parser both go through this function, so the
    // spelling shown and the spelling accepted cannot drift apart.
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Built once on the first call and handed out by reference, so callers can concatenate it or
// search for it without making a new string each time.
const std::string& custom_level_prefix() {
    static const std::string prefix(CUSTOM_LEVEL_PREFIX);
    return prefix;
}

// Dereferences each rate's value unchecked, so every entry of EXPORT_FRAME_RATES has to hold one.
// The separators are parameters because the help wants "a|b|c" while the error message wants "a, b
// or c".
std::string export_rates(std::string_view sep, std::string_view last) {
    return join(
        EXPORT_FRAME_RATES, [](const NumberChoice& c) { return std::to_string(*c.value); }, sep,
        last);
}

// One option of the help: its name, then its description from column 24,
// wrapped at 81 columns; a name too wide for the column stands alone.
void describe(std::string& out, std::string_view name, const std::string& text) {
    constexpr size_t column = 24, width = 81;
    out += "  ";
    out += name;
    // The 2 is the indent already written. A name of 21 characters ends at 23 and still leaves one
    // space before the text; from 22 on, the description starts on a new line. This also keeps the
    // subtraction in the other branch from wrapping below zero, as the sizes are unsigned.
    if (name.size() + 2 >= column) {
        out += '\n' + std::string(column, ' ');
    } else {
        out += std::string(column - 2 - name.size(), ' ');
    }
    // Counts the characters on the current output line, indent included, which is why it starts at
    // the column and not at 0.
    size_t used = column;
    bool line_start = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        // A view into text, so no word is copied; it stays valid because text is not changed
        // during the loop.
        const std::string_view word(text.data() + pos, end - pos);
        // The 1 is the space that would precede the word. With used at 75, a word of 5 gives 81
        // and stays, one of 6 gives 82 and wraps. At the start of a line the test is skipped, so a
        // word wider than the 57 free columns is written whole and not broken, and cannot cause
        // endless empty lines.
        if (!line_start && used + 1 + word.size() > width) {
            out += '\n' + std::string(column, ' ');
            used = column;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
        line_start = false;
        // Steps over the space just found. After the last word this is one past the text's size,
        // which ends the loop.
        pos = end + 1;
    }
    out += '\n';
}

std::string build_usage() {
    // A default-constructed settings object supplies the values marked "(default)", so the help
    // follows a change of the defaults without an edit here.
    const FilterSettings defaults;
    std::string u = R"(Usage:
  tilvane-cli convert INPUT -o OUTPUT [options]
      Still image -> PNG; animated GIF -> animated GIF, lossless animated WebP
      (OUTPUT.webp) or APNG (OUTPUT.apng or .png).
  tilvane-cli convert INPUT -o SHEET.png --sheet [--sheet-columns N] [--scale N]
                  [options]
      Animated GIF or video -> sprite sheet: SHEET.png holds the frames in a
      grid (as square as possible), each the dot grid at 1 pixel a dot or
      --scale N; SHEET.json beside it gives each frame's x, y, w, h and
      duration in ms, the sheet's size and dot_scale (the "array" form of
      sprite tools and game engines). -o DIR/ writes DIR/NAME_sheet.png. A
      video's frames are taken at --fps for --max-duration.
  tilvane-cli convert INPUT... -o DIR/ [--recursive] [options]
      Several files, or folders of them, with the same settings: each result
      goes into DIR as NAME_dot.png, .gif or .mp4, never over an existing file.
  tilvane-cli frames INPUT.gif -o DIR [--overwrite]
      Writes each composed frame as DIR/frame_0000.png and prints "index duration_ms".
  tilvane-cli info INPUT...
      Prints the file type, the size and the frame count.
  tilvane-cli palettes
      Lists the built-in palettes, one "name count" a line.
  tilvane-cli palette INPUT -o FILE.gpl|.hex|.pal|.png (--colors N|--palette NAME|FILE)
                  [options of convert]
      Writes the palette a conversion of INPUT with these options would use.
  tilvane-cli convert VIDEO -o OUT.mp4 [options] [--fps N|original]
                  [--max-duration S|original] [--volume V]
      Video (.mp4, .mov, .webm, .mkv, .avi, .m4v) -> pixel-art MP4 with the
      source's sound; OUT.gif, .webp, .apng or .png: a silent looping
      animation at --fps for --max-duration, as for an MP4.
)";
    // The rates are joined with "|" for both separators to fit the syntax line, and this part is
    // appended separately because a raw string cannot take computed values.
    u += "  tilvane-cli export-gif VIDEO -o OUT.gif|.webp|.apng [options] [--duration S] [--fps " +
         export_rates("|", "|") + "]\n";
    u += "      The start of a video as a looping animated GIF, lossless WebP or APNG.\n\nOptions "
         "of convert:\n";
    describe(u, "--dot-size N|auto",
             "dot edge in pixels, " + dashed(DOT_SIZE_RANGE) + " (default " +
                 std::to_string(defaults.dot_size) +
                 "); auto (convert) finds the dot grid of enlarged, resized or compressed pixel "
                 "art (one grid for a GIF's or a video's frames) and redraws its true dots, their "
                 "colours kept unless "
                 "a colour option is given; a file without a dot grid fails");
    describe(u, "--dot-color KEY",
             "how a dot's colour is chosen from its pixels: " +
                 join(
                     DOT_COLORS,
                     [&](const DotColorChoice& c) {
                         return str(c.key) + (c.mode == defaults.dot_color ? " (default)" : "");
                     },
                     ", ", ", ") +
                 "; crisp keeps outlines sharp, dominant suits graphics and text, sample takes "
                 "each dot's centre");
    describe(u, "--steady KEY",
             "for animated GIFs and videos, how firmly dots keep their colour while their part "
             "of the picture holds still: " +
                 join(
                     STEADY_CHOICES,
                     [&](const SteadyChoice& c) {
                         return str(c.key) + (c.mode == defaults.steady ? " (default)" : "");
                     },
                     ", ", ", ") +
                 "; off reduces every frame on its own");
    describe(u, "--color-level TOKEN",
             join(
                 COLOR_LEVELS,
                 [&](const ColorLevelChoice& c) {
                     // Levels are compared by key, unlike the dot colour and steady choices, which
                     // compare modes, because the settings store the level as a text token.
                     return str(c.key) + (c.key == defaults.color_level ? " (default)" : "");
                 },
                 ", ", ", ") +
                 ", or " + custom_level_prefix() + "N with N " + dashed(CUSTOM_LEVEL_RANGE) +
                 ", the divisor of a channel's 0..255: round(255/N)+1 levels per channel, "
                 "the number the window shows");
    describe(u, "--palette NAME|FILE",
             "dots take a palette's colours instead of colour levels: " +
                 join(
                     builtin_palettes(),
                     [](const std::shared_ptr<const Palette>& p) { return p->name; }, ", ", ", ") +
                 ", or a GIMP .gpl, JASC .pal, Paint.NET .txt, .hex, PNG or GIF file");
    describe(u, "--colors N",
             "a palette of N colours chosen from the picture (one for a whole clip), " +
                 dashed(ADAPTIVE_COLORS_RANGE));
    describe(u, "--dither KEY",
             join(
                 DITHERS,
                 [&](Dither d) {
                     return str(dither_key(d)) + (d == defaults.dither ? " (default)" : "");
                 },
                 ", ", ", ") +
                 "; bayer4 and bayer8 stay still in moving pictures. --palette, --colors and "
                 "--color-level exclude each other");
    // Adjustments have no entries written by hand: a new row in ADJUSTMENTS appears in the help
    // and is accepted by the parser, which searches the same table.
    for (const auto& a : ADJUSTMENTS)
        describe(u, option_of(a) + " N",
                 std::to_string(a.range.lo) + " to " + std::to_string(a.range.hi) + " (default " +
                     std::to_string(adjustment_value(defaults, a.which)) + ")");
    describe(u, "--preset KEY",
             join(
                 COLOR_PRESETS, [](const ColorPreset& p) { return str(p.key); }, ", ", ", ") +
                 "; explicit adjustment options override the preset's values");
    describe(u, "--output-size WxH",
             "crop-to-fill to W x H pixels, each " + dashed(SIDE_RANGE) +
                 "; the dot size is in output pixels");
    describe(u, "--scale grid|N",
             "the dot grid itself, each dot N pixels (" + dashed({1, MAX_GRID_SCALE}) +
                 "; grid is 1); not with --output-size");
    describe(u, "--sheet",
             "an animated GIF's or a video's frames as a sprite sheet, SHEET.png and SHEET.json "
             "(one input; not a still, not with --output-size or --dot-size auto)");
    describe(u, "--sheet-columns N",
             "frames a row of the sheet, 1-" + std::to_string(MAX_SHEET_COLUMNS) +
                 " (default: as square as possible); with --sheet");
    describe(u, "--overwrite", "replace OUTPUT if it exists (one input only)");
    describe(u, "--save-palette FILE",
             "also write the palette the conversion used (with --colors or --palette; one "
             "input) as .gpl, .hex, .pal or .png; --palette FILE gives the same picture back");
    describe(u, "--recursive", "folders given to convert: their subfolders too");
    describe(u, "-q, --quiet", "no progress and no summary; errors are still shown");
    describe(u, "--",
             "the arguments after it are input files, also those that start with '-'; "
             "-o OUTPUT may still follow");
    u += "Video options of convert:\n";
    describe(u, "--fps N|original",
             "output frame rate, " + dashed(CUSTOM_FPS_RANGE) + " (default " +
                 std::to_string(DEFAULT_FPS) + ")");
    describe(u, "--max-duration S|original",
             "seconds converted from the start, " + dashed(CUSTOM_DURATION_RANGE) + " (default " +
                 std::to_string(DEFAULT_DURATION) + ")");
    describe(u, "--volume V", "sound volume, 0.0-1.0 (default 1.0)");
    u += "Options of export-gif (plus the filter options above):\n";
    describe(u, "--duration S",
             "seconds exported from the start, " + dashed(EXPORT_DURATION_RANGE) + " (default " +
                 std::to_string(DEFAULT_EXPORT_DURATION) + ")");
    // The option name itself contains the list of rates, so its width depends on the table;
    // describe moves the description to the next line if the name gets too wide.
    describe(u, "--fps " + export_rates("|", "|"),
             "GIF frame rate (default " + std::to_string(DEFAULT_EXPORT_FPS) + ")");
    describe(u, "-h, --help", "this text");
    describe(u, "--version", "the program's version");
    return u;
}

}  // namespace

// The text is built on the first call and kept in a static string, so the returned pointer stays
// valid after the call and must not be freed by the caller.
const char* usage_text() {
    static const std::string text = build_usage();
    return text.c_str();
}

namespace {

std::optional<long long> parse_int(const std::string& text) {
    long long v = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading '+' is skipped by hand
    // to let "+5" read as 5.
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // Each test rejects a different input: ec catches text without digits and numbers too large
    // for long long, ptr != end catches trailing characters as in "12px", and begin == end catches
    // an empty string or a lone "+". Leading spaces fail too, as from_chars does not skip them.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return v;
}

// Converts and checks one whole-number option, both bounds included. The option's name is passed
// in just for the message, so the user sees which of several values was refused.
int ranged_int(const std::string& option, const std::string& text, IntRange r) {
    const auto v = parse_int(text);
    if (!v || *v < r.lo || *v > r.hi)
        throw UsageError(option + " must be a whole number from " + std::to_string(r.lo) + " to " +
                         std::to_string(r.hi) + ", not '" + text + "'");
    // The range was compared as long long before this cast. Casting first could let a huge number
    // wrap around into the range.
    return static_cast<int>(*v);
}

// No value for "original".
std::optional<int> ranged_int_or_original(const std::string& option, const std::string& text,
                                          IntRange r) {
    // The match is exact and comes before the number is parsed. An empty result means "original"
    // and never a bad value, since bad values throw.
    if (text == "original") return std::nullopt;
    const auto v = parse_int(text);
    if (!v || *v < r.lo || *v > r.hi)
        throw UsageError(option + " must be 'original' or a whole number from " +
                         std::to_string(r.lo) + " to " + std::to_string(r.hi) + ", not '" + text +
                         "'");
    return static_cast<int>(*v);
}

std::string checked_color_level(const std::string& text) {
    // Listed levels are returned as typed; the prefix form is tried after them, so a listed key
    // wins even if it begins with the custom prefix.
    if (find_color_level(text)) return text;
    const std::string& custom = custom_level_prefix();
    if (text.rfind(custom, 0) == 0) {
        const auto n = custom_level_number(text);
        // The upper and lower limits are tested on the wide number before the cast to int. The
        // token is then rebuilt from the number, not copied from the text, so the settings hold
        // the form that custom_level_token produces. A number that is missing or out of range
        // falls through to the same error as an unknown key.
        if (n && *n >= CUSTOM_LEVEL_RANGE.lo && *n <= CUSTOM_LEVEL_RANGE.hi)
            return custom_level_token(static_cast<int>(*n));
    }
    throw UsageError(
        "--color-level must be " +
        join(
            COLOR_LEVELS, [](const ColorLevelChoice& c) { return str(c.key); }, ", ", ", ") +
        " or " + custom + "N with N from " + std::to_string(CUSTOM_LEVEL_RANGE.lo) + " to " +
        std::to_string(CUSTOM_LEVEL_RANGE.hi) + ", not '" + text + "'");
}

// Like ranged_int but for fractions, with both ends included. No leading '+' is skipped here, so
// "+0.5" is refused while "0.5" is accepted.
double ranged_double(const std::string& option, const std::string& text, double lo, double hi) {
    double v = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // The range test is written as a negated "inside" because from_chars also reads "nan": every
    // comparison with NaN is false, so v < lo || v > hi would let it pass.
    if (ec != std::errc() || ptr != end || begin == end || !(v >= lo && v <= hi))
        throw UsageError(option + " must be a number from " + std::to_string(lo).substr(0, 3) +
                         " to " + std::to_string(hi).substr(0, 3) + ", not '" + text + "'");
    return v;
}

OutputSize parse_size(const std::string& text) {
    // Splits at the first x of either case, so "640x480" gives "640" and "480". A second x stays
    // in the height part, where parse_int refuses it, and a missing side is an empty string, which
    // it refuses too.
    const auto x = text.find_first_of("xX");
    // Builds the error without throwing it, so the throw stays visible at each place that uses it
    // and the message is written once.
    const auto fail = [&]() -> UsageError {
        return UsageError("--output-size must be WxH with each side from " +
                          std::to_string(SIDE_RANGE.lo) + " to " + std::to_string(SIDE_RANGE.hi) +
                          ", not '" + text + "'");
    };
    if (x == std::string::npos) throw fail();
    const auto w = parse_int(text.substr(0, x));
    const auto h = parse_int(text.substr(x + 1));
    const auto in_range = [](const std::optional<long long>& v) {
        return v && *v >= SIDE_RANGE.lo && *v <= SIDE_RANGE.hi;
    };
    if (!in_range(w) || !in_range(h)) throw fail();
    return {static_cast<int>(*w), static_cast<int>(*h)};
}

int export_rate(const std::string& text) {
    // parse_int alone would be too lenient here: "+10" and "010" both read as 10, but printing 10
    // back gives "10", which differs from what was typed, so both end in the error.
    const auto v = parse_int(text);
    // Only the plain spelling of a listed rate.
    if (v && std::to_string(*v) == text) {
        for (const auto& c : EXPORT_FRAME_RATES)
            if (c.value == *v) return *c.value;
    }
    throw UsageError("--fps of export-gif must be " + export_rates(", ", " or ") + ", not '" +
                     text + "'");
}

}  // namespace

// Throws UsageError on the first problem found. Problems with a single argument surface in the
// loop, in the order typed; conflicts between options and missing arguments surface after it, in
// the order of the checks below.
Options parse_arguments(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) return o;
    const std::string& cmd = args[0];
    // The untouched Options is also the answer to an empty command line. Help ignores further
    // arguments, whereas --version refuses them.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") return o;
    if (cmd == "--version") {
        if (args.size() > 1) throw UsageError("--version takes no argument");
        o.command = Command::version;
        return o;
    }
    if (cmd == "convert") {
        o.command = Command::convert;
    } else if (cmd == "frames") {
        o.command = Command::frames;
    } else if (cmd == "info") {
        o.command = Command::info;
    } else if (cmd == "export-gif") {
        o.command = Command::export_gif;
    } else if (cmd == "palettes") {
        o.command = Command::palettes;
    } else if (cmd == "palette") {
        o.command = Command::palette;
    } else {
        throw UsageError("unknown command '" + cmd +
                         "' (expected convert, export-gif, frames, info, palette or palettes)");
    }
    // Handled apart because this command takes no input, so the later checks for INPUT and -o
    // would reject it. The first extra argument decides: a help flag returns help, anything else
    // throws, so the loop never reaches a second one.
    if (o.command == Command::palettes) {
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-h" || args[i] == "--help") {
                o.command = Command::help;
                return o;
            }
            throw UsageError("palettes takes no argument, not '" + args[i] + "'");
        }
        return o;
    }

    // Adjustments given one by one, in the order of ADJUSTMENTS.
    std::optional<int> adjusted[std::size(ADJUSTMENTS)];
    // Kept as text and looked up after the loop, so that single adjustments override the preset
    // even when they were typed before it.
    std::optional<std::string> preset;
    // Records that -o was given at all, while the final check also refuses an empty path given to
    // it.
    bool output_seen = false;
    std::optional<std::string> scale;
    bool sheet_columns_seen = false;
    // The colour reduction's options that exclude each other, as given.
    std::vector<std::string> reductions;
    // After "--" every argument is an input file, also one that starts with
    // '-', but for -o OUTPUT, which users write last.
    bool options_ended = false;
    // Starts after the command. An option with a value also moves i forward through value(), so
    // the loop never sees that value as an argument of its own.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like, which is what lets an adjustment receive
        // a negative number such as -20. The name a was bound to the option before i moves, so
        // messages still name the option and not its value. The returned reference points into
        // args, which is constant here.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        const bool filter_option = o.command == Command::convert ||
                                   o.command == Command::export_gif ||
                                   o.command == Command::palette;
        const bool convert = o.command == Command::convert;
        const bool export_gif = o.command == Command::export_gif;
        // For commands without filter options the predicate is false throughout, so the search
        // yields the end iterator and the adjustment branch below is not taken.
        const auto adjustment = std::find_if(
            std::begin(ADJUSTMENTS), std::end(ADJUSTMENTS),
            [&](const AdjustmentChoice& c) { return filter_option && a == option_of(c); });
        if (options_ended && a != "-o" && a != "--output") {
            // Repeats the input limit of the last branches for arguments after "--": convert and
            // info gather several files, the other commands accept one.
            if (!o.inputs.empty() && o.command != Command::convert && o.command != Command::info)
                throw UsageError("unexpected argument '" + a + "'");
            o.inputs.push_back(a);
        } else if (a == "--") {
            options_ended = true;
        } else if (a == "-h" || a == "--help") {
            // Help alone: nothing parsed before it is kept.
            return Options{};
        } else if ((a == "-o" || a == "--output") && o.command != Command::info) {
            o.output = value();
            output_seen = true;
        } else if (a == "--overwrite" && o.command != Command::info) {
            o.overwrite = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (convert && a == "--sheet") {
            o.sheet = true;
        } else if (convert && a == "--sheet-columns") {
            o.sheet_columns = ranged_int(a, value(), {1, MAX_SHEET_COLUMNS});
            sheet_columns_seen = true;
        } else if (o.command == Command::convert && a == "--recursive") {
            o.recursive = true;
        } else if (o.command == Command::convert && a == "--save-palette") {
            o.save_palette = value();
            if (!palette_file_writable(o.save_palette))
                throw UsageError("--save-palette writes .gpl, .hex, .pal or .png, not '" +
                                 o.save_palette + "'");
        } else if (filter_option && a == "--scale") {
            scale = value();
            // "grid" is another spelling of 1. The text in scale is kept besides the number so
            // that the check after the loop can tell that the option was given.
            if (*scale == "grid") {
                o.filter.grid_scale = 1;
            } else {
                const auto n = parse_int(*scale);
                if (!n || *n < 1 || *n > MAX_GRID_SCALE)
                    throw UsageError("--scale must be 'grid' or a whole number from 1 to " +
                                     std::to_string(MAX_GRID_SCALE) + ", not '" + *scale + "'");
                o.filter.grid_scale = static_cast<int>(*n);
            }
        } else if (filter_option && a == "--dot-size") {
            const std::string& v = value();
            // "auto" is special for convert alone; with export-gif or palette it goes to
            // ranged_int and fails as a number. A later --dot-size overrides an earlier one in
            // both directions, so "auto" followed by a number clears the grid search again.
            o.find_grid = convert && v == "auto";
            if (!o.find_grid) o.filter.dot_size = ranged_int(a, v, DOT_SIZE_RANGE);
        } else if (filter_option && a == "--color-level") {
            o.filter.color_level = checked_color_level(value());
            reductions.push_back(a);
        } else if (filter_option && a == "--palette") {
            const std::string& v = value();
            // An empty palette_file is how Options says that no file was named, so an empty name
            // would otherwise pass as if nothing had been asked for.
            if (v.empty()) throw UsageError("--palette needs a palette name or file");
            // Built-in palettes are tried first, so a name found there wins over a file of the
            // same name. If the lookup gives nothing, the text is kept as a file path. Both fields
            // are set each time, so a repeated --palette leaves no trace of the earlier one.
            o.filter.palette = find_builtin_palette(v);
            o.palette_file = o.filter.palette ? std::string() : v;
            reductions.push_back(a);
        } else if (filter_option && a == "--colors") {
            o.filter.adaptive_colors = ranged_int(a, value(), ADAPTIVE_COLORS_RANGE);
            reductions.push_back(a);
        } else if (filter_option && a == "--dither") {
            const std::string& v = value();
            const auto d = dither_from_key(v);
            if (!d)
                throw UsageError(
                    "--dither must be " +
                    join(
                        DITHERS, [](Dither k) { return str(dither_key(k)); }, ", ", " or ") +
                    ", not '" + v + "'");
            o.filter.dither = *d;
        } else if (filter_option && a == "--dot-color") {
            const std::string& v = value();
            const auto mode = dot_color_from_key(v);
            if (!mode)
                throw UsageError("--dot-color must be " +
                                 join(
                                     DOT_COLORS, [](const DotColorChoice& c) { return str(c.key); },
                                     ", ", " or ") +
                                 ", not '" + v + "'");
            o.filter.dot_color = *mode;
        } else if (filter_option && a == "--steady") {
            const std::string& v = value();
            const auto mode = steady_from_key(v);
            if (!mode)
                throw UsageError("--steady must be " +
                                 join(
                                     STEADY_CHOICES,
                                     [](const SteadyChoice& c) { return str(c.key); }, ", ",
                                     " or ") +
                                 ", not '" + v + "'");
            o.filter.steady = *mode;
        } else if (adjustment != std::end(ADJUSTMENTS)) {
            // The distance from the start of ADJUSTMENTS is the slot number, which ties
            // adjusted[k] to ADJUSTMENTS[k]; the last loop of this function relies on that
            // pairing.
            adjusted[adjustment - std::begin(ADJUSTMENTS)] =
                ranged_int(a, value(), adjustment->range);
        } else if (filter_option && a == "--preset") {
            preset = value();
        } else if (filter_option && a == "--output-size") {
            o.filter.output_size = parse_size(value());
        } else if (convert && a == "--fps") {
            o.output_fps = ranged_int_or_original(a, value(), CUSTOM_FPS_RANGE);
        } else if (convert && a == "--max-duration") {
            const auto seconds = ranged_int_or_original(a, value(), CUSTOM_DURATION_RANGE);
            // The optional is converted by hand to change int into double while keeping "original"
            // as no value.
            o.max_duration = seconds ? std::optional<double>(*seconds) : std::nullopt;
        } else if (convert && a == "--volume") {
            o.volume = ranged_double(a, value(), 0.0, 1.0);
        } else if (export_gif && a == "--duration") {
            o.gif_duration = ranged_int(a, value(), EXPORT_DURATION_RANGE);
        } else if (export_gif && a == "--fps") {
            o.gif_fps = export_rate(value());
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option '" + a + "' for " + cmd);
        } else if (o.inputs.empty() || o.command == Command::convert ||
                   o.command == Command::info) {
            o.inputs.push_back(a);
        } else {
            throw UsageError("unexpected argument '" + a + "'");
        }
    }
    // The conflict checks wait until the loop has ended because either option may come first, and
    // a later --dot-size can still change find_grid.
    if (scale && o.filter.output_size)
        throw UsageError("--scale and --output-size cannot be used together: each sets the size");
    if (o.find_grid && o.filter.output_size)
        throw UsageError(
            "--dot-size auto and --output-size cannot be used together: the found "
            "grid sets the size");
    if (sheet_columns_seen && !o.sheet)
        throw UsageError("--sheet-columns is for a sprite sheet: add --sheet");
    if (o.sheet && o.find_grid)
        throw UsageError(
            "--sheet and --dot-size auto cannot be used together: a sheet is not drawn on a "
            "found grid");
    if (o.sheet && o.filter.output_size)
        throw UsageError(
            "--sheet and --output-size cannot be used together: a sheet holds the dot grid, "
            "sized by --scale");
    // The found dots keep their own colours unless a reduction is asked for.
    if (o.find_grid && reductions.empty()) o.filter.color_level = "color_original";
    // Compares names, not counts, so repeating one option is allowed and its last value stands:
    // --colors twice passes, --colors with --palette throws. Past this point reductions holds at
    // most one distinct name, which the palette checks below build on.
    for (size_t i = 0; i < reductions.size(); ++i)
        for (size_t j = i + 1; j < reductions.size(); ++j)
            if (reductions[i] != reductions[j])
                throw UsageError(reductions[i] + " and " + reductions[j] +
                                 " cannot be used together: each chooses the colours");
    if (o.inputs.empty()) throw UsageError(cmd + " needs an INPUT file");
    if (o.command != Command::info && (!output_seen || o.output.empty()))
        throw UsageError(cmd + " needs -o OUTPUT");
    if (o.command == Command::palette &&
        std::find(reductions.begin(), reductions.end(), "--color-level") != reductions.end())
        throw UsageError("palette takes --colors N or --palette NAME|FILE, not --color-level");
    if (o.command == Command::palette && reductions.empty())
        throw UsageError("palette needs --colors N or --palette NAME|FILE");
    // A palette can be saved if --colors or --palette chose it. Since mixed reductions were
    // refused above, finding --color-level in the list means that neither of those two was given.
    if (!o.save_palette.empty() &&
        (reductions.empty() ||
         std::find(reductions.begin(), reductions.end(), "--color-level") != reductions.end()))
        throw UsageError("--save-palette needs --colors N or --palette NAME|FILE");
    if (!o.save_palette.empty() && o.save_palette == o.output)
        throw UsageError("--save-palette and -o name the same file");

    // Runs after the loop and before the single adjustments. The preset writes all four of its
    // values, so applying it later would wipe out what the user set explicitly.
    if (preset) {
        const ColorPreset* p = find_preset(*preset);
        if (!p)
            throw UsageError(
                "--preset must be " +
                join(
                    COLOR_PRESETS, [](const ColorPreset& c) { return str(c.key); }, ", ", " or ") +
                ", not '" + *preset + "'");
        o.color_preset = p->key;
        o.filter.brightness = p->brightness;
        o.filter.contrast = p->contrast;
        o.filter.saturation = p->saturation;
        o.filter.hue_shift = p->hue_shift;
    }
    // Explicit values win over the preset's and make the set a custom one.
    for (size_t k = 0; k < std::size(ADJUSTMENTS); ++k) {
        // Tests whether a value was given, not whether it is zero, so an explicit 0 still replaces
        // the preset's value. With --contrast 0 and a preset, contrast ends at 0 and the preset's
        // brightness, saturation and hue shift remain.
        if (!adjusted[k]) continue;
        // adjustment_field gives a reference into o.filter, so the assignment changes the settings
        // directly. The key below is then set to custom even without a preset, or when the value
        // equals the preset's own.
        adjustment_field(o.filter, ADJUSTMENTS[k].which) = *adjusted[k];
        o.color_preset = CUSTOM_PRESET_KEY;
    }
    return o;
}

}  // namespace tilvane::cli
