// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/palette_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/filter/palette.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/png.hpp"
#include "engine/formats/still_image.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Text palettes are a few kilobytes; pictures are held to the loaders' own
// limits.
constexpr std::uintmax_t MAX_TEXT_BYTES = std::uintmax_t{1} << 20;
// The limit for any file while its kind is still unknown; bytes that turn out to be text are then
// held to the smaller one.
constexpr std::uintmax_t MAX_PICTURE_BYTES = std::uintmax_t{64} << 20;
// Palette pictures are swatches; a larger one is refused before decoding.
constexpr std::int64_t MAX_PICTURE_PIXELS = std::int64_t{1} << 24;

using Problem = PaletteError::Problem;

// Collects distinct colours in their first order and names the file and
// line in every complaint.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(Problem problem, const std::string& why, int line = 0) const {
        throw PaletteError(
            problem, file_ + (line > 0 ? ", line " + std::to_string(line) : "") + ": " + why, line);
    }

    void add(int r, int g, int b, int line) {
        // One number per colour, red on top: 255, 128, 0 becomes 0xFF8000. The channels must
        // already be within 0 to 255, or they would run into each other.
        const std::uint32_t key = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
        // Repeats leave before the count is checked, so a full palette still accepts colours it
        // already has and only a new one is refused.
        if (!seen_.insert(key).second) return;
        if (colors_.size() == MAX_PALETTE_COLORS)
            fail(Problem::too_many_colors,
                 "more than " + std::to_string(MAX_PALETTE_COLORS) + " colours", line);
        // Stored blue first, OpenCV's channel order, although the arguments come red first.
        colors_.emplace_back(static_cast<uchar>(b), static_cast<uchar>(g), static_cast<uchar>(r));
    }

    // Gives the colours away, so it is the last call on a reader. Input with nothing but comments
    // or transparent pixels is refused here, as the format readers do not check for it themselves.
    std::vector<cv::Vec3b> take() {
        if (colors_.empty()) fail(Problem::no_colors, "no colours");
        return std::move(colors_);
    }

  private:
    std::string file_;
    std::vector<cv::Vec3b> colors_;
    std::unordered_set<std::uint32_t> seen_;
};

// The text is a view into the string that was split, which must outlive the lines.
struct Line {
    int number;
    std::string_view text;  // without the line break, trimmed
};

// Line breaks are not in the set because split_lines() has already cut them off. A line of blanks
// only becomes an empty view, which the readers skip as a blank line.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\f\v");
    return s.substr(first, last - first + 1);
}

// Lines with \n, \r\n or \r endings.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    int number = 1;
    size_t start = 0;
    // Runs one step past the last character so that a final line without a break is kept too. Even
    // an empty text therefore gives one line, which lets the caller use front() unchecked; "a\n"
    // gives "a" and an empty line.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.push_back({number++, trim(text.substr(start, i - start))});
            // Steps over the \n of a \r\n pair; otherwise each such ending would add an empty line
            // and the line numbers in messages would be twice too high.
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    return lines;
}

// Lead byte first, then six bits per following byte: U+20AC becomes E2 82 AC. The caller has
// already joined or refused surrogates, so c is a whole character of at most 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 as UTF-8; no value for an odd length or a lone surrogate, which no
// editor writes.
std::optional<std::string> from_utf16(std::string_view bytes, bool big_endian) {
    // With an even length ensured here, unit() can read two bytes at every even offset below the
    // size.
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](size_t i) {
        const auto hi = static_cast<unsigned char>(bytes[i + (big_endian ? 0 : 1)]);
        const auto lo = static_cast<unsigned char>(bytes[i + (big_endian ? 1 : 0)]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A low half met here has no high half before it, since a proper pair is consumed whole
        // below.
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i then passes over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, c);
    }
    return out;
}

// A text palette's bytes as UTF-8 without a byte order mark. Windows
// editors save UTF-16, with or without a mark; without one it is known by
// its first two characters, which every palette format writes in ASCII
// (a NUL beside each). No value when the bytes are no such text.
std::optional<std::string> palette_text(std::string_view bytes) {
    // Marks are tested before the NUL pattern, as they settle the encoding by themselves. substr()
    // shortens at the end of the text, so files under three bytes need no check of their own.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return from_utf16(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return from_utf16(bytes.substr(2), true);
    // Tests the two bytes that should be characters, at `at` and `at + 2`. "GI" is 47 00 49 00 in
    // little endian, checked from 0, and 00 47 00 49 in big endian, checked from 1.
    const auto ascii_pair = [&](size_t at) {
        return bytes.size() >= 4 && bytes[at] != 0 &&
               static_cast<unsigned char>(bytes[at]) < 0x80 && bytes[at + 2] != 0 &&
               static_cast<unsigned char>(bytes[at + 2]) < 0x80;
    };
    if (bytes.size() >= 4 && bytes[1] == 0 && bytes[3] == 0 && ascii_pair(0))
        return from_utf16(bytes, false);
    if (bytes.size() >= 4 && bytes[0] == 0 && bytes[2] == 0 && ascii_pair(1))
        return from_utf16(bytes, true);
    // Everything else is passed on unchanged, with no check that it is valid UTF-8; binary() and
    // the format readers decide what becomes of it.
    return std::string(bytes);
}

