// SPDX-License-Identifier: GPL-3.0-or-later
// Video runs: conversion to MP4, the frame plan, the clip's palette, GIF
// export, percentage sizes and the command line's video options.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "engine/filter/palette.hpp"
#include "engine/formats/gif/gif_reader.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/gif_export.hpp"
#include "engine/runs/video_conversion.hpp"
#include "engine/video/av_util.hpp"
#include "engine/video/video_frames.hpp"
#include "engine/video/video_media.hpp"
#include "engine/video/video_reader.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct VideoFacts {
    long long frames = 0;
    double fps = 0;
    bool audio = false;
    cv::Size size;
};

VideoFacts facts(const fs::path& p) {
    VideoFacts f;
    cv::VideoCapture cap(p.string());
    f.frames = static_cast<long long>(cap.get(cv::CAP_PROP_FRAME_COUNT));
    f.fps = cap.get(cv::CAP_PROP_FPS);
    f.size = {static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)),
              static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT))};
    const auto r = testing::run_process("/usr/bin/ffprobe",
                                        {"-v", "quiet", "-select_streams", "a", "-show_entries",
                                         "stream=codec_type", "-of", "csv=p=0", p.string()});
    f.audio = r.out.find("audio") != std::string::npos;
    return f;
}

// What ffprobe says of a made video's first picture and sound streams.
struct Probed {
    std::string video_codec, pix_fmt, rate, audio_codec;  // no audio codec: no sound
    long long frames = 0;
    cv::Size size;
    double duration = 0;
};

Probed probe(const fs::path& p) {
    const auto r = testing::run_process(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries",
         "stream=codec_type,codec_name,pix_fmt,nb_frames,r_frame_rate,width,height:format=duration",
         "-of", "compact", p.string()});
    Probed f;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> field;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '|');)
            if (const auto eq = part.find('='); eq != std::string::npos)
                field[part.substr(0, eq)] = part.substr(eq + 1);
        if (line.rfind("format", 0) == 0) {
            f.duration = std::stod(field["duration"]);
        } else if (field["codec_type"] == "video" && f.video_codec.empty()) {
            f.video_codec = field["codec_name"];
            f.pix_fmt = field["pix_fmt"];
            f.rate = field["r_frame_rate"];
            f.frames = std::stoll(field["nb_frames"]);
            f.size = {std::stoi(field["width"]), std::stoi(field["height"])};
        } else if (field["codec_type"] == "audio" && f.audio_codec.empty()) {
            f.audio_codec = field["codec_name"];
        }
    }
    return f;
}

// The sizes of a video's sound packets, in order.
std::vector<int> sound_packet_sizes(const fs::path& p) {
    const auto r = testing::run_process(
        "/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "packet=size",
                             "-of", "csv=p=0", p.string()});
    std::vector<int> sizes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            sizes.push_back(std::stoi(line));
    return sizes;
}

// The mean loudness of a video's sound in dB, as ffmpeg measures it.
double mean_volume(const fs::path& p) {
    const auto r = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-nostats", "-i", p.string(), "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"});
    const auto at = r.err.find("mean_volume:");
    return at == std::string::npos ? 0.0 : std::stod(r.err.substr(at + 12));
}

bool no_working_files(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("_converting_", 0) == 0) return false;
    return true;
}

::testing::AssertionResult done(const RunOutcome& r) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (r.was_cancelled() ? "cancelled" : "failed: " + r.message);
}

bool cancelled(const RunOutcome& r) {
    return r.was_cancelled() && r.message.empty();
}

class VideoConversion : public ::testing::Test {
  protected:
    // As the programs start: OpenCL on where there is a device.
    static void SetUpTestSuite() { enable_opencl(); }

    // A run with progress noted (and passed on to `on_progress` when set)
    // and `stop` as its stop request.
    RunOutcome run(const VideoRun& p) {
        RunControl control;
        control.progress = [this](int v) {
            progress.push_back(v);
            if (on_progress) on_progress(v);
        };
        control.warning = [this](const std::string& text) { warnings.push_back(text); };
        control.cancel = &stop;
        return convert_video(p, control, &palette);
    }
    VideoRun params(const char* source, const char* out = "out.mp4") {
        VideoRun p;
        p.input = media(source);
        p.output = dir / out;
        return p;
    }

    TempDir dir;
    std::atomic<bool> stop{false};
    std::function<void(int)> on_progress;
    std::vector<int> progress;
    std::vector<std::string> warnings;
    std::shared_ptr<const Palette> palette;  // the last run's clip palette
};

// Export with no progress wanted and no stop request.
RunOutcome export_gif(const GifExportRun& run) {
    return export_video_gif(run, {});
}

TEST_F(VideoConversion, DefaultsSampleTenSecondsAtTenFpsWithSound) {
    VideoRun p = params("s30.mp4");
    p.fps = 10;  // the window's defaults: 10 fps, 10 s
    ASSERT_TRUE(done(run(p)));
    const auto f = facts(dir / "out.mp4");
    EXPECT_EQ(f.frames, 100);
    EXPECT_NEAR(f.fps, 10.0, 0.01);
    EXPECT_TRUE(f.audio);
    EXPECT_EQ(f.size, cv::Size(160, 120));
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress[progress.size() - 2], 100);  // filtering done, then
    EXPECT_EQ(progress.back(), 100);                // the finished file
    EXPECT_TRUE(no_working_files(dir.path()));
}

