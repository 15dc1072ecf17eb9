// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include <tbb/task_arena.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/filter/adaptive_palette.hpp"
#include "engine/filter/color_distance.hpp"
#include "engine/filter/color_lookup.hpp"
#include "engine/filter/color_reduction.hpp"
#include "engine/filter/pixelate.hpp"
#include "engine/formats/palette_file.hpp"
#include "engine/formats/png.hpp"
#include "support/fixtures.hpp"
#include "support/reference_filter.hpp"

namespace tilvane {
namespace {

// Checks how the filter brings pictures down to a limited set of colours, from the choice of a
// palette to the file written at the end. Palettes are built in, read from files or chosen from
// the picture's own dots; a lookup then finds the nearest colour for each dot, with or without
// dithering. Results are compared with slow, plain calculations: a search through the whole
// palette, a reference filter or a textbook diffusion pass. Random input comes from fixed seeds,
// so failures repeat. Colours are held in OpenCV's blue, green, red order, and dots with alpha
// below 128 count as transparent throughout.
cv::Vec3b bgr_of(unsigned rgb) {
    // The shift binds tighter than the mask, so green is (rgb >> 8) & 0xFF. For example 0xFFCCAA
    // becomes {0xAA, 0xCC, 0xFF}.
    return {static_cast<uchar>(rgb & 0xFF), static_cast<uchar>(rgb >> 8 & 0xFF),
            static_cast<uchar>(rgb >> 16)};
}

// The C++ standard fixes the sequence of std::mt19937, so one variant gives the same palette on
// every platform. Callers keep different variants apart to get unrelated palettes.
std::shared_ptr<const Palette> random_palette(int n, unsigned variant) {
    auto p = std::make_shared<Palette>();
    p->name = "random";
    std::mt19937 rng(variant);
    std::set<unsigned> seen;
    while (static_cast<int>(p->colors.size()) < n) {
        const unsigned rgb = rng() & 0xFFFFFF;
        // A colour drawn twice is skipped and the loop goes on, so the palette has exactly n
        // distinct colours and no index can tie with a duplicate of itself.
        if (seen.insert(rgb).second) p->colors.push_back(bgr_of(rgb));
    }
    return p;
}

// Uses the reference conversion and not to_oklab, so that an error in the engine's own conversion
// cannot hide itself in the check.
double oklab_distance(cv::Vec3b a, cv::Vec3b b) {
    const auto x = testing::oklab_reference(a), y = testing::oklab_reference(b);
    return std::sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) +
                     (x[2] - y[2]) * (x[2] - y[2]));
}

// The palette colour nearest by CIEDE2000 to the centre of the bin of 4x4x4
// colours that holds `c`, trying every one.
int nearest_to_bin_centre(const std::vector<cv::Vec3b>& colors, cv::Vec3b c) {
    const auto centre_linear = [](int v) {
        // Clearing the two low bits gives the first value of the bin, and 1.5 more is the mean of
        // its four values. For v = 10 the bin is 8 to 11 and its centre 9.5.
        const double x = ((v & ~3) + 1.5) / 255.0;
        // The standard sRGB decoding: a straight line near black and a power curve above it.
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    // The pixel holds blue first while the responses are given red first, hence the indices 2, 1,
    // 0.
    const auto lab = cielab_of_responses(
        cielab_responses(centre_linear(c[2]), centre_linear(c[1]), centre_linear(c[0])));
    size_t best = 0;
    // The strict comparison keeps the earlier colour on a tie. That matters because
    // MetricByHueSpread compares the returned index itself, not just the colour behind it.
    for (size_t j = 1; j < colors.size(); ++j)
        if (ciede2000(lab, to_cielab(colors[j])) < ciede2000(lab, to_cielab(colors[best])))
            best = j;
    return static_cast<int>(best);
}

// `got` is the nearest palette colour to `c` by `metric`, or ties with it;
// by CIEDE2000, the one nearest to the centre of c's bin.
::testing::AssertionResult is_nearest(const std::vector<cv::Vec3b>& colors, cv::Vec3b c,
                                      cv::Vec3b got, ColorMetric metric) {
    // For this metric the whole bin shares one answer, so the expected colour is that of the bin's
    // centre, even where `c` itself lies a little nearer to another.
    if (metric == ColorMetric::ciede2000) {
        const cv::Vec3b best = colors[static_cast<size_t>(nearest_to_bin_centre(colors, c))];
        if (got == best) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "colour " << c << " took " << got << ", nearest to its bin's centre " << best;
    }
    const cv::Vec3b best = colors[static_cast<size_t>(testing::nearest_reference(colors, c))];
    // Two palette colours can lie almost equally far from `c`, and rounding may then favour
    // either. Another colour than the reference's is accepted if the distances agree within 1e-6.
    if (got == best || std::abs(oklab_distance(c, got) - oklab_distance(c, best)) < 1e-6)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "colour " << c << " took " << got << ", nearest " << best;
}

// The output column and row where each dot starts, as OpenCV's
// nearest-neighbour enlargement places them.
// Where each dot starts along a side: whole dots from 0, the last one
// partial where the dot size does not divide the side.
std::vector<int> cell_starts(int dot, int size) {
    std::vector<int> starts;
    // For dot 3 and size 61 the starts are 0, 3, up to 60: 21 dots, the last a single pixel wide.
    // The dot must be positive, or the loop would not end.
    for (int x = 0; x < size; x += dot) starts.push_back(x);
    return starts;
}

cv::Mat with_random_alpha(const cv::Mat& bgr, unsigned variant) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    cv::Mat alpha(bgr.size(), CV_8U);
    // The upper bound is exclusive, so alpha covers 0 to 255 and about half of the pixels fall on
    // each side of the limit of 128. The variant seeds the generator.
    cv::RNG(variant).fill(alpha, cv::RNG::UNIFORM, 0, 256);
    cv::insertChannel(alpha, bgra, 3);
    return bgra;
}

// The picture adjustments in short form; palette_settings copies them to brightness, contrast,
// saturation and hue shift, in that order.
struct Adjust {
    int b, c, s, h;
};
// Some tests take the first or second entry by index, the first being no adjustment at all, so new
// entries belong at the end.
const Adjust ADJUSTS[] = {{0, 0, 0, 0}, {10, 10, 20, 15}, {0, 10, -100, 0}, {-50, 50, -99, 179}};

// The palette may be null. Callers then set a colour level or a number of adaptive colours on the
// result to say how colours are reduced.
FilterSettings palette_settings(std::shared_ptr<const Palette> palette, Dither dither, int dot,
                                const Adjust& a) {
    FilterSettings s;
    s.dot_size = dot;
    s.brightness = a.b;
    s.contrast = a.c;
    s.saturation = a.s;
    s.hue_shift = a.h;
    s.palette = std::move(palette);
    s.dither = dither;
    return s;
}