// Length of the UTF-8 sequence at the start of `s`; 0 when it is not one.
size_t utf8_length(std::string_view s) {
    // `s` must not be empty, as the first byte is read at once. Its top bits tell the length: E2
    // is 1110 0010, shifted by 4 it is 14, so three bytes are expected, and each one after the
    // first must start with the bits 10.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const size_t n = b(0) < 0x80       ? 1
                     : b(0) >> 5 == 6  ? 2
                     : b(0) >> 4 == 14 ? 3
                     : b(0) >> 3 == 30 ? 4
                                       : 0;
    if (n == 0 || n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if (b(i) >> 6 != 2) return 0;
    return n;
}

// A line as shown in a message: the start of it, with control characters
// and broken UTF-8 as '?'.
std::string quoted(std::string_view s) {
    constexpr size_t SHOWN = 40;
    std::string out;
    size_t i = 0;
    // The limit counts bytes and is tested only between characters, so none is cut in half: a
    // four-byte one starting at byte 39 is still shown whole, which makes 43.
    while (i < s.size() && i < SHOWN) {
        const size_t n = utf8_length(s.substr(i));
        // A broken sequence costs one '?' and one byte, so reading picks up again at the next byte
        // that starts a proper character.
        if (n == 0 || (n == 1 && (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7F))) {
            out += '?';
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return "'" + out + (i < s.size() ? "...'" : "'");
}

// Text palettes hold no control characters but line breaks and tabs.
bool binary(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters, and any text with accented letters would be refused.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') ||
               u == 0x7F;
    });
}

// The leading whitespace-separated words of a line.
std::vector<std::string_view> words(std::string_view s) {
    // The words are views into the line; runs of blanks give no empty words.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<int> channel(std::string_view word) {
    int v = -1;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // from_chars() stops at the first character that is no digit, so the end is compared as well:
    // "12a" is refused instead of read as 12. "-1" does parse and falls to the range test, as does
    // 256.
    if (ec != std::errc() || end != word.data() + word.size() || v < 0 || v > 255)
        return std::nullopt;
    return v;
}

// "R G B" as three numbers from 0 to 255; GIMP puts a colour name after
// the numbers.
void read_rgb(Reader& reader, const Line& line, bool name_may_follow) {
    const auto w = words(line.text);
    std::optional<int> rgb[3];
    // "255 0 0 Bright Red" passes where a name may follow; elsewhere a fourth word makes the line
    // wrong. With a wrong count no channel is read, which keeps w[i] within the words there are.
    const bool counted = name_may_follow ? w.size() >= 3 : w.size() == 3;
    for (size_t i = 0; counted && i < 3; ++i) rgb[i] = channel(w[i]);
    if (!counted || !rgb[0] || !rgb[1] || !rgb[2])
        reader.fail(Problem::bad_line,
                    "expected red, green and blue from 0 to 255, not " + quoted(line.text),
                    line.number);
    reader.add(*rgb[0], *rgb[1], *rgb[2], line.number);
}

// GIMP: "GIMP Palette", optional "Name:" and "Columns:" lines, then one
// colour a line; "#" starts a comment.
void read_gimp(Reader& reader, const std::vector<Line>& lines) {
    // Starts after the header line, which the caller has already matched.
    for (size_t i = 1; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (l.text.empty() || l.text[0] == '#') continue;
        if (l.text.substr(0, 5) == "Name:" || l.text.substr(0, 8) == "Columns:") continue;
        read_rgb(reader, l, true);
    }
}

// JASC (Paint Shop Pro): "JASC-PAL", "0100", the number of colours, then
// exactly that many colour lines.
void read_jasc(Reader& reader, const std::vector<Line>& lines) {
    if (lines.size() < 2 || lines[1].text != "0100")
        reader.fail(Problem::bad_line, "expected the version 0100 after JASC-PAL", 2);
    if (lines.size() < 3) reader.fail(Problem::bad_line, "expected the number of colours", 3);
    int count = 0;
    const std::string_view c = lines[2].text;
    const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), count);
    if (ec != std::errc() || end != c.data() + c.size() || count < 1)
        reader.fail(Problem::bad_line, "expected the number of colours, not " + quoted(c), 3);
    // Checked on the announced number, before any colour is read. The announcement counts lines
    // and not distinct colours, so a file that repeats a colour still has to match it.
    if (count > MAX_PALETTE_COLORS)
        reader.fail(
            Problem::too_many_colors,
            std::to_string(count) + " colours, more than " + std::to_string(MAX_PALETTE_COLORS), 3);
    int read = 0, last = 3;
    for (size_t i = 3; i < lines.size(); ++i) {
        if (lines[i].text.empty()) continue;
        last = lines[i].number;
        // Tested before the line is parsed, so a surplus line is reported as surplus whatever it
        // holds. Blank lines are skipped above and never count.
        if (read == count)
            reader.fail(Problem::bad_line,
                        "more colour lines than the " + std::to_string(count) + " announced",
                        lines[i].number);
        read_rgb(reader, lines[i], false);
        ++read;
    }
    if (read < count)
        reader.fail(Problem::bad_line,
                    "the file ends after " + std::to_string(read) + " of " + std::to_string(count) +
                        " colours",
                    last);
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Both digits must be there and be hexadecimal; the caller checks that with all_hex() and the
// length, so the outcome of from_chars() is not looked at.
int hex_byte(std::string_view s, size_t at) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + 2, v, 16);
    return v;
}