TEST_F(VideoConversion, RatesAndLimits) {
    struct Case {
        const char* source;
        std::optional<int> fps;
        std::optional<double> limit;
        std::optional<OutputSize> size;
        long long frames;
        double rate;
    };
    const Case cases[] = {
        {"s2997.mp4", 10, 10.0, std::nullopt, 100, 10},
        {"s24.mp4", 30, 10.0, std::nullopt, 240, 30},
        {"silent.mp4", std::nullopt, std::nullopt, OutputSize{64, 48}, 90, 30},
        {"s5.mp4", 10, 3.0, std::nullopt, 15, 10},
    };
    for (const auto& c : cases) {
        VideoRun p = params(c.source);
        p.fps = c.fps;
        p.max_duration = c.limit;
        p.filter.output_size = c.size;
        ASSERT_TRUE(done(run(p))) << c.source;
        const auto f = facts(dir / "out.mp4");
        EXPECT_EQ(f.frames, c.frames) << c.source;
        EXPECT_NEAR(f.fps, c.rate, 0.01) << c.source;
        if (c.size) {
            EXPECT_EQ(f.size, cv::Size(c.size->width, c.size->height));
        }
        EXPECT_TRUE(no_working_files(dir.path())) << c.source;
    }
}

TEST_F(VideoConversion, SoundCutToShorterVideo) {
    VideoRun p = params("s24.mp4");
    p.fps = 30;  // 240 frames at 30 fps: 8 s of picture, 10 s of sound
    ASSERT_TRUE(done(run(p)));
    const auto r =
        testing::run_process("/usr/bin/ffprobe", {"-v", "quiet", "-show_entries", "format=duration",
                                                  "-of", "csv=p=0", (dir / "out.mp4").string()});
    EXPECT_NEAR(std::stod(r.out), 8.0, 0.2);
}

// Every output is H.264 in 4:2:0 at the planned frames and rate, with the
// source's sound when it has any that plays; the video ends with the
// shorter of its pictures and its sound.
TEST_F(VideoConversion, OutputsFollowTheirSources) {
    struct Case {
        const char* source;
        std::optional<int> fps;
        double volume;
        long long frames;
        const char* rate;
        cv::Size size;
        const char* sound;  // the sound's codec; empty: none
        double duration;
    };
    const Case cases[] = {
        {"s30.mp4", 10, 1.0, 100, "10/1", {160, 120}, "aac", 10.0},
        {"s30.mp4", std::nullopt, 0.5, 300, "30/1", {160, 120}, "aac", 10.0},
        {"s2997.mp4", std::nullopt, 1.0, 299, "30000/1001", {160, 120}, "", 9.977},
        {"sound.webm", std::nullopt, 1.0, 90, "30/1", {160, 120}, "aac", 3.0},  // Vorbis
        {"odd.mp4", 10, 1.0, 30, "10/1", {160, 120}, "aac", 3.0},
        {"silent.mp4", 10, 1.0, 30, "10/1", {160, 120}, "", 3.0},
        {"short_sound.mp4", 10, 1.0, 20, "10/1", {160, 120}, "aac", 2.0},
        {"short_sound.mp4", std::nullopt, 0.5, 60, "30/1", {160, 120}, "aac", 2.0},
        {"damaged_sound.mp4", std::nullopt, 1.0, 90, "30/1", {160, 120}, "", 3.0},
        {"damaged_sound.mp4", std::nullopt, 0.5, 90, "30/1", {160, 120}, "", 3.0},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.source) + " at " + std::to_string(c.volume);
        VideoRun p = params(c.source);
        p.fps = c.fps;
        p.volume = c.volume;
        warnings.clear();
        ::testing::internal::CaptureStderr();
        const RunOutcome result = run(p);
        const std::string out = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done(result)) << name;
        // Only a sound that is there and cannot be used is reported, to the
        // caller and never on the terminal.
        EXPECT_EQ(out, "") << name;
        EXPECT_EQ(warnings.size(), std::string(c.source) == "damaged_sound.mp4" ? 1u : 0u) << name;
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find(c.source), std::string::npos) << warnings[0];
        }
        const Probed f = probe(dir / "out.mp4");
        EXPECT_EQ(f.video_codec, "h264") << name;
        EXPECT_EQ(f.pix_fmt, "yuv420p") << name;
        EXPECT_EQ(f.frames, c.frames) << name;
        EXPECT_EQ(f.rate, c.rate) << name;
        EXPECT_EQ(f.size, c.size) << name;
        EXPECT_EQ(f.audio_codec, c.sound) << name;
        EXPECT_NEAR(f.duration, c.duration, 0.05) << name;
        EXPECT_TRUE(no_working_files(dir.path())) << name;
    }
}

