// SPDX-License-Identifier: GPL-3.0-or-later
// Reading videos: the reader's facts, pictures and sound packets, the
// window's frames, the palette's sample, the scaler and the sound probe.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "engine/runs/video_conversion.hpp"
#include "engine/video/av_util.hpp"
#include "engine/video/video_frames.hpp"
#include "engine/video/video_media.hpp"
#include "engine/video/video_reader.hpp"
#include "engine/video/video_sample.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// How many packets of a file's first sound stream ffprobe counts.
size_t sound_packets(const fs::path& p) {
    const auto r = testing::run_process(
        "/usr/bin/ffprobe",
        {"-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets", "-of", "csv=p=0", p.string()});
    return r.out.empty() ? 0 : std::stoul(r.out);
}

// What a reader knows of its source without reading a picture: the size as
// shown, the turn, the rate, the frame count, the sound stream and the
// colour matrix and range.
TEST(VideoReader, KnowsItsSource) {
    TempDir dir;
    const auto made = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x20C040:s=64x48:r=10:d=1", "-vf",
         "scale=out_color_matrix=bt709:out_range=pc,format=yuv420p", "-colorspace", "bt709",
         "-color_range", "pc", "-c:v", "libx264", (dir / "full709.mp4").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const struct {
        fs::path file;
        cv::Size size;
        bool quarter_turn;
        double rate;
        long long frames;
        bool sound;
        int colorspace;
        bool full_range;
    } cases[] = {
        {media("s30.mp4"), {160, 120}, false, 30, 360, true, AVCOL_SPC_UNSPECIFIED, false},
        {media("s2997.mp4"),
         {160, 120},
         false,
         30000.0 / 1001,
         330,
         false,
         AVCOL_SPC_UNSPECIFIED,
         false},
        {media("rotated.mp4"), {120, 160}, true, 30, 90, false, AVCOL_SPC_UNSPECIFIED, false},
        {media("sound.webm"), {160, 120}, false, 30, 90, true, AVCOL_SPC_UNSPECIFIED, false},
        {dir / "full709.mp4", {64, 48}, false, 10, 10, false, AVCOL_SPC_BT709, true},
    };
    for (const auto& c : cases) {
        const long long opens = av::input_opens();
        const auto reader = av::VideoReader::open(c.file);
        ASSERT_TRUE(reader) << c.file;
        EXPECT_EQ(av::input_opens(), opens + 1);
        EXPECT_EQ(reader->size(), c.size) << c.file;
        EXPECT_EQ(reader->rotation() % 180 == 90, c.quarter_turn) << c.file;
        EXPECT_NEAR(reader->rate(), c.rate, 1e-3) << c.file;
        EXPECT_EQ(reader->frame_count(), c.frames) << c.file;
        EXPECT_EQ(reader->has_sound_stream(), c.sound) << c.file;
        EXPECT_EQ(reader->sound_stream() >= 0, c.sound) << c.file;
        EXPECT_EQ(reader->colorspace(), c.colorspace) << c.file;
        EXPECT_EQ(reader->full_range(), c.full_range) << c.file;
    }
}

// With its sound kept, one reader gives every picture and every sound
// packet, the sound taken on another thread while the pictures are read;
// without, no sound packet.
TEST(VideoReader, GivesPicturesAndSoundFromOneOpenFile) {
    for (const char* name : {"s30.mp4", "sound.webm"}) {
        const auto reader = av::VideoReader::open(media(name));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->next_sound_packet(), nullptr) << name;  // not kept
        reader->keep_sound();
        size_t sound = 0;
        std::thread listener([&] {
            while (av::PacketPtr p = reader->next_sound_packet()) {
                EXPECT_EQ(p->stream_index, reader->sound_stream());
                ++sound;
            }
        });
        long long pictures = 0;
        while (reader->next()) ++pictures;
        listener.join();
        EXPECT_EQ(pictures, reader->frame_count()) << name;
        EXPECT_EQ(sound, sound_packets(media(name))) << name;
    }
}