TEST(Palettes, BuiltInsWithTheirPublishedColours) {
    // Two entries of each palette are pinned by index, which checks the channel order and the
    // order of the colours without repeating the whole table.
    struct Known {
        const char* key;
        size_t count;
        size_t index_a;
        unsigned rgb_a;
        size_t index_b;
        unsigned rgb_b;
    };
    // In the order of the list.
    const Known known[] = {
        {"bw", 2, 0, 0x000000, 1, 0xFFFFFF},
        {"grey-4", 4, 1, 0x555555, 2, 0xAAAAAA},
        {"grey-8", 8, 1, 0x242424, 6, 0xDBDBDB},
        {"grey-16", 16, 1, 0x111111, 15, 0xFFFFFF},
        {"gameboy", 4, 0, 0x0F380F, 3, 0x9BBC0F},
        {"pico-8", 16, 8, 0xFF004D, 15, 0xFFCCAA},
        {"c64", 16, 2, 0x68372B, 15, 0x959595},
        {"cga", 16, 6, 0xAA5500, 9, 0x5555FF},
        {"ega", 16, 6, 0xAA5500, 13, 0xFF55FF},
        {"zx-spectrum", 15, 1, 0x0000D7, 14, 0xFFFFFF},
        {"nes", 54, 1, 0x0000FC, 53, 0x00FCFC},
        {"sweetie-16", 16, 0, 0x1A1C2C, 15, 0x333C57},
        {"endesga-32", 32, 0, 0xBE4A2F, 31, 0xC28569},
        {"aap-64", 64, 0, 0x060608, 63, 0x423934},
    };
    const auto& all = builtin_palettes();
    // The loop below indexes `known` by position in the list, so the two must have the same length
    // before it starts.
    ASSERT_EQ(all.size(), std::size(known));
    for (size_t i = 0; i < all.size(); ++i) {
        const Known& k = known[i];
        const auto& p = *all[i];
        EXPECT_EQ(p.name, k.key);
        // Asserted and not just expected, because the indices used next are inside the palette
        // only if its count is right.
        ASSERT_EQ(p.colors.size(), k.count) << k.key;
        EXPECT_EQ(p.colors[k.index_a], bgr_of(k.rgb_a)) << k.key;
        EXPECT_EQ(p.colors[k.index_b], bgr_of(k.rgb_b)) << k.key;
        // A repeated colour would make the set smaller than the list.
        std::set<std::tuple<int, int, int>> distinct;
        for (const auto& c : p.colors) distinct.insert({c[0], c[1], c[2]});
        EXPECT_EQ(distinct.size(), p.colors.size()) << k.key;
        // Compares pointers: a search by key hands out the palette of the list itself, not a copy.
        EXPECT_EQ(find_builtin_palette(k.key), all[i]);
    }
    // Keys match to the letter: other case, a missing hyphen or a trailing space finds nothing.
    for (const char* unknown : {"", "PICO-8", "pico8", "gameboy "})
        EXPECT_EQ(find_builtin_palette(unknown), nullptr) << unknown;
}

TEST(Palettes, DitherKeys) {
    const std::pair<Dither, const char*> keys[] = {{Dither::none, "none"},
                                                   {Dither::bayer4, "bayer4"},
                                                   {Dither::bayer8, "bayer8"},
                                                   {Dither::floyd_steinberg, "floyd-steinberg"},
                                                   {Dither::atkinson, "atkinson"}};
    ASSERT_EQ(std::size(DITHERS), std::size(keys));
    // The position in DITHERS is checked along with both directions of the key conversion, so
    // reordering that list fails here too.
    for (size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(DITHERS[i], keys[i].first);
        EXPECT_EQ(dither_key(keys[i].first), keys[i].second);
        EXPECT_EQ(dither_from_key(keys[i].second), keys[i].first);
    }
    for (const char* unknown : {"", "Bayer4", "floyd_steinberg", "fs"})
        EXPECT_FALSE(dither_from_key(unknown)) << unknown;
}

TEST(PaletteLookup, NearestInOklab) {
    const std::shared_ptr<const Palette> palettes[] = {find_builtin_palette("bw"),
                                                       find_builtin_palette("gameboy"),
                                                       find_builtin_palette("grey-16"),
                                                       find_builtin_palette("nes"),
                                                       find_builtin_palette("aap-64"),
                                                       random_palette(256, 7),
                                                       random_palette(1, 3)};
    std::vector<cv::Vec3b> samples;
    // Steps of 15 give 18 values a channel and land on both 0 and 255, so the corners of the
    // colour cube are among the 5832 samples.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15)
                samples.emplace_back(static_cast<uchar>(b), static_cast<uchar>(g),
                                     static_cast<uchar>(r));
    // Random colours fill in the places a regular lattice never touches.
    std::mt19937 rng(11);
    for (int i = 0; i < 4000; ++i)
        samples.emplace_back(static_cast<uchar>(rng()), static_cast<uchar>(rng()),
                             static_cast<uchar>(rng()));
    for (const auto& p : palettes) {
        // Built without a metric, the lookup is expected to compare in OKLab. The palette of a
        // single colour is the smallest case, where any sample has to give index 0.
        const PaletteLookup lookup(p->colors);
        for (const auto& c : samples) {
            const cv::Vec3b got = p->colors[static_cast<size_t>(lookup.nearest(c[0], c[1], c[2]))];
            ASSERT_TRUE(is_nearest(p->colors, c, got, ColorMetric::oklab))
                << p->name << " " << p->colors.size();
        }
    }
    // The same samples check the conversion alone, so a failure there can be told from a fault in
    // the search.
    for (const auto& c : samples) {
        const Oklab fast = to_oklab(c);
        const auto exact = testing::oklab_reference(c);
        EXPECT_NEAR(fast.l, exact[0], 1e-5) << c;
        EXPECT_NEAR(fast.a, exact[1], 1e-5) << c;
        EXPECT_NEAR(fast.b, exact[2], 1e-5) << c;
    }
}

