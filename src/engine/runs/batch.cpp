// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/runs/batch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/formats/gif/gif_reader.hpp"
#include "engine/formats/png.hpp"
#include "engine/video/av_util.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// The accepted files of `dir`, in name order, then (with `recursive`) those
// of its subfolders, each after the files of the folder above. Links to
// folders are not followed, so a link cannot lead round in a circle. A
// folder that cannot be listed is named in `unreadable`.
void collect_folder(const fs::path& dir, bool recursive, std::vector<fs::path>& files,
                    std::vector<std::string>& unreadable) {
    std::error_code ec;
    std::vector<fs::path> found, folders;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Separate from ec, so an entry that cannot be examined is merely left out and does not
        // end the listing.
        std::error_code fec;
        const fs::directory_entry& e = *it;
        // symlink_status looks at the link itself, while is_regular_file follows it: a link to a
        // file is taken, a link to a folder matches neither branch.
        if (recursive && e.symlink_status(fec).type() == fs::file_type::directory) {
            folders.push_back(e.path());
        } else if (e.is_regular_file(fec) && is_accepted_extension(lower_extension(e.path()))) {
            found.push_back(e.path());
        }
    }
    // A listing that breaks off midway also ends here, and the names found so far are dropped with
    // it.
    if (ec) {
        unreadable.push_back(dir.string());
        return;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& sub : folders) collect_folder(sub, recursive, files, unreadable);
}

}  // namespace

std::vector<fs::path> collect_batch_inputs(const std::vector<std::string>& inputs, bool recursive,
                                           std::vector<std::string>& missing) {
    std::vector<fs::path> files;
    for (const auto& name : inputs) {
        const fs::path p(name);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            collect_folder(p, recursive, files, missing);
        } else if (fs::exists(p, ec)) {
            // A file named directly is taken without the extension check that folders apply, and
            // one named twice is listed twice.
            files.push_back(p);
        } else {
            missing.push_back(name);
        }
    }
    return files;
}

namespace {

// Width and height from a JPEG's first start-of-frame marker.
std::optional<cv::Size> jpeg_header_size(const std::vector<unsigned char>& b) {
    // Starts after the two-byte start-of-image marker. The furthest byte read below is i + 8,
    // which the loop condition keeps inside the buffer.
    size_t i = 2;
    while (i + 9 < b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const unsigned char marker = b[i + 1];
        if (marker == 0xFF) {
            // A marker may be preceded by extra 0xFF fill bytes, so move on by one and look again.
            ++i;
            continue;
        }
        // Big-endian, and it counts its own two bytes but not the marker's. A length of 16 at i =
        // 2 therefore leads to the next marker at 20.
        const size_t length = (size_t{b[i + 2]} << 8) | b[i + 3];
        // C4, C8 and CC lie within the start-of-frame range but do not start a frame.
        const bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // The segment stores height before width, the reverse of cv::Size: 04 38 07 80 gives 1920
        // x 1080.
        if (sof) return cv::Size((int{b[i + 7]} << 8) | b[i + 8], (int{b[i + 5]} << 8) | b[i + 6]);
        i += 2 + length;
    }
    return std::nullopt;
}

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// A video run holds a bounded number of pictures of its size: the frames
// in flight in the pipeline (decoded, in colour, filtered, for the
// encoder), the decoder's reference pictures and the encoder's look-ahead.
// Measured peaks: 610 MB at 1920 x 1080, 1.96 GB at 3840 x 2160.
constexpr std::uint64_t VIDEO_BYTES_PER_PIXEL = 240;

std::uint64_t video_memory(const fs::path& in) {
    const av::InputPtr input = av::open_input(in);
    const int stream = input ? av::first_stream(*input, AVMEDIA_TYPE_VIDEO) : -1;
    // Without a readable video stream there is no size to go by, so a fixed amount is assumed.
    if (stream < 0) return 512 * MIB;
    const AVCodecParameters& p = *input->streams[stream]->codecpar;
    const std::uint64_t pixels =
        std::uint64_t(std::max(p.width, 1)) * std::uint64_t(std::max(p.height, 1));
    // For 1920 x 1080 this gives about 598 MB, close to the measured peak.
    return pixels * VIDEO_BYTES_PER_PIXEL + 96 * MIB;
}

}  // namespace

