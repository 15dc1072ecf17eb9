// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/streaming_mux.hpp"

#include "engine/external.hpp"

#include <QProcess>
#include <QStringList>

namespace tilvane {

// Pipes raw video frames into an external program from a worker thread, so the caller can go on
// making frames meanwhile. The constructor starts run(), which owns the process and takes frames
// off the bounded queue until it meets an empty one. finish() sends that empty frame, joins the
// thread and returns the outcome; the destructor does so if nobody has. Nothing drains the queue
// after finish(), so no push() may follow it.
StreamingMux::StreamingMux(std::string program, std::vector<std::string> args, cv::Size size,
                           std::function<bool()> cancelled)
    : program_(std::move(program)),
      args_(std::move(args)),
      size_(size),
      cancelled_(std::move(cancelled)) {
    // Bounds memory as well as lead: at 1920 x 1080 four waiting frames hold 4 x 6,220,800 bytes,
    // about 25 MB.
    queue_.set_capacity(4);
    thread_ = std::thread([this] { run(); });
}

StreamingMux::~StreamingMux() {
    if (!finished_) finish();
}

std::vector<std::string> StreamingMux::raw_input_args(cv::Size size, double rate) {
    char r[64];
    std::snprintf(r, sizeof r, "%.6f", rate);
    return {"-f",    "rawvideo", "-pix_fmt",
            "bgr24", "-s",       std::to_string(size.width) + "x" + std::to_string(size.height),
            "-r",    r,          "-i",
            "pipe:0"};
}

void StreamingMux::push(const cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC3 && frame.size() == size_);
    // run() writes one unbroken block of bytes, so a frame with gaps between rows is cloned. A
    // continuous one shares its pixels with the caller, who must not alter them afterwards.
    queue_.push(frame.isContinuous() ? frame : frame.clone());
}

void StreamingMux::run() {
    QProcess process;
    QStringList list;
    for (const auto& a : args_) list << QString::fromStdString(a);
    make_quiet(process);
    process.start(QString::fromStdString(program_), list);
    bool failed = !process.waitForStarted(-1);
    if (failed) outcome_.error = program_ + " could not be started";

    // An empty frame ends the input.
    for (;;) {
        cv::Mat frame;
        queue_.pop(frame);
        if (frame.empty()) break;
        if (failed) continue;  // keep draining so the producer never blocks
        const char* data = reinterpret_cast<const char*>(frame.data);
        const qint64 size = static_cast<qint64>(frame.total() * frame.elemSize());
        if (process.write(data, size) != size) failed = true;
        // Emptying the process's buffer before the next pop lets a slow encoder fill the queue and
        // so hold back push().
        while (!failed && process.bytesToWrite() > 0) {
            // A wait that merely times out is no failure while the process still runs.
            if (!process.waitForBytesWritten(200) && process.state() != QProcess::Running)
                failed = true;
            if (cancelled_()) failed = true;
        }
        if (failed && outcome_.error.empty())
            outcome_.error = program_ + " stopped taking frames (no sound stream, or it failed)";
    }
    if (process.state() != QProcess::NotRunning) {
        // End of input tells the encoder to complete its file.
        process.closeWriteChannel();
        while (!process.waitForFinished(100)) {
            if (process.state() == QProcess::NotRunning) break;
            if (cancelled_()) {
                process.kill();
                process.waitForFinished(-1);
                // Replaces any message left by a write that the same cancel broke off.
                outcome_.error = "cancelled";
                return;
            }
        }
    }
    if (!failed && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        outcome_.ok = true;
    } else if (outcome_.error.empty()) {
        outcome_.error = program_ + " exited with code " + std::to_string(process.exitCode());
    }
}

StreamingMux::Outcome StreamingMux::finish() {
    if (!finished_) {
        finished_ = true;
        // The queue is first in, first out, so frames already pushed are written first. The join
        // makes outcome_ readable without a lock.
        queue_.push(cv::Mat());
        thread_.join();
    }
    return outcome_;
}

}  // namespace tilvane