// Pairs from Sharma, Wu and Dalal's (2005) table of test data, with their
// published differences: hue across 0 degrees, the blue region's rotation,
// neutral colours and large differences.
TEST(Ciede2000, PublishedTestPairs) {
    struct Pair {
        std::array<double, 3> a, b;
        double difference;
    };
    const Pair pairs[] = {
        {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
        {{50.0, 3.1571, -77.2803}, {50.0, 0.0, -82.7485}, 2.8615},
        {{50.0, 2.8361, -74.0200}, {50.0, 0.0, -82.7485}, 3.4412},
        {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
        {{50.0, 2.49, -0.001}, {50.0, -2.49, 0.0009}, 7.1792},
        {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
        {{50.0, 2.5, 0.0}, {61.0, -5.0, 29.0}, 22.8977},
        {{50.0, 2.5, 0.0}, {56.0, -27.0, -3.0}, 31.9030},
        {{50.0, 2.5, 0.0}, {50.0, 3.1736, 0.5854}, 1.0000},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{2.0776, 0.0795, -1.135}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    // A difference must not depend on which colour comes first, so each pair is tried both ways
    // round. The tolerance of 5e-5 is half a unit in the fourth decimal, the last one in the
    // table.
    for (const Pair& p : pairs) {
        EXPECT_NEAR(ciede2000(p.a, p.b), p.difference, 5e-5) << p.a[0] << " " << p.a[1];
        EXPECT_NEAR(ciede2000(p.b, p.a), p.difference, 5e-5) << p.b[0] << " " << p.b[1];
    }
    // The bound the lookup prunes with holds, on colours of every kind.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // The second colour is pushed towards strong reds: its blue stays within 0 to 63 and its
        // red within 192 to 255. The first may be any colour.
        const cv::Vec3b x(rng(), rng(), rng()), y(rng() & 0x3F, rng(), rng() | 0xC0);
        const auto a = to_cielab(x), b = to_cielab(y);
        const double cielab = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        // CIEDE2000 may be at most this constant times the plain CIELAB distance. A single pair
        // above it could make the pruning drop the true nearest colour. The tiny extra term only
        // absorbs rounding.
        ASSERT_LE(ciede2000(a, b), CIEDE2000_OVER_CIELAB * cielab + 1e-9) << x << " " << y;
    }
}

// Palettes of one hue or of greys compare in OKLab, palettes of many hues
// by CIEDE2000, and the filter's shared lookup takes the palette's metric.
// A CIEDE2000 lookup gives each bin of 4x4x4 colours the colour nearest to
// its centre, as trying every one finds it; other colours of the bin take
// the same, which is rarely another than their own nearest.
TEST(PaletteLookup, MetricByHueSpread) {
    for (const char* one_hue : {"bw", "grey-4", "grey-16", "gameboy"}) {
        EXPECT_EQ(palette_metric(find_builtin_palette(one_hue)->colors), ColorMetric::oklab)
            << one_hue;
        // Asks the shared lookup as well, since that is the one the filter uses and it has to
        // arrive at the same metric.
        EXPECT_EQ(palette_lookup(*find_builtin_palette(one_hue))->metric(), ColorMetric::oklab)
            << one_hue;
    }
    // The channels keep the ratio 1 : 2 : 4 in the three colours, so they are one orange at three
    // brightnesses and count as a single hue.
    EXPECT_EQ(palette_metric({{20, 40, 80}, {40, 80, 160}, {60, 120, 240}}), ColorMetric::oklab);
    for (const char* many : {"pico-8", "cga", "nes", "c64", "sweetie-16"}) {
        EXPECT_EQ(palette_metric(find_builtin_palette(many)->colors), ColorMetric::ciede2000)
            << many;
        EXPECT_EQ(palette_lookup(*find_builtin_palette(many))->metric(), ColorMetric::ciede2000)
            << many;
    }
    std::vector<cv::Vec3b> samples;
    for (int r = 0; r < 256; r += 17)
        for (int g = 2; g < 256; g += 23)
            for (int b = 3; b < 256; b += 4)
                samples.emplace_back(static_cast<uchar>(b), static_cast<uchar>(g),
                                     static_cast<uchar>(r));
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i)
        samples.emplace_back(static_cast<uchar>(rng()), static_cast<uchar>(rng()),
                             static_cast<uchar>(rng()));
    const std::shared_ptr<const Palette> palettes[] = {
        find_builtin_palette("pico-8"), find_builtin_palette("nes"),
        find_builtin_palette("gameboy"), random_palette(256, 9), random_palette(1, 4)};
    for (const auto& p : palettes) {
        // The metric is forced here, also for a palette such as gameboy that would choose OKLab by
        // itself, so the bins are tested on one-hue palettes too.
        const PaletteLookup lookup(p->colors, ColorMetric::ciede2000);
        EXPECT_EQ(lookup.metric(), ColorMetric::ciede2000);
        size_t other = 0;
        for (const auto& c : samples) {
            const int got = lookup.nearest(c[0], c[1], c[2]);
            ASSERT_EQ(got, nearest_to_bin_centre(p->colors, c)) << p->name << " " << c;
            // Counts the samples for which the bin's shared answer differs from the nearest colour
            // to the sample itself.
            if (got != testing::nearest_reference(p->colors, c, true)) ++other;
        }
        // There are 16 x 12 x 64 = 12288 regular samples and 3000 random ones, so fewer than 1528
        // of the 15288 may take another colour than their own nearest.
        EXPECT_LT(other, samples.size() / 10) << p->name;
    }
}

// Colours that OKLab takes to PICO-8's greys, being nearer in lightness:
// leaf green, coffee brown, sky blue and mint keep their hue through the
// filter, which compares by CIEDE2000 for a palette of many hues.
TEST(PixelateImage, ChromaticPaletteKeepsHues) {
    const auto pico8 = find_builtin_palette("pico-8");
    // Each patch holds its colour, the grey an OKLab lookup would give it and the colour the
    // filter has to give instead.
    struct Patch {
        cv::Vec3b bgr, oklab_nearest, kept;
    };
    const cv::Vec3b dark_grey(79, 87, 95), light_grey(199, 195, 194);
    const Patch patches[] = {
        {{24, 96, 72}, dark_grey, {81, 135, 0}},        // leaf green: dark green
        {{36, 60, 120}, dark_grey, {54, 82, 171}},      // coffee brown: brown
        {{240, 204, 120}, light_grey, {255, 173, 41}},  // sky blue: blue
        {{156, 204, 96}, light_grey, {54, 228, 0}},     // mint: green
    };
    // The metric is named explicitly, because the palette's own choice would be CIEDE2000 and
    // would never show the greys.
    const PaletteLookup by_oklab(pico8->colors, ColorMetric::oklab);
    // Patches are 8 pixels wide and both dot sizes below divide 8, so no dot mixes two patches.
    cv::Mat picture(8, 8 * static_cast<int>(std::size(patches)), CV_8UC3);
    for (size_t i = 0; i < std::size(patches); ++i) {
        const cv::Vec3b c = patches[i].bgr;
        // The fixture still shows the fault it guards against.
        ASSERT_EQ(pico8->colors[static_cast<size_t>(by_oklab.nearest(c[0], c[1], c[2]))],
                  patches[i].oklab_nearest)
            << c;
        picture(cv::Rect(8 * static_cast<int>(i), 0, 8, 8)).setTo(cv::Scalar(c[0], c[1], c[2]));
    }
    for (int dot : {2, 4}) {
        const cv::Mat out = pixelate_image(picture, palette_settings(pico8, Dither::none, dot, {}));
        // Reads one pixel well inside each patch, away from its borders.
        for (size_t i = 0; i < std::size(patches); ++i)
            EXPECT_EQ(out.at<cv::Vec3b>(4, 8 * static_cast<int>(i) + 4), patches[i].kept)
                << patches[i].bgr << " dot " << dot;
    }
}

// Parts of the table are filled on first use; threads that meet there at
// once must agree with a lookup used by one thread.
TEST(PaletteLookup, SharedBetweenThreads) {
    const auto palette = random_palette(64, 5);
    std::vector<cv::Vec3b> samples(100000);
    std::mt19937 rng(2);
    for (auto& c : samples)
        c = {static_cast<uchar>(rng()), static_cast<uchar>(rng()), static_cast<uchar>(rng())};
    for (ColorMetric metric : {ColorMetric::oklab, ColorMetric::ciede2000}) {
        // Two separate lookups, so the shared one still has its table unfilled when the threads
        // start. Asking `alone` first fills nothing in it.
        const PaletteLookup alone(palette->colors, metric), shared(palette->colors, metric);
        std::vector<int> expected(samples.size()), got(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            expected[i] = alone.nearest(samples[i][0], samples[i][1], samples[i][2]);
        // Plain threads, so ThreadSanitizer sees the joins.
        std::vector<std::thread> threads;
        constexpr size_t THREADS = 4;
        for (size_t t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                // Each thread takes every fourth sample, so they all move through the same
                // colours' table at the same time and meet on first use. Each writes its own
                // elements of `got`, which needs no lock.
                for (size_t i = t; i < samples.size(); i += THREADS)
                    got[i] = shared.nearest(samples[i][0], samples[i][1], samples[i][2]);
            });
        // The results may be read only after the joins; before them a thread could still be
        // writing.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(got, expected) << static_cast<int>(metric);
    }
    // The shared lookup depends on the colours and not on the name, so a renamed copy of the
    // palette gets the same lookup object.
    EXPECT_EQ(palette_lookup(*palette), palette_lookup(Palette{"copy", palette->colors}));
}

// A string literal passed here ends at its first zero byte, which is why the binary cases below
// list their bytes instead.
std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// PNG is lossless, so the reader meets exactly the colours that were drawn.
std::vector<unsigned char> png_of(const cv::Mat& picture) {
    std::vector<unsigned char> out;
    cv::imencode(".png", picture, out);
    return out;
}

// A palette picture as palette sites give them: one square swatch per
// colour, in a row.
cv::Mat swatches(const std::vector<cv::Vec3b>& colors, int side) {
    cv::Mat out(side, side * static_cast<int>(colors.size()), CV_8UC3);
    // The swatches run from left to right in palette order, the order in which a reader of the
    // picture is expected to return them.
    for (size_t i = 0; i < colors.size(); ++i)
        out(cv::Rect(static_cast<int>(i) * side, 0, side, side)).setTo(cv::Scalar(colors[i]));
    return out;
}

// Files in the forms editors and palette sites write them, by hand.
TEST(LoadPaletteFile, ReadsEachFormat) {
    // These references point into the built-in palettes and rely on the built-in list keeping them
    // alive after the returned pointer is gone.
    const auto& gameboy = find_builtin_palette("gameboy")->colors;
    const auto& pico8 = find_builtin_palette("pico-8")->colors;
    const std::vector<cv::Vec3b> reds = {{0, 0, 255}, {0, 0, 128}, {0, 255, 255}};
    // Each swatch is 2 x 2 pixels, so making one pixel of the first transparent leaves three that
    // still show its colour. The pixel repeated in the third swatch must not add an entry, and the
    // expected list stays the three colours.
    cv::Mat with_holes = swatches(reds, 2);
    cv::cvtColor(with_holes, with_holes, cv::COLOR_BGR2BGRA);
    with_holes.at<cv::Vec4b>(0, 0) = {9, 9, 9, 0};      // transparent: not a colour
    with_holes.at<cv::Vec4b>(1, 5) = {0, 0, 255, 255};  // repeated
    testing::GifSpec gif{3, 2, {{10, 20, 30}, {200, 100, 0}, {1, 2, 3}}, {}};
    // The first pixels use table entry 1, then 0, then 2. The expected colours follow that order
    // of appearance in the picture, not the order of the GIF's table, and turn its red, green,
    // blue into blue, green, red.
    gif.frames.push_back({0, 0, 3, 2, {1, 1, 0, 0, 2, 1}});
    struct Case {
        const char* file;
        std::vector<unsigned char> bytes;
        std::vector<cv::Vec3b> colors;
    };
    // The cases vary line endings, comments and columns as well as format. The one named
    // hashes.hex starts with a byte order mark, ends lines with a bare carriage return, has an
    // empty line and repeats its first colour at the end; none of that may change the four colours
    // read.
    const Case cases[] = {
        {"gimp.gpl",
         bytes_of("GIMP Palette\nName: Game Boy\nColumns: 4\n#\n"
                  " 15  56  15\tDarkest\n 48  98  48\tDark\n"
                  "139 172  15\tLight\n155 188  15\tLightest\n"),
         gameboy},
        {"plain.gpl",
         bytes_of(
             "GIMP Palette\r\n#Palette Name: Sweetie 16\r\n#Description: Sweetie 16 by "
             "GrafxKid.\r\n#Colors: 16\r\n26\t28\t44\t1a1c2c\r\n93\t39\t93\t5d275d\r\n177\t62\t83\t"
             "b13e53\r\n239\t125\t87\tef7d57\r\n255\t205\t117\tffcd75\r\n167\t240\t112\ta7f070\r\n"
             "56\t183\t100\t38b764\r\n37\t113\t121\t257179\r\n41\t54\t111\t29366f\r\n59\t93\t201\t"
             "3b5dc9\r\n65\t166\t246\t41a6f6\r\n115\t239\t247\t73eff7\r\n244\t244\t244\tf4f4f4\r\n"
             "148\t176\t194\t94b0c2\r\n86\t108\t134\t566c86\r\n51\t60\t87\t333c57\r\n"),
         find_builtin_palette("sweetie-16")->colors},
        {"psp.pal",
         bytes_of("JASC-PAL\r\n0100\r\n4\r\n15 56 15\r\n48 98 48\r\n139 172 15\r\n155 188 15\r\n"),
         gameboy},
        {"paint.net.txt",
         bytes_of(";paint.net Palette File\n;Downloaded from Lospec.com/palette-list\n;Palette "
                  "Name: PICO-8\n;Colors: 16\nFF000000\nFF1D2B53\nFF7E2553\nFF008751\nFFAB5236\n"
                  "FF5F574F\nFFC2C3C7\nFFFFF1E8\nFFFF004D\nFFFFA300\nFFFFEC27\nFF00E436\nFF29ADFF\n"
                  "FF83769C\nFFFF77A8\nFFFFCCAA\n"),
         pico8},
        {"plain.hex",
         bytes_of("000000\n1d2b53\n7e2553\n008751\nab5236\n5f574f\nc2c3c7\nfff1e8\nff004d\nffa300\n"
                  "ffec27\n00e436\n29adff\n83769c\nff77a8\nffccaa\n"),
         pico8},
        {"hashes.hex", bytes_of("\xEF\xBB\xBF#0F380F\r#306230\r\r#8BAC0F\r#9BBC0F\r#0F380F"),
         gameboy},
        {"swatches-1x.png", png_of(swatches(pico8, 1)), pico8},
        {"swatches-8x.png", png_of(swatches(gameboy, 8)), gameboy},
        {"holes.png", png_of(with_holes), reds},
        {"palette.gif", testing::make_gif(gif), {{0, 100, 200}, {30, 20, 10}, {3, 2, 1}}},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        testing::write_bytes(dir / c.file, c.bytes);
        std::shared_ptr<const Palette> p;
        ASSERT_NO_THROW(p = load_palette_file(dir / c.file)) << c.file;
        // The palette takes the file's name with its extension, also when the file carries a name
        // of its own, as gimp.gpl does.
        EXPECT_EQ(p->name, c.file);
        EXPECT_EQ(p->colors, c.colors) << c.file;
    }
}

// A file that cannot be used is refused with a message naming it, and the
// line where the reader stopped.
TEST(LoadPaletteFile, RefusesMalformedFilesNamingFileAndLine) {
    std::string many;
    for (int i = 0; i < 257; ++i) {
        // Six digits, the line feed and the closing zero fill the buffer exactly.
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06x\n", i * 997);
        many += buf;
    }
    // 400 random pixels, far more distinct colours than a palette may hold.
    cv::Mat noise(20, 20, CV_8UC3);
    cv::RNG(4).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat clear(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 0));
    // The first half of a valid PNG: it starts as the format demands and then breaks off.
    std::vector<unsigned char> damaged = png_of(swatches({{1, 2, 3}}, 4));
    damaged.resize(damaged.size() / 2);
    struct Case {
        const char* file;
        std::vector<unsigned char> bytes;
        // Only a part of the message. The loop below looks for it anywhere in the text and checks
        // the path at the front separately.
        std::string says;
    };
    const Case cases[] = {
        {"empty.gpl", {}, "empty file"},
        {"comments.gpl", bytes_of("GIMP Palette\nName: none\n# nothing here\n"), "no colours"},
        {"range.gpl", bytes_of("GIMP Palette\n0 0 0\n12 300 4\n"), "line 3: expected red"},
        {"short.gpl", bytes_of("GIMP Palette\n0 0\n"), "line 2: expected red"},
        {"word.gpl", bytes_of("GIMP Palette\nred green blue\n"), "line 2"},
        {"version.pal", bytes_of("JASC-PAL\n0200\n1\n0 0 0\n"), "line 2: expected the version"},
        {"count.pal", bytes_of("JASC-PAL\n0100\nsixteen\n"), "line 3: expected the number"},
        {"huge.pal", bytes_of("JASC-PAL\n0100\n300\n0 0 0\n"), "line 3: 300 colours"},
        {"few.pal", bytes_of("JASC-PAL\n0100\n3\n0 0 0\n1 1 1\n"),
         "line 5: the file ends after 2 of 3"},
        {"extra.pal", bytes_of("JASC-PAL\n0100\n1\n0 0 0\n1 1 1\n"), "line 5: more colour lines"},
        {"named.pal", bytes_of("JASC-PAL\n0100\n1\n0 0 0 black\n"), "line 4: expected red"},
        {"digits.txt", bytes_of(";paint.net Palette File\nFF000000\nFF00000\n"),
         "line 3: expected AARRGGBB"},
        {"letters.hex", bytes_of("000000\nzzzzzz\n"), "line 2: expected RRGGBB"},
        {"mixed.hex", bytes_of("000000\nFF000000\n"), "line 2: expected RRGGBB"},
        {"many.hex", bytes_of(many), "line 257: more than 256 colours"},
        {"prose.txt", bytes_of("My favourite colours\nred\n"), "line 1: not a palette file"},
        {"binary.pal", {0x00, 0x01, 0x02, 'x'}, "binary"},
        {"control.hex", {0x1a, 0x45, 0xdf, 0xa3, '\n'}, "binary"},
        {"utf8.gpl", bytes_of("GIMP Palette\n12 \xff\xfe 3 caf\xc3\xa9\n"),
         "line 2: expected red, green and blue from 0 to 255, not '12 ?? 3 caf\xc3\xa9'"},
        {"damaged.png", damaged, "damaged"},
        {"noise.png", png_of(noise), "more than 256 colours"},
        {"clear.png", png_of(clear), "no colours"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.file;
        testing::write_bytes(path, c.bytes);
        try {
            load_palette_file(path);
            // Records the failure without leaving the test, so the remaining files are still
            // tried.
            ADD_FAILURE() << "accepted " << c.file;
        } catch (const PaletteError& e) {
            const std::string why = e.what();
            // Searching backwards from position 0 can match only at the very start, so this
            // demands that the message begins with the path.
            EXPECT_EQ(why.rfind(path.string(), 0), 0u) << why;
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
    // A missing file and a folder in place of a file. Neither has a line to name, so here the
    // whole message is fixed.
    for (const auto& [path, says] :
         {std::pair{dir / "missing.gpl", "no such file"}, std::pair{dir.path(), "not a file"}}) {
        try {
            load_palette_file(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const PaletteError& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + ": " + says);
        }
    }
}

// Every pixel of a palette run is a palette colour, or a transparent dot
// left as it was; dots stay flat.
TEST(PixelateImage, PaletteRunsGivePaletteColoursOnly) {
    // At a dot of 3 the 61 columns end in a dot one pixel wide, so a partial dot is part of the
    // check.
    const cv::Mat photo = testing::photo_like(61, 45, 9);
    const cv::Mat pictures[] = {photo, with_random_alpha(photo, 4)};
    const char* palettes[] = {"bw", "gameboy", "pico-8", "nes", "aap-64"};
    for (const cv::Mat& picture : pictures)
        for (const char* name : palettes)
            for (Dither dither : DITHERS)
                for (const Adjust& a : ADJUSTS) {
                    const auto palette = find_builtin_palette(name);
                    const auto s = palette_settings(palette, dither, 3, a);
                    const cv::Mat out = pixelate_image(picture, s);
                    // The same run without a palette. It gives the alpha that must survive and the
                    // colour that transparent dots must keep.
                    const cv::Mat plain =
                        pixelate_image(picture, 3, "color_original", a.b, a.c, a.s, a.h);
                    ASSERT_EQ(out.type(), picture.type());
                    const std::set<std::tuple<int, int, int>> allowed = [&] {
                        std::set<std::tuple<int, int, int>> set;
                        for (const auto& c : palette->colors) set.insert({c[0], c[1], c[2]});
                        return set;
                    }();
                    const int cn = out.channels();
                    const auto xs = cell_starts(3, out.cols);
                    const auto ys = cell_starts(3, out.rows);
                    const auto start = [](const std::vector<int>& starts, int v) {
                        // The first start beyond v is found and the one before it is the start of
                        // v's dot: with 0, 3, 6 and v = 5 that is 3. The list begins at 0, so
                        // there is always one before.
                        return *(std::upper_bound(starts.begin(), starts.end(), v) - 1);
                    };
                    for (int y = 0; y < out.rows; ++y)
                        for (int x = 0; x < out.cols; ++x) {
                            const uchar* p = out.ptr<uchar>(y) + x * cn;
                            const uchar* cell = out.ptr<uchar>(start(ys, y)) + start(xs, x) * cn;
                            const uchar* q = plain.ptr<uchar>(start(ys, y)) + start(xs, x) * cn;
                            // Each pixel is compared with the top left one of its dot, alpha
                            // included, so a single stray pixel shows.
                            ASSERT_EQ(std::memcmp(p, cell, cn), 0) << "dot not flat";
                            if (cn == 4) {
                                ASSERT_EQ(p[3], q[3]) << "alpha kept";
                                // Below 128 a dot is left out of the palette, so its hidden colour
                                // need not be a palette colour and the check further down is
                                // skipped.
                                if (p[3] < 128) {
                                    ASSERT_EQ(std::memcmp(p, q, 3), 0)
                                        << "transparent untouched, adjust " << a.b << "," << a.c
                                        << "," << a.s << "," << a.h << " at " << x << "," << y;
                                    continue;
                                }
                            }
                            ASSERT_TRUE(allowed.count({p[0], p[1], p[2]}))
                                << name << " " << dither_key(dither) << " cn " << cn << " at " << x
                                << "," << y;
                        }
                }
}

// With dithering off, each dot takes the palette colour nearest to the
// colour the dot has in the adjusted picture, by the palette's own metric.
TEST(PixelateImage, PaletteDotsAreNearestToTheAdjustedDot) {
    // None of the dot sizes 2, 3 and 7 divides 97 or 61, so each run has partial dots at the right
    // and at the bottom.
    const cv::Mat photo = testing::photo_like(97, 61, 3);
    const cv::Mat pictures[] = {photo, with_random_alpha(photo, 8)};
    for (const cv::Mat& picture : pictures)
        for (const char* name : {"pico-8", "nes", "grey-8"})
            for (const Adjust& a : ADJUSTS)
                for (int dot : {2, 3, 7}) {
                    const auto palette = find_builtin_palette(name);
                    const auto s = palette_settings(palette, Dither::none, dot, a);
                    const cv::Mat out = pixelate_image(picture, s);
                    // The expected dots come from the reference filter with the same adjustments
                    // and no reduction of colours, so they are what the palette step should have
                    // been given.
                    const cv::Mat adjusted = testing::pixelate_reference(
                        picture, dot, "color_original", a.b, a.c, a.s, a.h);
                    const cv::Mat grid = adjusted_dot_grid(picture, s);
                    const auto xs = cell_starts(dot, picture.cols);
                    const auto ys = cell_starts(dot, picture.rows);
                    // The grid has one pixel per dot, partial ones included. The loops below index
                    // it by dot, so its size is settled first.
                    ASSERT_EQ(grid.size(),
                              cv::Size(static_cast<int>(xs.size()), static_cast<int>(ys.size())));
                    const int cn = picture.channels();
                    for (size_t j = 0; j < ys.size(); ++j)
                        for (size_t i = 0; i < xs.size(); ++i) {
                            const uchar* want = adjusted.ptr<uchar>(ys[j]) + xs[i] * cn;
                            const uchar* got = out.ptr<uchar>(ys[j]) + xs[i] * cn;
                            // The grid's pixel at i, j has to equal the reference at that dot's
                            // first pixel. This separates a fault in the adjustment from one in
                            // the palette search below.
                            ASSERT_EQ(std::memcmp(grid.ptr<uchar>(static_cast<int>(j)) + i * cn,
                                                  want, cn),
                                      0)
                                << "adjusted dot grid at " << i << "," << j;
                            if (cn == 4 && want[3] < 128) continue;
                            // Passes the palette's own metric: nes and pico-8 are judged by
                            // CIEDE2000, where the centre of the colour's bin decides.
                            ASSERT_TRUE(is_nearest(palette->colors, {want[0], want[1], want[2]},
                                                   {got[0], got[1], got[2]},
                                                   palette_metric(palette->colors)))
                                << name << " dot " << dot << " adjust " << a.b << "," << a.c << ","
                                << a.s << "," << a.h;
                        }
                }
}

// Error diffusion is the textbook pass, whatever the number of threads and
// the picture's shape.
TEST(PixelateImage, ErrorDiffusionMatchesThePlainPass) {
    const auto lookup = palette_lookup(*find_builtin_palette("endesga-32"));
    // Both passes pick colours with the same lookup, so a difference between them can come only
    // from how the error is spread.
    const auto to_palette = [&](cv::Vec3b v) {
        return lookup->colors()[static_cast<size_t>(lookup->nearest(v[0], v[1], v[2]))];
    };
    const auto to_levels = [](cv::Vec3b v) {
        for (int c = 0; c < 3; ++c) v[c] = static_cast<uchar>(testing::level_reference(v[c], 28));
        return v;
    };
    // The bounds start the wrong way round, so the first colour replaces both. They end as the
    // lowest and highest value of each channel in the palette; with levels the full range of 0 to
    // 255 is used instead.
    cv::Vec3b lowest(255, 255, 255), highest(0, 0, 0);
    for (const auto& c : lookup->colors())
        for (int i = 0; i < 3; ++i) {
            lowest[i] = std::min(lowest[i], c[i]);
            highest[i] = std::max(highest[i], c[i]);
        }
    // A single column, a single row and very small pictures are included because there some
    // neighbours that should receive the error do not exist.
    const cv::Size sizes[] = {{200, 301}, {1, 40}, {37, 1}, {64, 8}, {5, 17}};
    unsigned variant = 1;
    for (const auto& size : sizes)
        for (bool alpha : {false, true})
            for (Dither kernel : {Dither::floyd_steinberg, Dither::atkinson})
                for (bool palette : {true, false}) {
                    // The counter moves on with each combination, so no two of them test the same
                    // photo.
                    const cv::Mat bgr = testing::photo_like(size.width, size.height, variant++);
                    const cv::Mat grid = alpha ? with_random_alpha(bgr, variant) : bgr;
                    const cv::Mat want =
                        palette
                            ? testing::diffuse_reference(grid, kernel, to_palette, lowest, highest)
                            : testing::diffuse_reference(grid, kernel, to_levels, {0, 0, 0},
                                                         {255, 255, 255});
                    for (int threads : {1, 2}) {
                        // The reduction changes the picture in place, so each thread count needs a
                        // fresh copy.
                        cv::Mat got = grid.clone();
                        // The arena limits how many threads TBB may use for the work inside it,
                        // which allows one and two threads to be compared on any machine.
                        tbb::task_arena(threads).execute([&] {
                            if (palette) {
                                reduce_to_palette(got, *lookup, kernel);
                            } else {
                                reduce_to_levels(got, 28, kernel);
                            }
                        });
                        // Exact equality, because any difference in the order of the dots would
                        // pass its error on and change later ones.
                        ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0)
                            << size << " alpha " << alpha << " " << dither_key(kernel)
                            << (palette ? " palette" : " levels") << " threads " << threads;
                    }
                }
}

// Ordered dithering mixes the two nearest colours around a flat colour by
// a fixed pattern, with channel levels as with a palette.
TEST(PixelateImage, OrderedAndDiffusedDitherMixNeighbours) {
    // A grey of 100 lies between two neighbours in both cases: 85 and 170 of the palette, 85 and
    // 113 of the levels.
    const cv::Mat flat(64, 64, CV_8UC3, cv::Scalar::all(100));
    struct Case {
        const char* palette;  // null: channel levels of color_few (85 and 113 around 100)
        uchar low, high;
    };
    for (const Case& c : {Case{"grey-4", 85, 170}, Case{nullptr, 85, 113}})
        for (Dither dither : DITHERS) {
            FilterSettings s;
            s.dot_size = 2;
            s.color_level = "color_few";
            // The colour level stays set alongside the palette. The expected values of 85 and 170
            // show that the palette then decides.
            if (c.palette) s.palette = find_builtin_palette(c.palette);
            s.dither = dither;
            const cv::Mat out = pixelate_image(flat, s);
            std::set<int> values;
            for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it) {
                // The picture is grey and must stay so, which is why one channel is enough for the
                // set of values.
                ASSERT_EQ((*it)[0], (*it)[1]);
                values.insert((*it)[0]);
            }
            const std::string what = std::string(c.palette ? c.palette : "levels") + " " +
                                     std::string(dither_key(dither));
            if (dither == Dither::none) {
                EXPECT_EQ(values.size(), 1u) << what;
                continue;
            }
            EXPECT_EQ(values, (std::set<int>{c.low, c.high})) << what;
            // A mix must keep the brightness. Taking 85 everywhere would be off by 15 and taking
            // 113 everywhere by 13, so neither passes the allowance of 12.
            EXPECT_NEAR(cv::mean(out)[0], 100.0, 12.0) << what;
            if (dither == Dither::bayer4 || dither == Dither::bayer8) {
                // The pattern repeats with the matrix, counted in dots.
                const int period = (dither == Dither::bayer4 ? 4 : 8) * 2;
                // Laid over itself one period to the right, the picture must match in the whole
                // overlap, which is 64 less the period wide.
                EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, 64 - period, 64)),
                                   out(cv::Rect(period, 0, 64 - period, 64)), cv::NORM_INF),
                          0)
                    << what;
            }
        }
}

