// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/runs/batch.hpp"
#include "support/fixtures.hpp"
#include "support/run_process.hpp"

namespace tilvane {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    testing::write_bytes(p, {'x'});
}

// What a recursive walk finds, as an ordinary user would see it: the
// walk runs in a child that gives up the administrator's right to read
// everything, which would hide an unreadable folder.
struct Walk {
    std::vector<std::string> files, missing;
};

Walk walk_as_user(const fs::path& top) {
    int pipe_fd[2];
    EXPECT_EQ(pipe(pipe_fd), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fd[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::vector<std::string> missing;
        std::string text;
        for (const auto& f : collect_batch_inputs({top.string()}, true, missing))
            text += "F" + fs::relative(f, top).string() + "\n";
        for (const auto& m : missing) text += "M" + fs::relative(m, top).string() + "\n";
        const ssize_t written = write(pipe_fd[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(pipe_fd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Walk w;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        (text[at] == 'F' ? w.files : w.missing).push_back(text.substr(at + 1, end - at - 1));
    return w;
}

// Each folder's files in name order before its subfolders'; an unreadable
// subfolder is named, not skipped in silence; a link to a folder above
// leads nowhere.
TEST(BatchInputs, RecursiveWalkNamesWhatItCannotRead) {
    testing::TempDir dir;
    const fs::path top = dir / "top";
    fs::create_directories(top / "b_sub" / "deeper");
    fs::create_directories(top / "closed");
    touch(top / "z.png");
    touch(top / "a.jpg");
    touch(top / "notes.txt");
    touch(top / "b_sub" / "c.gif");
    touch(top / "b_sub" / "deeper" / "d.mp4");
    touch(top / "closed" / "e.png");
    fs::create_directory_symlink(top, top / "b_sub" / "loop");
    for (const fs::path& p : {dir.path(), top, top / "b_sub", top / "b_sub" / "deeper"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(top / "closed", fs::perms::none);

    const Walk w = walk_as_user(top);
    EXPECT_EQ(w.files,
              (std::vector<std::string>{"a.jpg", "z.png", "b_sub/c.gif", "b_sub/deeper/d.mp4"}));
    EXPECT_EQ(w.missing, (std::vector<std::string>{"closed"}));
    fs::permissions(top / "closed", fs::perms::owner_all);
}

// A video's estimate follows its picture size, so two 4K videos never run
// side by side within the default 1.5 GiB budget, while small clips do.
TEST(BatchMemory, VideoEstimateFollowsThePictureSize) {
    testing::TempDir dir;
    const auto clip = [&](const char* size) {
        const fs::path p = dir / (std::string(size) + ".mp4");
        const auto made = testing::run_process(
            "/usr/bin/ffmpeg",
            {"-v", "error", "-f", "lavfi", "-i", std::string("color=c=red:d=0.1:r=10:s=") + size,
             "-c:v", "libx264", "-preset", "ultrafast", p.string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return conversion_memory(p, MediaKind::video);
    };
    const std::uint64_t budget = BatchOptions{}.memory_budget;
    EXPECT_LT(2 * clip("320x240"), budget);
    const std::uint64_t uhd = clip("3840x2160");
    EXPECT_GT(2 * uhd, budget);
    EXPECT_LT(uhd, 4 * budget);
    // A file that is no video keeps a fixed estimate instead of failing.
    testing::write_bytes(dir / "fake.mp4", {'n', 'o'});
    EXPECT_GT(conversion_memory(dir / "fake.mp4", MediaKind::video), 0u);
}

}  // namespace
}  // namespace tilvane