// At full volume a sound MP4 takes is copied packet for packet; another
// volume scales it.
TEST_F(VideoConversion, VolumeScalesTheSoundElseItIsCopied) {
    VideoRun p = params("s30.mp4", "full.mp4");
    p.max_duration = 3.0;
    ASSERT_TRUE(done(run(p)));
    const std::vector<int> copied = sound_packet_sizes(dir / "full.mp4");
    const std::vector<int> source = sound_packet_sizes(media("s30.mp4"));
    ASSERT_GE(copied.size(), 120u);  // 3 s of 1024-sample packets at 44.1 kHz
    ASSERT_GT(source.size(), copied.size());
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), source.begin()));
    p.output = dir / "half.mp4";
    p.volume = 0.5;
    ASSERT_TRUE(done(run(p)));
    EXPECT_NE(sound_packet_sizes(dir / "half.mp4"), copied);
    EXPECT_NEAR(mean_volume(dir / "half.mp4") - mean_volume(dir / "full.mp4"), -6.02, 0.3);
}

// A video cut short gives the pictures and the sound that are there.
TEST_F(VideoConversion, TruncatedVideoGivesWhatIsThere) {
    std::ifstream in(media("sound.webm"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() * 6 / 10);
    std::ofstream(dir / "cut.webm", std::ios::binary).write(bytes.data(), bytes.size());
    VideoRun p = params("sound.webm");
    p.input = dir / "cut.webm";
    ASSERT_TRUE(done(run(p)));
    const Probed f = probe(dir / "out.mp4");
    EXPECT_GT(f.frames, 10);
    EXPECT_LT(f.frames, 90);
    EXPECT_EQ(f.audio_codec, "aac");
    EXPECT_NEAR(f.duration, static_cast<double>(f.frames) / 30.0, 0.05);
    EXPECT_EQ(progress.back(), 100);
}

// A video stored on its side is turned as players show it: the output's
// first picture is the one ffmpeg shows, not its upside-down twin.
TEST_F(VideoConversion, TurnsAVideoStoredOnItsSide) {
    VideoRun p = params("rotated.mp4");
    p.filter.dot_size = 1;
    p.filter.color_level = "color_original";
    ASSERT_TRUE(done(run(p)));
    const auto r =
        testing::run_process("/usr/bin/ffmpeg", {"-v", "error", "-i", media("rotated.mp4").string(),
                                                 "-frames:v", "1", (dir / "shown.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const cv::Mat shown = cv::imread((dir / "shown.png").string());
    cv::VideoCapture out((dir / "out.mp4").string(), cv::CAP_FFMPEG);
    cv::Mat first;
    ASSERT_TRUE(out.read(first));
    ASSERT_EQ(first.size(), cv::Size(120, 160));
    ASSERT_EQ(shown.size(), first.size());
    cv::Mat upside_down;
    cv::rotate(shown, upside_down, cv::ROTATE_180);
    const double near = cv::norm(first, shown, cv::NORM_L1) / static_cast<double>(first.total());
    const double far =
        cv::norm(first, upside_down, cv::NORM_L1) / static_cast<double>(first.total());
    EXPECT_LT(near * 4, far) << near << " " << far;
}

// The mean colour of a video's first picture as ffmpeg shows it (it honours
// the colour matrix and range a stream declares).
cv::Vec3i shown_colour(const fs::path& video) {
    const auto r = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-i", video.string(), "-frames:v", "1", "-vf",
         "crop=32:32:40:40,scale=1:1:flags=area,format=rgb24", "-f", "rawvideo", "-"});
    if (r.exit_code != 0 || r.out.size() != 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
            static_cast<unsigned char>(r.out[2])};
}

// Pictures are read with the matrix and range their stream declares: a
// BT.709 or full-range source keeps its colours, as an untagged one does,
// in a video and in a GIF.
TEST_F(VideoConversion, ColoursFollowTheDeclaredMatrixAndRange) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"plain.mp4", {"-vf", "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p"}},
        {"bt709.mp4",
         {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace",
          "bt709"}},
        {"full.mp4", {"-vf", "scale=out_range=pc,format=yuv420p", "-color_range", "pc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {
            "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x20C040:s=160x120:r=10:d=1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-c:v", "libx264", (dir / c.name).string()});
        ASSERT_EQ(testing::run_process("/usr/bin/ffmpeg", args).exit_code, 0) << c.name;
        VideoRun p = params("s30.mp4", "out.mp4");
        p.input = dir / c.name;
        p.filter.dot_size = 2;
        p.filter.color_level = "color_original";
        ASSERT_TRUE(done(run(p))) << c.name;
        GifExportRun gif;
        gif.input = dir / c.name;
        gif.output = dir / "out.gif";
        gif.duration = 1;
        gif.filter = p.filter;
        ASSERT_TRUE(export_gif(gif).ok()) << c.name;
        const cv::Vec3i source = shown_colour(dir / c.name);
        for (const char* made : {"out.mp4", "out.gif"}) {
            const cv::Vec3i result = shown_colour(dir / made);
            EXPECT_LE(cv::norm(source, result, cv::NORM_INF), 5)
                << c.name << " in " << made << ": " << source << " became " << result;
        }
        // The window's pictures of the source show the same colours.
        const auto frames = VideoFrames::open(dir / c.name);
        ASSERT_TRUE(frames) << c.name;
        const auto first = frames->next();
        ASSERT_TRUE(first) << c.name;
        const cv::Scalar bgr = cv::mean(first->image(cv::Rect(40, 40, 32, 32)));
        const cv::Vec3i shown(static_cast<int>(std::lround(bgr[2])),
                              static_cast<int>(std::lround(bgr[1])),
                              static_cast<int>(std::lround(bgr[0])));
        EXPECT_LE(cv::norm(source, shown, cv::NORM_INF), 5)
            << c.name << " shown: " << source << " became " << shown;
    }
}