// Rewinding reads the same pictures again; with key pictures only, only
// they are decoded.
TEST(VideoReader, RewindsAndReadsKeyPicturesOnly) {
    TempDir dir;
    const auto made = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:d=3", "-g", "30",
         "-x264-params", "scenecut=0", "-c:v", "libx264", (dir / "keys.mp4").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto reader = av::VideoReader::open(dir / "keys.mp4");
    ASSERT_TRUE(reader);
    const auto start = reader->first_picture_time();
    ASSERT_TRUE(start);
    ASSERT_TRUE(reader->rewind());  // nothing decoded ahead is left over
    reader->key_pictures_only(true);
    std::vector<double> keys;
    while (const av::FramePtr p = reader->next()) {
        EXPECT_EQ(p->pict_type, AV_PICTURE_TYPE_I);
        keys.push_back(reader->time_of(*p).value_or(-1) - *start);
    }
    ASSERT_EQ(keys.size(), 3u);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(keys[i], static_cast<double>(i), 0.01);
    reader->key_pictures_only(false);
    ASSERT_TRUE(reader->rewind());
    EXPECT_EQ(reader->first_picture_time(), start);
    long long pictures = 0;
    while (reader->next()) ++pictures;
    EXPECT_EQ(pictures, 90);
}

// The scaler's vector code reads and writes past the end of narrow and odd
// pictures. A picture that ends where readable memory ends converts without
// touching what follows, and pictures it makes are freed without damage.
TEST(Scaler, PicturesStayWithinTheirMemory) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const cv::Scalar colour(40, 160, 90);
    for (const cv::Size size :
         {cv::Size(2, 2), cv::Size(2, 16), cv::Size(3, 2), cv::Size(17, 15), cv::Size(64, 48)}) {
        const size_t bytes = static_cast<size_t>(size.area()) * 3;
        const size_t pages = (bytes + page - 1) / page + 1;
        auto* base = static_cast<unsigned char*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        ASSERT_EQ(mprotect(base + (pages - 1) * page, page, PROT_NONE), 0);
        cv::Mat picture(size, CV_8UC3, base + (pages - 1) * page - bytes);
        picture.setTo(colour);
        av::Scaler scaler;
        std::vector<cv::Mat> back;
        for (int i = 0; i < 50; ++i) back.push_back(scaler.to_bgr(*scaler.to_yuv420(picture)));
        munmap(base, pages * page);
        for (const cv::Mat& b : back) {
            ASSERT_EQ(b.size(), size);
            // (An odd side's last 4:2:0 colour sample is not a whole one.)
            if (size.width % 2 == 0 && size.height % 2 == 0) {
                EXPECT_LE(cv::norm(cv::mean(b) - colour, cv::NORM_INF), 6) << size;
            }
        }
    }
}

// The window's pictures of a video are found again by their time, also far
// from a key picture, and come upright.
TEST(VideoFrames, SeekByTime) {
    TempDir dir;
    const auto made = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:d=4", "-vf",
         "drawbox=c=white:t=fill:enable='gte(t,2)'", "-g", "300", "-c:v", "libx264",
         (dir / "late.mp4").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto frames = VideoFrames::open(dir / "late.mp4");
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->frame_count(), 120);
    const struct {
        double seek, seconds;
        bool white;
    } cases[] = {{2.5, 2.5, true}, {1.0, 1.0, false}, {0.0, 0.0, false}, {9.0, 119 / 30.0, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(frames->seek(c.seek)) << c.seek;
        const auto picture = frames->next();
        ASSERT_TRUE(picture) << c.seek;
        EXPECT_NEAR(picture->seconds, c.seconds, 0.02) << c.seek;
        EXPECT_EQ(cv::mean(picture->image)[0] > 240, c.white) << c.seek;
    }
    ASSERT_TRUE(frames->seek(1.0));
    ASSERT_TRUE(frames->skip());
    const auto after = frames->next();
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->seconds, 1.0 + 1 / 30.0, 0.02);

    const auto turned = VideoFrames::open(media("rotated.mp4"));
    ASSERT_TRUE(turned);
    const auto upright = turned->next();
    ASSERT_TRUE(upright);
    EXPECT_EQ(turned->size(), cv::Size(120, 160));
    EXPECT_EQ(upright->image.size(), cv::Size(120, 160));
}