// A change in one part of a frame leaves the other dots of an ordered
// dither as they were, so a moving picture does not flicker.
TEST(PixelateImage, OrderedDitherIsStableAcrossFrames) {
    const cv::Mat a = testing::photo_like(80, 60, 4);
    cv::Mat b = a.clone();
    // The changed square ends at pixel 20, a multiple of the dot size of 2, so no dot holds both
    // changed and unchanged pixels.
    b(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar(0, 200, 30));
    for (Dither dither : {Dither::bayer4, Dither::bayer8})
        for (const char* name : {"pico-8", "aap-64"}) {
            const auto s = palette_settings(find_builtin_palette(name), dither, 2, ADJUSTS[1]);
            const cv::Mat ra = pixelate_image(a, s), rb = pixelate_image(b, s);
            // The two comparisons together cover all that lies outside the square: the columns to
            // its right in full height, then the rows below it.
            EXPECT_EQ(
                cv::norm(ra(cv::Rect(20, 0, 60, 60)), rb(cv::Rect(20, 0, 60, 60)), cv::NORM_INF), 0)
                << name;
            EXPECT_EQ(
                cv::norm(ra(cv::Rect(0, 20, 20, 40)), rb(cv::Rect(0, 20, 20, 40)), cv::NORM_INF), 0)
                << name;
        }
}