// A sound track that changes form midway (stereo AC3, then 5.1) is read
// on in its new form: the video and its sound run to the end.
TEST_F(VideoConversion, SoundThatChangesFormMidwayRunsOn) {
    const auto ffmpeg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-v", "error", "-y"});
        return testing::run_process("/usr/bin/ffmpeg", args).exit_code == 0;
    };
    for (const char* channels : {"2", "6"})
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:d=2", "-f", "lavfi",
                            "-i", "sine=d=2", "-c:v", "libx264", "-c:a", "ac3", "-ac", channels,
                            (dir / (std::string("part") + channels + ".mkv")).string()}));
    const std::string list = "file part2.mkv\nfile part6.mkv\n";
    testing::write_bytes(dir / "list.txt", {list.begin(), list.end()});
    ASSERT_TRUE(ffmpeg({"-f", "concat", "-safe", "0", "-i", (dir / "list.txt").string(), "-c",
                        "copy", (dir / "both.mkv").string()}));
    VideoRun p = params("s30.mp4");
    p.input = dir / "both.mkv";
    ASSERT_TRUE(done(run(p)));
    const Probed f = probe(dir / "out.mp4");
    EXPECT_EQ(f.frames, 40);
    EXPECT_EQ(f.audio_codec, "aac");
    EXPECT_NEAR(f.duration, 4.0, 0.1);
}

// The mean loudness (dB) of a file's sound over its first half second.
double opening_loudness(const fs::path& video) {
    const auto r =
        testing::run_process("/usr/bin/ffmpeg", {"-v", "info", "-t", "0.5", "-i", video.string(),
                                                 "-vn", "-af", "volumedetect", "-f", "null", "-"});
    const auto at = r.err.find("mean_volume: ");
    return at == std::string::npos ? 0.0 : std::stod(r.err.substr(at + 13));
}

// A source whose first picture is shown a second after its start (its
// sound is silent until then, then a tone): the output starts at that
// picture, and so does its sound, copied or re-encoded.
TEST_F(VideoConversion, SoundStartsWithTheFirstPicture) {
    const auto made =
        testing::run_process("/usr/bin/ffmpeg", {"-v",
                                                 "error",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=160x120:rate=10:d=3",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=f=440:d=3,volume=enable='lt(t,1)':volume=0",
                                                 "-filter_complex",
                                                 "[0:v]trim=start=1,setpts=PTS[v]",
                                                 "-map",
                                                 "[v]",
                                                 "-map",
                                                 "1:a",
                                                 "-c:v",
                                                 "libx264",
                                                 "-c:a",
                                                 "aac",
                                                 (dir / "late.mkv").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_LT(opening_loudness(dir / "late.mkv"), -80);  // silent before the picture
    for (const double volume : {1.0, 0.5}) {
        VideoRun p = params("s30.mp4");
        p.input = dir / "late.mkv";
        p.volume = volume;
        ASSERT_TRUE(done(run(p))) << volume;
        EXPECT_GT(opening_loudness(dir / "out.mp4"), -40) << volume;
        EXPECT_NEAR(probe(dir / "out.mp4").duration, 2.0, 0.1) << volume;
    }
    // Sound that only begins after the last picture is not written: the
    // video does not run on past its pictures.
    const auto sound_after = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:d=2",
         "-itsoffset", "2.98", "-f", "lavfi", "-i", "sine=d=0.5", "-c:v", "libx264", "-c:a", "aac",
         (dir / "after.mkv").string()});
    ASSERT_EQ(sound_after.exit_code, 0) << sound_after.err;
    VideoRun p = params("s30.mp4");
    p.input = dir / "after.mkv";
    ASSERT_TRUE(done(run(p)));
    EXPECT_NEAR(probe(dir / "out.mp4").duration, 2.0, 0.1);
}