// Paint.NET: AARRGGBB a line (the alpha is not used), ";" starts a comment.
// Plain .hex: RRGGBB a line, "#" before the digits allowed. Which of the two
// is decided by the first colour line.
void read_hex_lines(Reader& reader, const std::vector<Line>& lines) {
    // 0 until the first colour line settles it at 6 or 8; every later colour line must have the
    // same length.
    size_t digits = 0;
    for (const Line& l : lines) {
        std::string_view t = l.text;
        if (t.empty() || t[0] == ';') continue;
        // Once eight digits are settled, '#' is no longer taken off, and such a line fails the
        // length test below.
        if (digits != 8 && t[0] == '#') t.remove_prefix(1);
        if (digits == 0 && all_hex(t) && (t.size() == 6 || t.size() == 8)) digits = t.size();
        if (digits == 0 || t.size() != digits || !all_hex(t)) {
            // While no colour line has been recognised the file may be anything, so it is refused
            // as no palette at all; after that a bad line is a mistake in a known format.
            if (digits == 0)
                reader.fail(Problem::not_a_palette,
                            "not a palette file: expected a GIMP, JASC, Paint.NET or hex "
                            "palette, or a PNG or GIF picture, not " +
                                quoted(l.text),
                            l.number);
            reader.fail(Problem::bad_line,
                        std::string("expected ") + (digits == 8 ? "AARRGGBB" : "RRGGBB") +
                            " in hexadecimal, not " + quoted(l.text),
                        l.number);
        }
        // Counted from the end, which skips the alpha: FF102030 starts at 2 and gives 16, 32, 48,
        // while 102030 starts at 0 and gives the same colour.
        const size_t at = digits - 6;
        reader.add(hex_byte(t, at), hex_byte(t, at + 2), hex_byte(t, at + 4), l.number);
    }
}

// The distinct colours of a picture's pixels with alpha of 128 or more,
// row by row, as a palette image shows them.
void read_picture(Reader& reader, const cv::Mat& picture) {
    // Expects 8-bit pixels, blue first. Any count other than 3 is taken to include alpha as the
    // fourth byte, so a picture with fewer channels must not get here.
    const int cn = picture.channels();
    for (int y = 0; y < picture.rows; ++y) {
        const uchar* p = picture.ptr<uchar>(y);
        for (int x = 0; x < picture.cols; ++x, p += cn)
            if (cn == 3 || p[3] >= 128) reader.add(p[2], p[1], p[0], 0);
    }
}

}  // namespace

// Checks the path and size first, so that a wrong path gets its own message and an oversized file
// is refused unread. What the bytes mean is left entirely to read_palette_bytes().
std::shared_ptr<const Palette> load_palette_file(const fs::path& path) {
    Reader reader(path.string());
    std::error_code ec;
    if (!fs::exists(path, ec)) reader.fail(Problem::unreadable, "no such file");
    if (!fs::is_regular_file(path, ec)) reader.fail(Problem::unreadable, "not a file");
    const auto size = fs::file_size(path, ec);
    if (ec) reader.fail(Problem::unreadable, "cannot be read (" + ec.message() + ")");
    if (size > MAX_PICTURE_BYTES) reader.fail(Problem::too_large, "too large for a palette");
    // The limit is given again because the file can grow after its size was taken.
    const auto bytes = read_file_bytes(path, MAX_PICTURE_BYTES);
    if (!bytes) reader.fail(Problem::unreadable, "cannot be read");
    return read_palette_bytes(*bytes, path);
}

