// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/animation/sprite_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "engine/formats/png.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// A row of a sheet passes through several frames side by side, and frames
// of a clip are much alike: unfiltered rows let deflate find each frame's
// neighbour a frame's width back, which the run-length strategy of a still's
// truecolour PNG cannot. 40 frames of 256 x 192 dots (bench/sheet_bench.sh):
// 304 KB in 173 ms, against 1,197 KB in 123 ms with the still's choice and
// 298 KB in 661 ms at level 9; at 3 pixels a dot 589 KB in 317 ms against
// 1,969 KB in 367 ms. Indexed sheets get what indexed stills get.
constexpr PngCompression SHEET_PNG{6, 0, PngCompression::Rows::none};

}  // namespace

SheetLayout sheet_layout(long long frames, cv::Size frame, int columns) {
    SheetLayout l;
    l.frames = static_cast<int>(std::clamp<long long>(frames, 0, INT32_MAX));
    l.frame = frame;
    if (l.frames == 0) return l;
    long long c = columns > 0 ? columns : static_cast<long long>(std::ceil(std::sqrt(l.frames)));
    // sqrt of a large count may come out a hair low.
    while (columns <= 0 && c * c < l.frames) ++c;
    l.columns = static_cast<int>(std::clamp<long long>(c, 1, l.frames));
    l.rows = static_cast<int>((std::int64_t{l.frames} + l.columns - 1) / l.columns);
    l.width = std::int64_t{l.columns} * frame.width;
    l.height = std::int64_t{l.rows} * frame.height;
    return l;
}

std::string sheet_size_problem(const SheetLayout& l, std::int64_t max_pixels) {
    const std::string size = std::to_string(l.width) + "x" + std::to_string(l.height);
    if (l.width > MAX_SHEET_SIDE || l.height > MAX_SHEET_SIDE)
        return "a sheet of " + std::to_string(l.frames) + " frames would be " + size +
               " pixels; a side may be at most " + std::to_string(MAX_SHEET_SIDE);
    // Both sides are below 2^20, so the product fits.
    if (l.width * l.height > max_pixels)
        return "a sheet of " + std::to_string(l.frames) + " frames would be " + size +
               " pixels; at most " + std::to_string(max_pixels) + " pixels are written";
    return {};
}

namespace {

// A name as a JSON string: quotes, backslashes and control characters
// escaped, and bytes that are no UTF-8 (a file name may hold any) replaced,
// so the file stays valid JSON.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // Length of a well-formed sequence starting here, else 0.
            size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
            if (len == 0 || i + len > n) len = 0;
            for (size_t k = 1; k < len; ++k)
                if ((s[i + k] & 0xC0) != 0x80) len = 0;
            // Overlong, surrogate or past U+10FFFF forms.
            if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0)))
                len = 0;
            if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90)))
                len = 0;
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text, i, len);
                i += len;
            }
        }
    }
    return out + "\"";
}

std::string rect_json(const cv::Rect& r) {
    return "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) +
           ",\"w\":" + std::to_string(r.width) + ",\"h\":" + std::to_string(r.height) + "}";
}

std::string size_json(std::int64_t w, std::int64_t h) {
    return "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}";
}

// A frame into a cell of the sheet, taking the sheet's channels (an opaque
// frame's alpha is dropped).
void place_frame(const cv::Mat& frame, cv::Mat cell) {
    if (frame.channels() == cell.channels())
        frame.copyTo(cell);
    else
        cv::cvtColor(frame, cell, cell.channels() == 4 ? cv::COLOR_BGR2BGRA : cv::COLOR_BGRA2BGR);
}

bool opaque(const cv::Mat& frame) {
    if (frame.channels() < 4) return true;
    cv::Mat alpha;
    cv::extractChannel(frame, alpha, 3);
    double lowest = 0;
    cv::minMaxLoc(alpha, &lowest);
    return lowest >= 255;
}

}  // namespace

std::string sprite_sheet_json(const SheetLayout& layout, const std::vector<double>& ends_ms,
                              const std::string& name, const std::string& image, int scale) {
    std::string out = "{\"frames\":[\n";
    long long shown = 0;
    for (int i = 0; i < layout.frames; ++i) {
        // Whole ms from the running total: no rounding error builds up.
        const long long end =
            i < static_cast<int>(ends_ms.size()) ? std::llround(ends_ms[i]) : shown;
        const cv::Rect r = layout.cell(i);
        out += " {\"filename\":" + json_string(name + " " + std::to_string(i)) +
               ",\"frame\":" + rect_json(r) +
               ",\"rotated\":false,\"trimmed\":false,\"spriteSourceSize\":" +
               rect_json({0, 0, r.width, r.height}) +
               ",\"sourceSize\":" + size_json(r.width, r.height) +
               ",\"duration\":" + std::to_string(end - shown) + "}" +
               (i + 1 < layout.frames ? ",\n" : "\n");
        shown = end;
    }
    out += "],\n\"meta\":{\"app\":\"tilvane\",\"image\":" + json_string(image) +
           ",\"format\":\"RGBA8888\",\"size\":" + size_json(layout.width, layout.height) +
           ",\"scale\":\"1\",\"dot_scale\":" + std::to_string(scale) +
           ",\"frame_count\":" + std::to_string(layout.frames) +
           ",\"columns\":" + std::to_string(layout.columns) +
           ",\"rows\":" + std::to_string(layout.rows) + "}}\n";
    return out;
}