TEST(PixelateImage, LevelsWithDitherKeepToTheLevels) {
    const cv::Mat photo = testing::photo_like(90, 60, 6);
    for (const char* level : {"color_many", "color_few", "custom:40"})
        for (Dither dither : DITHERS)
            for (const Adjust& a : ADJUSTS) {
                // Without a palette the colours are reduced to the levels set on the next line.
                FilterSettings s = palette_settings(nullptr, dither, 3, a);
                s.color_level = level;
                // The divisor comes as an optional and is read without a test, so each name in the
                // list above must be a valid level.
                const int d = *color_level_divisor(level);
                const cv::Mat out = pixelate_image(photo, s);
                // A value that already is a level maps to itself, so rounding it once more must
                // change nothing.
                for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(testing::level_reference((*it)[c], d), (*it)[c])
                            << level << " " << dither_key(dither) << " " << int((*it)[c]);
            }
    // Nothing to dither when the colours are kept.
    FilterSettings original;
    // Nothing but the level and the dithering is set, so the comparison also relies on a default
    // dot size of 3.
    original.color_level = "color_original";
    original.dither = Dither::floyd_steinberg;
    EXPECT_EQ(cv::norm(pixelate_image(photo, original), pixelate_image(photo, 3, "color_original"),
                       cv::NORM_INF),
              0);
}