std::uint64_t conversion_memory(const fs::path& in, MediaKind kind) {
    std::error_code ec;
    const std::uint64_t file_bytes = fs::file_size(in, ec);
    if (kind == MediaKind::video) return video_memory(in);
    std::optional<cv::Size> size;
    int frames = 1;
    if (const auto bytes = read_file_bytes(in, 512 * MIB)) {
        if (kind == MediaKind::animated_gif) {
            if (const auto info = gif_info(*bytes)) {
                size = info->size;
                frames = std::max(1, info->frames);
            }
        } else if (auto png = png_header_size(*bytes)) {
            size = png;
        } else {
            size = jpeg_header_size(*bytes);
        }
    }
    // The decoded picture, the sized copy, the result and the encoder's
    // buffers: about five 4-byte pictures.
    if (!size) return std::max<std::uint64_t>(64 * MIB, file_bytes * 16);
    // Widened before multiplying, since a large picture's bytes exceed 32 bits. A 500 x 500 GIF
    // has 1,000,000 bytes a picture; with 40 frames, 12 are counted, giving 24 MB plus 64 MiB.
    const std::uint64_t picture = std::uint64_t(size->width) * std::uint64_t(size->height) * 4;
    // GIFs stream: the canvas and a few frames in flight, whatever their count.
    if (kind == MediaKind::animated_gif)
        return picture * 2 * std::min<std::uint64_t>(std::uint64_t(frames), 12) + 64 * MIB;
    return picture * 5 + 16 * MIB;
}

namespace {

// Reservations of the memory budget.
class Budget {
  public:
    explicit Budget(std::uint64_t total) : total_(total) {}
    void take(std::uint64_t bytes) {
        std::unique_lock lock(m_);
        // A request above the whole budget is cut to it, so it waits until it can run alone
        // instead of forever. give() cuts in the same way, so both must be passed the same number
        // for used_ to return to 0.
        bytes = std::min(bytes, total_);
        cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= total_; });
        used_ += bytes;
    }
    void give(std::uint64_t bytes) {
        {
            std::lock_guard lock(m_);
            used_ -= std::min(bytes, total_);
        }
        // Waiters want different amounts, so all are woken: the one that a single notification
        // reached might still not fit while another would.
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t total_;
    std::uint64_t used_ = 0;
};

}  // namespace