// A pause between two pictures is filled by the picture before it; a gap
// of a billion seconds (a damaged or hostile time) is closed up instead of
// filled, so the run ends at once with the pictures there are.
TEST_F(VideoConversion, GapsInTimeAreFilledOrClosedUp) {
    const struct {
        const char* name;
        long long gap_seconds;
        long long frames;
    } cases[] = {{"pause", 20, 210}, {"damaged", 1'000'000'000, 10}};
    for (const auto& c : cases) {
        const fs::path source = dir / (std::string(c.name) + ".mkv");
        const auto made = testing::run_process(
            "/usr/bin/ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:d=1", "-vf",
             "setpts='if(gte(N,5),PTS+" + std::to_string(c.gap_seconds) + "/TB,PTS)'", "-fps_mode",
             "vfr", "-c:v", "libx264", "-preset", "ultrafast", source.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        VideoRun p = params("s30.mp4");
        p.input = source;
        p.max_duration = std::nullopt;
        ASSERT_TRUE(done(run(p))) << c.name;
        EXPECT_NEAR(static_cast<double>(probe(dir / "out.mp4").frames),
                    static_cast<double>(c.frames), 1)
            << c.name;
    }
}

// A source whose frame rate varies (10 fps for 2 s, then 30 fps, and white
// from then on) keeps its length at any output rate, converted or exported:
// frames are placed by their time.
TEST_F(VideoConversion, VaryingFrameRateKeepsTheLength) {
    const std::string picture =
        "drawbox=c=white:t=fill:enable='gte(t,2)',"
        "select='if(lt(t,2),not(mod(n,3)),1)'";
    const std::vector<std::string> args = {"-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc2=size=160x120:rate=30:d=4",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=d=4",
                                           "-vf",
                                           picture,
                                           "-fps_mode",
                                           "vfr",
                                           "-c:v",
                                           "libx264",
                                           "-c:a",
                                           "aac",
                                           (dir / "vfr.mp4").string()};
    const auto made = testing::run_process("/usr/bin/ffmpeg", args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(probe(dir / "vfr.mp4").frames, 80);  // 20 + 60 frames over 4 s
    const struct {
        std::optional<int> fps;
        long long frames;
    } cases[] = {{10, 40}, {std::nullopt, 120}};
    for (const auto& c : cases) {
        VideoRun p = params("s30.mp4");
        p.input = dir / "vfr.mp4";
        p.fps = c.fps;
        ASSERT_TRUE(done(run(p)));
        const Probed f = probe(dir / "out.mp4");
        EXPECT_NEAR(static_cast<double>(f.frames), static_cast<double>(c.frames), 1);
        EXPECT_NEAR(f.duration, 4.0, 0.1);
    }
    // The GIF export too: 4 s at 10 fps, white from its 20th frame on.
    GifExportRun gif;
    gif.input = dir / "vfr.mp4";
    gif.output = dir / "vfr.gif";
    gif.duration = 4;
    gif.fps = 10;
    ASSERT_TRUE(export_gif(gif).ok());
    const auto frames = decode_gif_frames(dir / "vfr.gif");
    ASSERT_NEAR(static_cast<double>(frames.frames.size()), 40, 1);
    EXPECT_LT(cv::mean(frames.frames[15])[0], 200);
    EXPECT_GT(cv::mean(frames.frames[25])[0], 240);
}

TEST_F(VideoConversion, SilentSourceGivesSilentH264) {
    ::testing::internal::CaptureStderr();
    const RunOutcome result = run(params("silent.mp4"));
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done(result));
    EXPECT_EQ(out, "");  // nothing failed
    const auto f = facts(dir / "out.mp4");
    EXPECT_FALSE(f.audio);
    EXPECT_EQ(f.frames, 90);
    EXPECT_TRUE(no_working_files(dir.path()));
}

// The conversion runs in this process: without the ffmpeg programs on PATH
// the video is made all the same, with its sound.
TEST_F(VideoConversion, NeedsNoFfmpegProgram) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    TempDir empty;
    // With adaptive colours too: the clip's sample is read in this process.
    for (int colours : {0, 8}) {
        VideoRun p = params("s30.mp4");
        p.filter.adaptive_colors = colours;
        setenv("PATH", empty.path().c_str(), 1);
        ::testing::internal::CaptureStderr();
        const RunOutcome result = run(p);
        const std::string out = ::testing::internal::GetCapturedStderr();
        setenv("PATH", path.c_str(), 1);
        ASSERT_TRUE(done(result)) << colours;
        EXPECT_EQ(out, "");
        EXPECT_EQ(palette != nullptr, colours > 0);
        const auto f = facts(dir / "out.mp4");
        EXPECT_TRUE(f.audio);
        EXPECT_EQ(f.frames, 300);
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_TRUE(no_working_files(dir.path()));
        progress.clear();
    }
}

TEST_F(VideoConversion, WebmAndOddSizeKeepTheirSound) {
    for (const char* source : {"sound.webm", "odd.mp4"}) {
        ASSERT_TRUE(done(run(params(source)))) << source;
        const auto f = facts(dir / "out.mp4");
        EXPECT_TRUE(f.audio) << source;
        EXPECT_EQ(f.frames, 90) << source;  // 3 s at the source's 30 fps
    }
    EXPECT_EQ(facts(dir / "out.mp4").size.width / 2, 80);  // 161 -> 160 at most
}

// Only a finished video replaces the output; a failed or cancelled run
// leaves it as it was.
TEST_F(VideoConversion, ReplacesExistingOutput) {
    testing::write_bytes(dir / "out.mp4", {'o', 'l', 'd'});
    testing::write_bytes(dir / "fake.mp4", {'x'});
    VideoRun unreadable = params("s30.mp4");
    unreadable.input = dir / "fake.mp4";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(unreadable).status, RunOutcome::Status::failed);
    ::testing::internal::GetCapturedStderr();
    on_progress = [this](int) { stop = true; };
    EXPECT_TRUE(cancelled(run(params("s30.mp4"))));
    on_progress = nullptr;
    stop = false;
    EXPECT_EQ(fs::file_size(dir / "out.mp4"), 3u);
    // Asked to keep what is there (a file put there during the run, say),
    // a video run and a GIF export fail and leave it as it was.
    VideoRun keep = params("silent.mp4");
    keep.mode = WriteMode::keep_existing;
    const RunOutcome kept = run(keep);
    EXPECT_EQ(kept.status, RunOutcome::Status::failed);
    EXPECT_EQ(kept.kind, FailureKind::write_failed);
    EXPECT_NE(kept.message.find("file exists"), std::string::npos) << kept.message;
    GifExportRun gif;
    gif.input = media("silent.mp4");
    gif.output = dir / "out.mp4";
    gif.duration = 1;
    gif.mode = WriteMode::keep_existing;
    const RunOutcome exported = export_gif(gif);
    EXPECT_EQ(exported.status, RunOutcome::Status::failed);
    EXPECT_EQ(exported.kind, FailureKind::write_failed);
    EXPECT_EQ(fs::file_size(dir / "out.mp4"), 3u);
    ASSERT_TRUE(done(run(params("silent.mp4"))));
    EXPECT_GT(fs::file_size(dir / "out.mp4"), 3u);
    EXPECT_TRUE(no_working_files(dir.path()));
}

// The caller's stop request, made before the start or during the run,
// stops it without leftovers; a request made before the start stops it
// before it reads a frame. The run never clears the request.
TEST_F(VideoConversion, StopRequestStopsWithoutLeftovers) {
    for (bool before_start : {true, false}) {
        stop = before_start;
        progress.clear();
        VideoRun p = params("s30.mp4");
        p.fps = std::nullopt;
        p.max_duration = std::nullopt;
        on_progress = [this](int) { stop = true; };
        EXPECT_TRUE(cancelled(run(p))) << before_start;
        EXPECT_TRUE(stop);
        EXPECT_EQ(progress.empty(), before_start);
        EXPECT_FALSE(fs::exists(dir / "out.mp4")) << before_start;
        EXPECT_TRUE(no_working_files(dir.path())) << before_start;
    }
    on_progress = nullptr;
    stop = false;
    EXPECT_TRUE(done(run(params("silent.mp4"))));
}

TEST_F(VideoConversion, FailuresSayWhy) {
    testing::write_bytes(dir / "fake.mp4", {'n', 'o', 'p', 'e'});
    testing::write_bytes(dir / "file", {'x'});
    testing::write_bytes(dir / "empty.mp4", {});
    struct Case {
        fs::path input, output;
        std::string reason_names;  // a part of the reason
        FailureKind kind;
    };
    const Case cases[] = {
        {dir / "missing.mp4", dir / "out.mp4", (dir / "missing.mp4").string(),
         FailureKind::unreadable},
        {dir / "fake.mp4", dir / "out.mp4", "cannot be opened", FailureKind::unreadable},
        {dir / "empty.mp4", dir / "out.mp4", "cannot be opened", FailureKind::unreadable},
        {media("s30.mp4"), dir / "no" / "out.mp4", (dir / "no").string(),
         FailureKind::write_failed},
        {media("s30.mp4"), dir / "file" / "out.mp4", (dir / "file").string(),
         FailureKind::write_failed},
    };
    for (const auto& c : cases) {
        VideoRun p = params("s30.mp4");
        p.input = c.input;
        p.output = c.output;
        ::testing::internal::CaptureStderr();
        const RunOutcome r = run(p);
        const std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, RunOutcome::Status::failed) << c.input << " " << c.output;
        EXPECT_EQ(r.kind, c.kind) << c.input << " " << c.output;
        EXPECT_NE(r.message.find(c.reason_names), std::string::npos) << r.message;
        EXPECT_EQ(out, "");  // the outcome says it; the caller decides where
        EXPECT_FALSE(fs::exists(c.output)) << c.output;
        EXPECT_TRUE(no_working_files(dir.path()));
        EXPECT_TRUE(progress.empty());
    }
}