std::set<std::tuple<int, int, int>> colours_of(const cv::Mat& picture) {
    std::set<std::tuple<int, int, int>> out;
    const int cn = picture.channels();
    for (int y = 0; y < picture.rows; ++y) {
        const uchar* p = picture.ptr<uchar>(y);
        // Three-channel pictures have no alpha to read, so the number of channels is tested first.
        // On pictures with alpha, transparent pixels are left out, since their colours are not
        // drawn.
        for (int x = 0; x < picture.cols; ++x, p += cn)
            if (cn == 3 || p[3] >= 128) out.insert({p[0], p[1], p[2]});
    }
    return out;
}

// Gives the same type of sorted set as the picture version, so the two can be compared directly or
// tested for inclusion.
std::set<std::tuple<int, int, int>> colours_of(const Palette& palette) {
    std::set<std::tuple<int, int, int>> out;
    for (const auto& c : palette.colors) out.insert({c[0], c[1], c[2]});
    return out;
}

TEST(AdaptivePalette, ChosenFromTheOpaqueDots) {
    // Five colours in stripes, and transparent dots of a sixth.
    const cv::Vec4b stripes[] = {{0, 0, 0, 255},
                                 {255, 255, 255, 255},
                                 {0, 0, 200, 255},
                                 {40, 160, 40, 255},
                                 {200, 90, 10, 200}};
    cv::Mat grid(20, 30, CV_8UC4);
    // The last stripe has alpha 200: not fully opaque, but above the limit, so its colour has to
    // be chosen like the others.
    for (int x = 0; x < grid.cols; ++x) grid.col(x).setTo(cv::Scalar(stripes[x % 5]));
    // The transparent patch covers 100 of the 600 dots, more than enough to win an entry if its
    // alpha were ignored. Each stripe still shows outside it.
    grid(cv::Rect(3, 3, 10, 10)).setTo(cv::Scalar(255, 0, 255, 100));
    std::set<std::tuple<int, int, int>> five;
    for (const auto& c : stripes) five.insert({c[0], c[1], c[2]});

    // Pairs of the number asked and the number given. Asking for 1 gives 2, the least there is,
    // and asking for 16 or 999 gives 5, as there are no more colours to find.
    const std::pair<int, size_t> asked[] = {{16, 5}, {5, 5}, {3, 3}, {1, 2}, {999, 5}};
    for (const auto& [colors, expected] : asked) {
        const auto p = adaptive_palette({grid}, colors);
        ASSERT_TRUE(p) << colors;
        EXPECT_EQ(p->name, "adaptive");
        EXPECT_EQ(p->colors.size(), expected) << colors;
        const auto chosen = colours_of(*p);
        EXPECT_EQ(chosen.size(), p->colors.size()) << "distinct";
        EXPECT_FALSE(chosen.count({255, 0, 255})) << "a transparent dot's colour";
        // When there is room for all five, they must come back unchanged and not as averages.
        if (expected == 5) {
            EXPECT_EQ(chosen, five) << colors;
        }
    }
    // Alpha 127 is the highest value that still counts as transparent, so no dot is left to choose
    // from and there is no palette.
    const cv::Mat clear(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 127));
    EXPECT_EQ(adaptive_palette({clear}, 8), nullptr);
    EXPECT_EQ(adaptive_palette({}, 8), nullptr);
}