TEST(SampleVideo, FramesFromAcrossTheClip) {
    for (const SampleWay way : {SampleWay::key_frames, SampleWay::read_through}) {
        const auto reader = av::VideoReader::open(media("s30.mp4"));
        ASSERT_TRUE(reader);
        const VideoSample sample =
            sample_video(*reader, 10.0, {40, 30}, 16, way, [] { return false; });
        EXPECT_FALSE(sample.stopped);
        ASSERT_GE(sample.frames.size(), 2u) << int(way);
        EXPECT_LE(sample.frames.size(), 16u);
        for (const auto& f : sample.frames) {
            EXPECT_EQ(f.size(), cv::Size(40, 30));
            EXPECT_EQ(f.type(), CV_8UC3);
        }
        // The test picture moves: the first and last frames of the sample differ.
        EXPECT_GT(cv::norm(sample.frames.front(), sample.frames.back(), cv::NORM_L1), 0)
            << int(way);
        EXPECT_TRUE(sample_video(*reader, 10.0, {40, 30}, 16, way, [] { return true; }).stopped)
            << int(way);
    }
    TempDir dir;
    testing::write_bytes(dir / "fake.mp4", {'x'});
    EXPECT_EQ(av::VideoReader::open(dir / "fake.mp4"), nullptr);
}

// A clip with a single key frame gives too few for a sample: its frames are
// read through instead, and the reader is left at its start either way.
TEST(SampleVideo, TooFewKeyFramesFallBackToReadingThrough) {
    TempDir dir;
    const auto made = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:d=4", "-g",
         "1000", "-x264-params", "scenecut=0", "-c:v", "libx264", (dir / "one_key.mp4").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char* name : {"one_key.mp4", "s30.mp4"}) {
        const fs::path file = name == std::string("s30.mp4") ? media(name) : dir / name;
        const auto reader = av::VideoReader::open(file);
        ASSERT_TRUE(reader);
        const auto start = reader->first_picture_time();
        const VideoSample sample = sample_video(*reader, std::nullopt, {40, 30}, 8,
                                                SampleWay::key_frames, [] { return false; });
        EXPECT_GE(sample.frames.size(), 2u) << name;
        EXPECT_LE(sample.frames.size(), 8u) << name;
        const av::FramePtr first = reader->next();
        ASSERT_TRUE(first) << name;
        EXPECT_EQ(reader->time_of(*first), start) << name;
    }
}
TEST(HasSoundTrack, ReadsTheStreams) {
    TempDir dir;
    testing::write_bytes(dir / "fake.mp4", {'n', 'o', 'p', 'e'});
    const std::pair<fs::path, bool> cases[] = {
        {media("s30.mp4"), true},           {media("sound.webm"), true},
        {media("damaged_sound.mp4"), true},  // there, though it gives no sound
        {media("silent.mp4"), false},       {dir / "fake.mp4", false},
        {dir / "missing.mp4", false},
    };
    for (const auto& [file, sound] : cases) EXPECT_EQ(has_sound_track(file), sound) << file;
}

// No external program is asked: neither an empty PATH nor an ffprobe that
// never answers changes the answer.
TEST(HasSoundTrack, AsksNoProgram) {
    TempDir bin;
    const fs::path fake = bin / "ffprobe";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    TempDir empty;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const std::string& search : {empty.path().string(), bin.path().string() + ":" + path}) {
        setenv("PATH", search.c_str(), 1);
        const bool silent = has_sound_track(media("silent.mp4"));
        const bool sound = has_sound_track(media("s30.mp4"));
        setenv("PATH", path.c_str(), 1);
        EXPECT_FALSE(silent) << search;
        EXPECT_TRUE(sound) << search;
    }
    const auto r = testing::run_process("/usr/bin/pgrep", {"-f", fake.string()});
    EXPECT_NE(r.exit_code, 0) << "started: " << r.out;
}

}  // namespace
}  // namespace tilvane