// Workers draw file indexes from one shared counter. Each reserves memory, converts into a working
// file, then has that placed under a free name. Errors are caught per file, so one failure leaves
// the others running. Results are listed in the order they finish, not in input order.
BatchReport run_batch(const std::vector<fs::path>& files, const fs::path& folder,
                      const ConversionSettings& settings, const BatchOptions& options,
                      const RunControl& control) {
    BatchReport report;
    // Also keeps the average in progress from dividing by zero and the worker limit below from
    // falling under 1.
    if (files.empty()) return report;
    const auto cancelled = [&] { return control.stop_requested(); };
    std::mutex m;  // guards the report, the progress and the callbacks
    std::vector<int> percent(files.size(), 0);
    int shown = -1;
    const auto progress = [&](size_t index, int value) {
        std::lock_guard lock(m);
        // A file's share never goes back, even if its conversion reports a lower value later.
        percent[index] = std::max(percent[index], std::clamp(value, 0, 100));
        long long sum = 0;
        for (int v : percent) sum += v;
        const int overall = static_cast<int>(sum / static_cast<long long>(files.size()));
        // Reported only when the whole percentage rises. Four files at 100, 50, 0 and 0 give 37;
        // starting from -1 lets a first 0 through.
        if (overall > shown) {
            shown = overall;
            control.report(overall);
        }
    };
    const auto fail = [&](size_t index, const std::string& why, FailureKind kind) {
        // Takes m itself, so it must not be called with m held.
        std::lock_guard lock(m);
        ++report.failed;
        if (options.finished) options.finished({index, files[index], {}, why, kind});
    };

    Budget budget(options.memory_budget);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // The atomic increment gives each index to one worker. An index drawn after a cancel is
        // dropped without a report.
        for (size_t i = next++; i < files.size() && !cancelled(); i = next++) {
            const fs::path& in = files[i];
            try {
                const MediaKind kind = convertible_kind(in);
                const std::uint64_t need = conversion_memory(in, kind);
                budget.take(need);
                // Gives the reservation back however the file ends, by continue, by exception or
                // normally. It is created after take(), so an error in the estimate returns
                // nothing that was never reserved.
                struct Give {
                    Budget& b;
                    std::uint64_t n;
                    ~Give() { b.give(n); }
                } give{budget, need};
                const std::string ext = result_extension(kind);
                const std::string stem = in.stem().string();
                // A working name of our own, so no run ever writes to a
                // name that a user's file or another run may take.
                const fs::path work = temporary_sibling(folder / (stem + "_dot"), ext);
                const RunControl one{.progress = [&, i](int v) { progress(i, v); },
                                     .cancel = control.cancel,
                                     .warning = control.warning};
                // A copy per file, because the grid found below belongs to this file alone and
                // settings is shared by the threads.
                ConversionSettings own = settings;
                if (options.find_grid) {
                    own.grid = find_file_grid(in, settings.max_duration, cancelled);
                    // Checked before the grid, so a search cut short by a cancel is not reported
                    // as a file without one.
                    if (cancelled()) continue;
                    if (!own.grid)
                        throw RunError(
                            FailureKind::no_grid,
                            in.string() + ": no dot grid was found; nothing was written");
                }
                const RunOutcome outcome =
                    convert_file(in, work, own, WriteMode::replace_existing, one);
                std::error_code ec;
                // A conversion that succeeded just as the cancel came is removed too. A failure is
                // thrown on to the handlers below, while a cancelled run ends silently.
                if (!outcome.ok() || cancelled()) {
                    fs::remove(work, ec);
                    if (outcome.status == RunOutcome::Status::failed)
                        throw RunError(outcome.kind,
                                       naming_instead(outcome.message, work,
                                                      result_name(folder, stem, ext, 1)));
                    continue;
                }
                fs::path placed;
                if (auto err = place_under_free_name(work, folder, stem, ext, placed); !err.empty())
                    throw RunError(FailureKind::write_failed,
                                   "cannot write into " + folder.string() + ": " + err);
                progress(i, 100);
                // Locked only after progress(), which takes the same non-recursive mutex and would
                // deadlock otherwise.
                std::lock_guard lock(m);
                report.written.push_back(placed);
                if (options.finished) options.finished({i, in, placed, {}, {}});
            } catch (const RunError& e) {
                fail(i, e.what(), e.kind);
                // A failed file counts as finished, so the overall figure can still reach 100.
                progress(i, 100);
            } catch (const std::exception& e) {
                fail(i, e.what(), FailureKind::other);
                progress(i, 100);
            }
        }
    };
    // No more workers than files: 8 asked for with 3 files gives 3. The ceiling is 64 and the
    // floor 1.
    const int workers =
        std::clamp(options.workers, 1, static_cast<int>(std::min<size_t>(files.size(), 64)));
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(work);
    // The calling thread is a worker itself, so the loop above starts at 1 and a single worker
    // needs no extra thread.
    work();
    for (auto& t : threads) t.join();
    // Read after the joins, when no worker can touch the report any more. It is also true if the
    // cancel came after the last file was done.
    report.interrupted = cancelled();
    return report;
}

}  // namespace tilvane