// The number of adaptive colours asked is the number of colours a still
// comes out with, at most; the palette comes from its adjusted dot grid.
TEST(PixelateImage, AdaptiveColoursFromThePicture) {
    const cv::Mat photo = testing::photo_like(80, 60, 12);
    for (int colors : {2, 7, 64})
        for (Dither dither : {Dither::none, Dither::bayer8, Dither::floyd_steinberg}) {
            FilterSettings s = palette_settings(nullptr, dither, 2, ADJUSTS[1]);
            s.adaptive_colors = colors;
            const cv::Mat out = pixelate_image(photo, s);
            // At most, because a chosen colour may end up nearest to no dot.
            EXPECT_LE(colours_of(out).size(), static_cast<size_t>(colors))
                << colors << " " << dither_key(dither);
            FilterSettings fixed = s;
            // Does by hand what the filter should do inside: adjust, reduce to dots, then choose.
            // The number of adaptive colours stays set in `fixed`, and the palette takes
            // precedence over it.
            fixed.palette = adaptive_palette({adjusted_dot_grid(photo, s)}, colors);
            EXPECT_EQ(cv::norm(out, pixelate_image(photo, fixed), cv::NORM_INF), 0)
                << colors << " " << dither_key(dither);
        }
}

// One palette serves every frame of a clip, from frames across all of it.
TEST(WithClipPalette, OnePaletteForEveryFrame) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 40; ++i) {
        cv::Mat f = testing::photo_like(48, 36, static_cast<unsigned>(i));
        // The last frames bring a colour no early frame has.
        if (i >= 30) f(cv::Rect(0, 0, 48, 18)).setTo(cv::Scalar(255, 0, 0));
        frames.push_back(f);
    }
    FilterSettings s = palette_settings(nullptr, Dither::bayer4, 3, ADJUSTS[0]);
    s.adaptive_colors = 12;
    const FilterSettings clip = with_clip_palette(s, frames);
    // The palette is read right after this, so a missing one has to end the test here.
    ASSERT_TRUE(clip.palette);
    EXPECT_LE(clip.palette->colors.size(), 12u);
    const auto allowed = colours_of(*clip.palette);
    // The late frames took part: blue is nearer than without them.
    const auto nearest_to_blue = [](const Palette& p) {
        double best = 1e9;
        for (const auto& c : p.colors) best = std::min(best, oklab_distance(c, {255, 0, 0}));
        return best;
    };
    const std::vector<cv::Mat> early(frames.begin(), frames.begin() + 30);
    // The same settings without the late frames give the measure. The strict comparison fails if
    // those frames had no influence.
    EXPECT_LT(nearest_to_blue(*clip.palette),
              nearest_to_blue(*with_clip_palette(s, early).palette));
    for (const auto& f : frames) {
        // The clip's settings already carry the palette, so each frame is drawn with it and does
        // not choose its own.
        const auto used = colours_of(process_frame(FrameJob{f, clip}));
        // std::includes needs both ranges sorted, which the sets are.
        EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), used.begin(), used.end()));
    }
    // Nothing to choose: the settings come back as they were.
    FilterSettings fixed = s;
    // `fixed` still asks for 12 adaptive colours, but a palette that is already set must be left
    // alone.
    fixed.palette = find_builtin_palette("cga");
    EXPECT_EQ(with_clip_palette(fixed, frames).palette, fixed.palette);
    FilterSettings levels;
    EXPECT_EQ(with_clip_palette(levels, frames).palette, nullptr);
    // Adaptive colours are asked for but there are no frames to choose them from, so no palette is
    // set.
    EXPECT_EQ(with_clip_palette(s, {}).palette, nullptr);
}