// Sides below what the encoder takes are raised; the video is made all the
// same.
TEST_F(VideoConversion, TinySizesAreRaised) {
    for (const OutputSize size : {OutputSize{1, 1}, OutputSize{1, 500}, OutputSize{500, 1}}) {
        VideoRun p = params("s30.mp4");
        p.max_duration = 1.0;
        p.filter.output_size = size;
        ASSERT_TRUE(done(run(p))) << size.width << "x" << size.height;
        const auto f = facts(dir / "out.mp4");
        EXPECT_EQ(f.size, cv::Size(std::max(MIN_VIDEO_SIDE, size.width),
                                   std::max(MIN_VIDEO_SIDE, size.height)));
        EXPECT_EQ(f.frames, 30);
        cv::VideoCapture cap((dir / "out.mp4").string(), cv::CAP_FFMPEG);
        cv::Mat frame;
        EXPECT_TRUE(cap.read(frame) && !frame.empty());
    }
}

// Mean distance of a picture's pixels to the nearest palette colour.
double distance_to_palette(const cv::Mat& bgr, const Palette& palette) {
    double sum = 0;
    for (auto it = bgr.begin<cv::Vec3b>(); it != bgr.end<cv::Vec3b>(); ++it) {
        double best = 1e9;
        for (const auto& c : palette.colors)
            best = std::min(best, cv::norm(cv::Vec3d(*it) - cv::Vec3d(c)));
        sum += best;
    }
    return sum / static_cast<double>(bgr.total());
}

TEST_F(VideoConversion, AdaptiveColoursTakeOnePaletteForTheClip) {
    VideoRun p = params("s30.mp4");
    p.max_duration = 3.0;
    p.fps = 10;
    p.filter.dot_size = 8;
    p.filter.adaptive_colors = 6;
    const RunOutcome result = run(p);
    ASSERT_TRUE(done(result));
    ASSERT_TRUE(palette);
    EXPECT_LE(palette->colors.size(), 6u);
    // H.264 blurs colours at the dots' edges, so every frame is only near the
    // palette, while the source is far from it.
    cv::VideoCapture out((dir / "out.mp4").string()), source(media("s30.mp4").string());
    cv::Mat frame, original;
    int frames = 0;
    while (out.read(frame) && source.read(original)) {
        EXPECT_LT(distance_to_palette(frame, *palette), 8.0) << "frame " << frames;
        EXPECT_GT(distance_to_palette(original, *palette), 20.0) << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 30);
}