SpriteSheetWriter::SpriteSheetWriter(fs::path png, fs::path json, WriteMode mode,
                                     SheetOptions options, std::string name,
                                     long long expected_frames, std::int64_t max_pixels)
    : png_(std::move(png)),
      json_(std::move(json)),
      mode_(mode),
      options_(options),
      name_(std::move(name)),
      expected_(std::max(0LL, expected_frames)),
      max_pixels_(max_pixels) {}

void SpriteSheetWriter::check_size(long long frames) const {
    const std::string problem =
        sheet_size_problem(sheet_layout(frames, size_, options_.columns), max_pixels_);
    if (!problem.empty()) throw SheetTooLarge(problem);
}

void SpriteSheetWriter::add_frame(const cv::Mat& frame, double duration_ms) {
    if (finished_) throw AnimationError("the sheet is already written");
    const bool first = size_.empty();
    check_animation_frame(frame, duration_ms, size_, MAX_SHEET_SIDE);
    const long long index = static_cast<long long>(ends_ms_.size());
    check_size(std::max(index + 1, expected_));
    // Opaque frames (a GIF's come as BGRA) make an RGB sheet, a quarter
    // fewer bytes to hold and to deflate; the first frame that is not
    // opaque gives it alpha.
    const bool upgrade = channels_ == 3 && !opaque(frame);
    if (upgrade) channels_ = 4;
    if (first && expected_ > 0) {
        layout_ = sheet_layout(expected_, size_, options_.columns);
        sheet_ = cv::Mat::zeros(static_cast<int>(layout_.height), static_cast<int>(layout_.width),
                                CV_8UC(channels_));
    } else if (upgrade && !sheet_.empty()) {
        // The cells so far were opaque; the empty ones become clear.
        cv::Mat with_alpha;
        cv::cvtColor(sheet_, with_alpha, cv::COLOR_BGR2BGRA);
        for (int i = static_cast<int>(std::min(index, expected_));
             i < layout_.columns * layout_.rows; ++i)
            with_alpha(layout_.cell(i)).setTo(cv::Scalar::all(0));
        sheet_ = with_alpha;
    }
    if (index < expected_)
        place_frame(frame, sheet_(layout_.cell(static_cast<int>(index))));
    else
        extra_.push_back(frame.clone());
    ends_ms_.push_back((ends_ms_.empty() ? 0.0 : ends_ms_.back()) + duration_ms);
}

cv::Mat SpriteSheetWriter::compose() const {
    const long long n = static_cast<long long>(ends_ms_.size());
    const SheetLayout layout = sheet_layout(n, size_, options_.columns);
    if (n == expected_ && extra_.empty()) return sheet_;
    cv::Mat sheet = cv::Mat::zeros(static_cast<int>(layout.height), static_cast<int>(layout.width),
                                   CV_8UC(channels_));
    for (int i = 0; i < layout.frames; ++i) {
        const cv::Mat from =
            i < expected_ ? sheet_(layout_.cell(i)) : extra_[static_cast<size_t>(i - expected_)];
        place_frame(from, sheet(layout.cell(i)));
    }
    return sheet;
}

void SpriteSheetWriter::finish() {
    if (finished_) throw AnimationError("the sheet is already written");
    if (ends_ms_.empty()) throw AnimationError("a sheet needs at least one frame");
    // Both names are checked first, so a JSON that cannot take its name
    // leaves no PNG behind in the common case.
    std::error_code ec;
    for (const auto& target : {png_, json_}) {
        if (mode_ == WriteMode::keep_existing && fs::exists(fs::symlink_status(target, ec)))
            throw AnimationError(target.string() + " exists");
        if (!replaceable(target)) throw AnimationError(target.string() + " is not a regular file");
    }
    const SheetLayout layout =
        sheet_layout(static_cast<long long>(ends_ms_.size()), size_, options_.columns);
    cv::Mat sheet = compose();
    const std::vector<unsigned char> png = encode_png(sheet, SHEET_PNG);
    sheet.release();
    const std::string text =
        sprite_sheet_json(layout, ends_ms_, name_, png_.filename().string(), options_.scale);
    const std::vector<unsigned char> json(text.begin(), text.end());
    if (auto err = write_file_atomically(png_, png, mode_); !err.empty())
        throw AnimationError("cannot write " + png_.string() + ": " + err);
    if (auto err = write_file_atomically(json_, json, mode_); !err.empty()) {
        fs::remove(png_, ec);
        throw AnimationError("cannot write " + json_.string() + ": " + err);
    }
    finished_ = true;
}

}  // namespace tilvane
