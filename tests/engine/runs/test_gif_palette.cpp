// SPDX-License-Identifier: GPL-3.0-or-later
// An adaptive palette for a moving GIF stops one colour short of a full
// table, so every frame after the first keeps an index for transparency and
// skips the pixels that did not change.
#include <gtest/gtest.h>

#include <gif_lib.h>
#include <opencv2/imgproc.hpp>

#include "engine/formats/gif/gif_writer.hpp"
#include "engine/runs/file_conversion.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

// Each frame's transparent index (-1 for none) and colour-table size.
std::vector<std::pair<int, int>> frame_tables(const fs::path& gif_path) {
    int err = 0;
    GifFileType* gif = DGifOpenFileName(gif_path.c_str(), &err);
    EXPECT_TRUE(gif);
    if (!gif) return {};
    EXPECT_EQ(DGifSlurp(gif), GIF_OK);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock gcb{};
        DGifSavedExtensionToGCB(gif, i, &gcb);
        const ColorMapObject* map = gif->SavedImages[i].ImageDesc.ColorMap
                                        ? gif->SavedImages[i].ImageDesc.ColorMap
                                        : gif->SColorMap;
        out.emplace_back(gcb.TransparentColor, map ? map->ColorCount : 0);
    }
    DGifCloseFile(gif, &err);
    return out;
}

TEST(GifPalette, FullAdaptiveTablesKeepAnIndexForTransparency) {
    testing::TempDir dir;
    // A still photo-like background with far more than 256 colours, and a
    // small square moving over it.
    const cv::Mat background = testing::photo_like(120, 80);
    std::vector<cv::Mat> frames;
    std::vector<int> times;
    for (int n = 0; n < 5; ++n) {
        cv::Mat f;
        cv::cvtColor(background, f, cv::COLOR_BGR2BGRA);
        f(cv::Rect(10 + 12 * n, 30, 10, 10)).setTo(cv::Scalar(20, 200, 240, 255));
        frames.push_back(f);
        times.push_back(100);
    }
    const fs::path in = dir / "clip.gif";
    write_animated_gif(in, frames, times, WriteMode::keep_existing);

    ConversionSettings s;
    s.filter.dot_size = 2;
    s.filter.adaptive_colors = MAX_ADAPTIVE_COLORS;
    const auto palette = conversion_palette(in, s);
    ASSERT_TRUE(palette);
    EXPECT_EQ(palette->colors.size(), size_t(MAX_GIF_ADAPTIVE_COLORS));

    const fs::path out = dir / "out.gif";
    ASSERT_TRUE(convert_file(in, out, s, WriteMode::keep_existing, {}).ok());
    const auto tables = frame_tables(out);
    ASSERT_EQ(tables.size(), frames.size());
    for (size_t i = 1; i < tables.size(); ++i) {
        EXPECT_GE(tables[i].first, 0) << "frame " << i << " has no transparent index";
        EXPECT_LE(tables[i].second, 256) << i;
    }
}

}  // namespace
}  // namespace tilvane