// The chunks of a PNG file by type (the last of each type).
std::map<std::string, std::vector<unsigned char>> png_chunks(
    const std::vector<unsigned char>& png) {
    std::map<std::string, std::vector<unsigned char>> out;
    // The first 8 bytes are the PNG signature. A chunk takes 12 bytes besides its data: four for
    // the length, four for the type and four for the checksum.
    for (size_t at = 8; at + 12 <= png.size();) {
        // PNG stores numbers with the highest byte first, so the length is put together byte by
        // byte, whatever the machine's own order.
        const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 |
                              size_t{png[at + 2]} << 8 | png[at + 3];
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        out[type].assign(png.begin() + static_cast<long>(at) + 8,
                         png.begin() + static_cast<long>(at + 8 + length));
        // The IHDR chunk, for example, has 13 bytes of data, so from 8 the next chunk starts at 8
        // + 12 + 13 = 33.
        at += 12 + length;
    }
    return out;
}

// A still drawn from a palette is written as an indexed PNG holding the
// palette in its order, losslessly; a stray colour gives the picture's own
// table, and more than 256 values RGB or RGBA.
TEST(EncodePng, IndexedAgainstAPalette) {
    const auto pico8 = find_builtin_palette("pico-8");
    const auto& c = pico8->colors;
    cv::Mat opaque(6, 16, CV_8UC3);
    // Only five of the sixteen colours are drawn, yet the file is expected to hold all sixteen,
    // since the palette is written whole when it fits.
    for (int x = 0; x < 16; ++x) opaque.col(x).setTo(cv::Scalar(c[static_cast<size_t>(x % 5)]));
    cv::Mat holes;
    cv::cvtColor(opaque, holes, cv::COLOR_BGR2BGRA);
    holes.at<cv::Vec4b>(0, 0) = {1, 2, 3, 0};  // transparent dots keep their own colour
    holes.at<cv::Vec4b>(0, 1) = {1, 2, 3, 100};
    // A palette colour with alpha 200 needs an entry of its own, because an index stands for one
    // colour with one alpha. With the two pixels above that makes 16 + 3 = 19 entries.
    holes.at<cv::Vec4b>(1, 1) = {c[2][0], c[2][1], c[2][2], 200};
    cv::Mat stranger = opaque.clone();
    // One pixel outside the palette: the table then holds the five drawn colours and this one, six
    // in all.
    stranger.at<cv::Vec3b>(5, 15) = {1, 2, 3};
    // 256 palette colours, two of them used, and three values with alpha.
    std::vector<cv::Vec3b> many(256);
    // With 256 colours and three values with alpha the table would need 259 entries, over the
    // limit of an index byte. Only the two colours in use are kept, in palette order, which with
    // the three makes 5.
    for (int i = 0; i < 256; ++i) many[i] = {static_cast<uchar>(i), 0, 0};
    cv::Mat sparse(2, 3, CV_8UC4, cv::Scalar(7, 0, 0, 255));
    sparse.at<cv::Vec4b>(0, 0) = {9, 0, 0, 255};
    sparse.at<cv::Vec4b>(1, 0) = {0, 0, 0, 0};
    sparse.at<cv::Vec4b>(1, 1) = {0, 0, 0, 10};
    sparse.at<cv::Vec4b>(1, 2) = {5, 5, 5, 128};
    cv::Mat noisy(20, 20, CV_8UC4);
    cv::RNG(1).fill(noisy, cv::RNG::UNIFORM, 0, 120);  // every pixel see-through, ~400 values

    // An empty `leading` means that the order of the table is not checked.
    struct Case {
        const char* name;
        cv::Mat picture;
        std::vector<cv::Vec3b> palette;
        int colour_type;                 // of the file: 3 indexed, 2 RGB, 6 RGBA
        size_t table;                    // PLTE entries
        size_t transparent;              // tRNS entries
        std::vector<cv::Vec3b> leading;  // the first PLTE entries
    };
    const Case cases[] = {
        {"opaque", opaque, c, 3, 16, 0, c},
        {"holes", holes, c, 3, 19, 19, c},
        {"stranger", stranger, c, 3, 6, 0, {}},  // few colours: indexed all the same
        {"sparse", sparse, many, 3, 5, 5, {many[7], many[9]}},
        {"noisy", noisy, c, 6, 0, 0, {}},
    };
    for (const auto& k : cases) {
        const Palette palette{"test", k.palette};
        const auto png = encode_png(k.picture, palette);
        const auto chunks = png_chunks(png);
        ASSERT_TRUE(chunks.count("IHDR")) << k.name;
        // Byte 9 of IHDR is the colour type; before it come the width and height with four bytes
        // each and the bit depth with one.
        EXPECT_EQ(chunks.at("IHDR")[9], k.colour_type) << k.name;
        // A PLTE entry is three bytes. A file without the chunk counts as having no entries.
        EXPECT_EQ(chunks.count("PLTE") ? chunks.at("PLTE").size() / 3 : 0, k.table) << k.name;
        EXPECT_EQ(chunks.count("tRNS") ? chunks.at("tRNS").size() : 0, k.transparent) << k.name;
        if (!k.leading.empty()) {
            // The file stores red first, so the bytes are packed into one number and turned round
            // by bgr_of before the comparison.
            for (size_t i = 0; i < k.leading.size(); ++i)
                EXPECT_EQ(bgr_of(unsigned(chunks.at("PLTE")[i * 3]) << 16 |
                                 unsigned(chunks.at("PLTE")[i * 3 + 1]) << 8 |
                                 chunks.at("PLTE")[i * 3 + 2]),
                          k.leading[i])
                    << k.name << " entry " << i;
        }
        const auto back = decode_png(png);
        ASSERT_TRUE(back) << k.name;
        // An opaque picture has to come back with three channels and one with alpha with four,
        // even though both were stored as indices.
        EXPECT_EQ(back->type(), k.picture.type()) << k.name;
        // Lossless also under transparency: the colour hidden beneath alpha 0 has to survive.
        EXPECT_EQ(cv::norm(*back, k.picture, cv::NORM_INF), 0) << k.name;
    }
}

// Sizing blends dots at their edges; a palette run maps the blend back.
TEST(ProcessFrame, SizedPaletteResultKeepsPaletteColours) {
    const auto palette = find_builtin_palette("sweetie-16");
    std::set<std::tuple<int, int, int>> allowed;
    for (const auto& c : palette->colors) allowed.insert({c[0], c[1], c[2]});
    FrameJob job{testing::photo_like(64, 48, 2),
                 palette_settings(palette, Dither::bayer4, 4, ADJUSTS[1])};
    // Neither side of 64 x 48 scales to 50 by a whole factor, so dot edges fall inside output
    // pixels and sizing has something to blend.
    job.settings.output_size = OutputSize{50, 50};
    const cv::Mat out = process_frame(job);
    ASSERT_EQ(out.size(), cv::Size(50, 50));
    for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it)
        ASSERT_TRUE(allowed.count({(*it)[0], (*it)[1], (*it)[2]})) << *it;
}

}  // namespace
}  // namespace tilvane
