// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/gif/color_tables.hpp"

#include "engine/formats/gif/gif.hpp"

namespace tilvane {

// Matches counted frame colours to a GIF colour table and turns such a table into giflib's form.
// count_opaque gathers the distinct colours of a rectangle, map_colours then asks nearest for each
// one's entry and averages the error, and make_map converts the finished table. Colour keys hold
// blue in the low byte, so nearest unpacks them in BGR order; it skips the transparent entry, and
// equal distances go to the lower index.
std::pair<int, int> ColourTable::nearest(std::uint32_t key) const {
    const uchar px[3] = {static_cast<uchar>(key), static_cast<uchar>(key >> 8),
                         static_cast<uchar>(key >> 16)};
    int best = -1, best_d = INT32_MAX;
    for (size_t i = 0; i < colors.size(); ++i) {
        if (static_cast<int>(i) == transparent) continue;
        const int d = distance2(colors[i], px);
        if (d < best_d) {
            best_d = d;
            best = static_cast<int>(i);
        }
    }
    return {best, best_d};
}

ColorMapObject* make_map(const std::vector<cv::Vec3b>& table) {
    // Five colours give a map of 8, one gives 2; the spare entries are black.
    int size = 2;
    while (size < static_cast<int>(table.size())) size *= 2;
    std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
    for (size_t i = 0; i < table.size(); ++i) colors[i] = {table[i][2], table[i][1], table[i][0]};
    ColorMapObject* map = GifMakeMapObject(size, colors.data());
    if (!map) throw GifError("out of memory for palette");
    return map;
}

bool count_opaque(const cv::Mat& frame, const cv::Rect& r, ColourCounts& counts,
                  const cv::Mat* canvas, int tolerance, const ColourTable* fit) {
    bool outside_fit = false;
    for (int y = r.y; y < r.br().y; ++y) {
        // Checked once per row, so a hopeless count stops early.
        if (fit && outside_fit && counts.size() > 255) return false;
        const uchar* p = frame.ptr<uchar>(y) + r.x * 4;
        const uchar* q = canvas ? canvas->ptr<uchar>(y) + r.x * 4 : nullptr;
        std::uint32_t last = NO_KEY;
        std::uint32_t* slot = nullptr;
        for (int x = 0; x < r.width; ++x, p += 4) {
            if (p[3] == 0) continue;
            if (q && q[x * 4 + 3] && close_enough(p, q + x * 4, tolerance)) continue;
            const std::uint32_t k = colour_key(p);
            if (k != last) {
                const size_t before = counts.size();
                // The reference stays valid through a run of equal pixels, because nothing is
                // inserted until the colour changes.
                slot = &counts[k];
                last = k;
                if (fit && counts.size() != before && fit->find(k) < 0) outside_fit = true;
            }
            ++*slot;
        }
    }
    return !(fit && outside_fit && counts.size() > 255);
}

double map_colours(const ColourTable& table, const ColourCounts& counts, ColourCounts& remap) {
    remap.reset();
    double sum = 0, n = 0;
    counts.for_each([&](std::uint32_t k, std::uint32_t c) {
        const auto [index, d] = table.nearest(k);
        remap[k] = static_cast<std::uint32_t>(index);
        sum += double(d) * c;
        n += c;
    });
    // Each distance sums three channels, hence the division by 3.
    return n > 0 ? sum / n / 3 : 0;
}

}  // namespace tilvane