// Works on the bytes alone; `path` serves the messages and the palette's name and is not opened.
// Whatever the format, the colours end up in one Reader, so duplicates, the maximum and an empty
// result are treated alike.
std::shared_ptr<const Palette> read_palette_bytes(const std::vector<unsigned char>& bytes,
                                                  const fs::path& path) {
    Reader reader(path.string());
    if (bytes.empty()) reader.fail(Problem::not_a_palette, "empty file");
    if (bytes.size() > MAX_PICTURE_BYTES)
        reader.fail(Problem::too_large, "too large for a palette");

    // The kind is told from the content, so a picture with a text palette's extension is still
    // read as a picture.
    const ImageFormat format = sniff_image_format(bytes);
    if (format == ImageFormat::png || format == ImageFormat::gif) {
        if (format == ImageFormat::png) {
            const auto size = png_header_size(bytes);
            // Widened before multiplying, as the product of two large sides would overflow an int.
            // 4096 by 4096 is exactly the limit and passes. When the header gives no size, the
            // decoder decides.
            if (size && std::int64_t{size->width} * size->height > MAX_PICTURE_PIXELS)
                reader.fail(Problem::too_large, "a picture too large for a palette");
        }
        const auto picture = format == ImageFormat::png
                                 ? decode_png(bytes)
                                 : decode_gif_still(bytes, MAX_PICTURE_PIXELS);
        if (!picture)
            reader.fail(Problem::not_a_palette,
                        "a damaged picture, or one too large for a palette");
        read_picture(reader, *picture);
    } else {
        if (bytes.size() > MAX_TEXT_BYTES)
            reader.fail(Problem::too_large, "too large for a palette");
        const auto text = palette_text(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Checked before the lines are split, so that messages quote text and not binary data.
        if (!text || binary(*text))
            reader.fail(Problem::not_a_palette, "not a palette file: it holds binary data");
        const auto lines = split_lines(*text);
        // The GIMP header may have more after it on the line, whereas JASC-PAL must stand alone.
        // Text with neither header goes to the hex reader, which also refuses what is no palette.
        if (lines.front().text.substr(0, 12) == "GIMP Palette") {
            read_gimp(reader, lines);
        } else if (lines.front().text == "JASC-PAL") {
            read_jasc(reader, lines);
        } else {
            read_hex_lines(reader, lines);
        }
    }
    auto palette = std::make_shared<Palette>();
    // The file name with its extension, such as "warm.gpl".
    palette->name = path.filename().string();
    palette->colors = reader.take();
    return palette;
}

namespace {

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    // The cast is needed because std::tolower() is undefined for negative values, which bytes from
    // 0x80 up are where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// `format` must take exactly three ints; they are passed red, green, blue from the blue-first
// colour. The longest text in use, "255 255 255\r\n", has 13 characters and fits the buffer.
std::string rgb_text(const cv::Vec3b& c, const char* format) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, c[2], c[1], c[0]);
    return buf;
}

std::vector<unsigned char> text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

// Has to list the same extensions as the branches of palette_file_bytes(), which throws for all
// others; a new format goes into both.
bool palette_file_writable(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return ext == ".gpl" || ext == ".hex" || ext == ".pal" || ext == ".png";
}

// Only builds the bytes; `path` is used for its extension and for the message, and nothing is
// written to it.
std::vector<unsigned char> palette_file_bytes(const Palette& palette, const fs::path& path) {
    const std::string ext = lower_extension(path);
    std::string text;
    if (ext == ".gpl") {
        // The name line holds no line break, whatever the palette was called.
        std::string name = palette.name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        text = "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n";
        for (const auto& c : palette.colors) text += rgb_text(c, "%3d %3d %3d\n");
    } else if (ext == ".pal") {
        // The count comes from the same list as the lines below it, since read_jasc() refuses a
        // file where the two differ.
        text = "JASC-PAL\r\n0100\r\n" + std::to_string(palette.colors.size()) + "\r\n";
        for (const auto& c : palette.colors) text += rgb_text(c, "%d %d %d\r\n");
    } else if (ext == ".hex") {
        // Six digits with leading zeros and no header, the layout read_hex_lines() recognises by
        // its length: 16, 32, 48 becomes 102030.
        for (const auto& c : palette.colors) text += rgb_text(c, "%02x%02x%02x\n");
    } else if (ext == ".png") {
        // One pixel per colour from left to right, the order in which read_picture() collects them
        // again.
        cv::Mat row(1, static_cast<int>(palette.colors.size()), CV_8UC3);
        for (int i = 0; i < row.cols; ++i) row.at<cv::Vec3b>(0, i) = palette.colors[size_t(i)];
        return encode_png(row, palette);
    } else {
        // The extension is shown in lower case, and as '' when the path has none.
        throw PaletteError(PaletteError::Problem::unwritable_kind,
                           path.string() +
                               ": a palette is written as .gpl, .hex, .pal or .png, not '" + ext +
                               "'");
    }
    return text_bytes(text);
}

}  // namespace tilvane
