// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tbb/concurrent_queue.h>
#include <opencv2/core.hpp>

namespace tilvane {

// Feeds raw BGR frames to an external encoder's standard input while the
// frames are still being made, so encoding overlaps reading and filtering.
// The process lives on a thread of its own, which alone touches it; frames
// reach that thread through a small bounded queue.
class StreamingMux {
  public:
    // `args` must read rawvideo bgr24 frames of `size` from "pipe:0".
    // `cancelled` is asked on the encoder's thread while it waits.
    StreamingMux(std::string program, std::vector<std::string> args, cv::Size size,
                 std::function<bool()> cancelled);
    ~StreamingMux();
    StreamingMux(const StreamingMux&) = delete;
    StreamingMux& operator=(const StreamingMux&) = delete;

    // Hands one 8-bit BGR frame of the agreed size over; blocks while the
    // queue is full. Frames are dropped once the encoder has failed.
    void push(const cv::Mat& frame);

    struct Outcome {
        bool ok = false;  // the encoder took every frame and exited with 0
        std::string error;
    };
    // Ends the input, waits for the encoder (killed on cancel) and reports.
    Outcome finish();

    static std::vector<std::string> raw_input_args(cv::Size size, double rate);

  private:
    void run();

    std::string program_;
    std::vector<std::string> args_;
    cv::Size size_;
    std::function<bool()> cancelled_;
    tbb::concurrent_bounded_queue<cv::Mat> queue_;
    std::thread thread_;
    Outcome outcome_;
    bool finished_ = false;
};

}  // namespace tilvane