// The sample spreads over the part converted, never past the video's end.
TEST(ChooseClipPalette, SpreadsOverWhatIsConverted) {
    VideoRun p;
    p.input = media("s30.mp4");  // 12 s
    p.filter.adaptive_colors = 12;
    const auto stop = [] { return false; };
    p.max_duration = 12.0;
    const auto twelve = choose_clip_palette(p, stop);
    ASSERT_TRUE(twelve);
    for (const std::optional<double> limit :
         {std::optional<double>{600.0}, std::optional<double>{}}) {
        p.max_duration = limit;
        const auto palette = choose_clip_palette(p, stop);
        ASSERT_TRUE(palette);
        EXPECT_EQ(palette->colors, twelve->colors) << limit.value_or(-1);
    }
    // Nothing to choose, or nothing to choose from.
    p.filter.adaptive_colors = 0;
    EXPECT_EQ(choose_clip_palette(p, stop), nullptr);
    p.filter.adaptive_colors = 12;
    EXPECT_EQ(choose_clip_palette(p, [] { return true; }), nullptr);
    p.input = media("missing.mp4");
    EXPECT_EQ(choose_clip_palette(p, stop), nullptr);
}

TEST(ExportVideoGif, SamplingAndFrameTimes) {
    struct Case {
        const char* source;
        int duration, fps;
        size_t frames;
        double frame_time;
    };
    const Case cases[] = {
        {"s30.mp4", 5, 10, 50, 0.1},
        {"s30.mp4", 5, 8, 40, 0.125},    // 12 and 13 centiseconds in turn
        {"s5.mp4", 5, 10, 25, 0.1},      // a slower source gives every frame
        {"sound.webm", 30, 5, 15, 0.2},  // shorter than asked: to its end
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<int> progress;
        GifExportRun p;
        p.input = media(c.source);
        p.output = dir / "out.gif";
        p.duration = c.duration;
        p.fps = c.fps;
        RunControl control;
        control.progress = [&](int v) { progress.push_back(v); };
        ASSERT_TRUE(export_video_gif(p, control).ok()) << c.source;
        const auto gif = decode_gif_frames(dir / "out.gif");
        EXPECT_EQ(gif.frames.size(), c.frames) << c.source << " " << c.fps;
        // Whole centiseconds, each within one of the exact time, and no
        // drift over the clip.
        double total = 0;
        for (double d : gif.durations) {
            EXPECT_NEAR(d, c.frame_time, 0.0051) << c.source << " " << c.fps;
            EXPECT_NEAR(d * 100, std::round(d * 100), 1e-9);
            total += d;
        }
        EXPECT_NEAR(total, c.frame_time * static_cast<double>(gif.frames.size()), 0.011)
            << c.source << " " << c.fps;
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

TEST(ExportVideoGif, AdaptiveColoursShareOnePalette) {
    TempDir dir;
    GifExportRun p;
    p.input = media("s30.mp4");
    p.output = dir / "out.gif";
    p.duration = 2;
    p.filter.adaptive_colors = 5;
    p.filter.dither = Dither::bayer8;
    ASSERT_TRUE(export_gif(p).ok());
    const auto gif = decode_gif_frames(p.output);
    ASSERT_EQ(gif.frames.size(), 20u);
    std::set<std::tuple<int, int, int>> colours;
    for (const auto& f : gif.frames)
        for (auto it = f.begin<cv::Vec4b>(); it != f.end<cv::Vec4b>(); ++it)
            colours.insert({(*it)[0], (*it)[1], (*it)[2]});
    EXPECT_LE(colours.size(), 5u);
}

TEST(ExportVideoGif, FailuresLeaveNothing) {
    TempDir dir;
    testing::write_bytes(dir / "fake.mp4", {'x'});
    GifExportRun p;
    p.input = dir / "fake.mp4";
    p.output = dir / "out.gif";
    const RunOutcome unreadable = export_gif(p);
    EXPECT_EQ(unreadable.status, RunOutcome::Status::failed);
    EXPECT_EQ(unreadable.kind, FailureKind::unreadable);
    std::atomic<bool> stop{true};
    p.input = media("s30.mp4");
    RunControl stopped;
    stopped.cancel = &stop;
    const RunOutcome cancelled = export_video_gif(p, stopped);
    EXPECT_TRUE(cancelled.was_cancelled());
    EXPECT_TRUE(cancelled.message.empty());
    EXPECT_FALSE(fs::exists(dir / "out.gif"));
    // A GIF that cannot be saved says so, naming the place.
    p.duration = 1;
    p.output = dir / "no" / "out.gif";
    const RunOutcome unsaved = export_gif(p);
    EXPECT_EQ(unsaved.status, RunOutcome::Status::failed);
    EXPECT_EQ(unsaved.kind, FailureKind::write_failed);
    EXPECT_EQ(unsaved.message.rfind("the GIF could not be saved", 0), 0u) << unsaved.message;
    EXPECT_NE(unsaved.message.find(p.output.string()), std::string::npos) << unsaved.message;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A run opens its source once, whatever it reads of it: the palette's
// sample, the pictures and the sound alike. The sound is the same whether a
// sample was read before it or not.
TEST_F(VideoConversion, OpensItsSourceOnce) {
    std::vector<int> plain_sound;
    for (int colours : {0, 8}) {
        VideoRun p = params("s30.mp4");
        p.max_duration = 3.0;
        p.filter.adaptive_colors = colours;
        const long long opens = av::input_opens();
        ASSERT_TRUE(done(run(p))) << colours;
        EXPECT_EQ(av::input_opens() - opens, 1) << colours;
        const std::vector<int> sound = sound_packet_sizes(dir / "out.mp4");
        ASSERT_GE(sound.size(), 120u) << colours;
        if (colours == 0)
            plain_sound = sound;
        else
            EXPECT_EQ(sound, plain_sound);
    }
}

TEST(ExportVideoGif, OpensItsSourceOnce) {
    TempDir dir;
    for (int colours : {0, 5}) {
        GifExportRun p;
        p.input = media("s30.mp4");
        p.output = dir / "out.gif";
        p.duration = 2;
        p.filter.adaptive_colors = colours;
        const long long opens = av::input_opens();
        ASSERT_TRUE(export_gif(p).ok()) << colours;
        EXPECT_EQ(av::input_opens() - opens, 1) << colours;
        EXPECT_EQ(decode_gif_frames(p.output).frames.size(), 20u) << colours;
    }
}

// A percentage size is taken of each video's size as shown, by the run's
// one reader: a clip stored on its side is sized upright, converted and
// exported alike.
TEST(FileConversion, PercentOfTheVideoAsShown) {
    TempDir dir;
    ConversionSettings s;
    s.size_percent = 50;
    s.max_duration = 1;
    const struct {
        const char* name;
        cv::Size want;
    } cases[] = {{"s5.mp4", {80, 60}}, {"rotated.mp4", {60, 80}}};
    for (const auto& c : cases) {
        const fs::path mp4 = dir / (std::string(c.name) + ".mp4");
        const long long opens = av::input_opens();
        ASSERT_TRUE(convert_file(media(c.name), mp4, s, WriteMode::keep_existing, {}).ok())
            << c.name;
        EXPECT_EQ(av::input_opens() - opens, 1) << c.name;
        EXPECT_EQ(facts(mp4).size, c.want) << c.name;
        const fs::path gif = dir / (std::string(c.name) + ".gif");
        ASSERT_TRUE(export_gif_file(media(c.name), gif, s, 1, 5, WriteMode::keep_existing, {}).ok())
            << c.name;
        const auto frames = decode_gif_frames(testing::read_bytes(gif));
        ASSERT_FALSE(frames.frames.empty()) << c.name;
        EXPECT_EQ(frames.frames[0].size(), c.want) << c.name;
    }
}

TEST(CliVideo, ConvertAndExportOptions) {
    TempDir dir;
    auto r = testing::run_process(
        TILVANE_CLI_PATH, {"convert", media("s30.mp4").string(), "-o", (dir / "v.mp4").string(),
                           "--fps", "original", "--max-duration", "2", "--volume", "0.5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(facts(dir / "v.mp4").frames, 60);
    EXPECT_NE(r.err.find("100%"), std::string::npos);
    r = testing::run_process(TILVANE_CLI_PATH, {"export-gif", media("s30.mp4").string(), "-o",
                                                (dir / "v.gif").string(), "--fps", "7"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("10, 8 or 5"), std::string::npos);
    r = testing::run_process(
        TILVANE_CLI_PATH, {"convert", media("s30.mp4").string(), "-o", (dir / "v.mp4").string()});
    EXPECT_EQ(r.exit_code, 1);  // exists, no --overwrite
    r = testing::run_process(TILVANE_CLI_PATH, {"convert", media("s30.mp4").string(), "-o",
                                                (dir / "no" / "v.mp4").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("output folder does not exist"), std::string::npos) << r.err;
}

TEST(CliVideo, PaletteOptions) {
    TempDir dir;
    auto r = testing::run_process(
        TILVANE_CLI_PATH, {"export-gif", media("s30.mp4").string(), "-o", (dir / "p.gif").string(),
                           "--duration", "1", "--palette", "pico-8", "--dither", "bayer4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::tuple<int, int, int>> pico8;
    for (const auto& c : find_builtin_palette("pico-8")->colors) pico8.insert({c[0], c[1], c[2]});
    const auto gif = decode_gif_frames(dir / "p.gif");
    EXPECT_EQ(gif.frames.size(), 10u);
    for (const auto& f : gif.frames)
        for (auto it = f.begin<cv::Vec4b>(); it != f.end<cv::Vec4b>(); ++it)
            ASSERT_TRUE(pico8.count({(*it)[0], (*it)[1], (*it)[2]}));
    r = testing::run_process(TILVANE_CLI_PATH,
                             {"convert", media("s30.mp4").string(), "-o", (dir / "v.mp4").string(),
                              "--max-duration", "1", "--colors", "8", "--dither", "bayer8"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(facts(dir / "v.mp4").frames, 10);
}

}  // namespace
}  // namespace tilvane
