// SPDX-License-Identifier: GPL-3.0-or-later
// The window's log: Qt's messages and whatever libraries print land in the
// log file, not on the terminal; a big log is moved aside; a log name that
// is not a regular file is never opened; the terminal comes back after.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "app/diagnostic_log.hpp"
#include "app_fixture.hpp"

using namespace tilvane;
using namespace tilvane::testing;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

class TestDiagnosticLog : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void keepsWhatWouldReachTheTerminal() {
        TempDir dir;
        const fs::path file = dir.path() / "state" / "tilvane" / "tilvane.log";
        {
            const DiagnosticLog log(file);
            QVERIFY(log.active());
            qWarning("a warning from Qt");
            std::fprintf(stderr, "libpng error: IDAT: CRC error\n");
            std::printf("a library's line on stdout\n");
            std::fflush(stdout);
        }
        // After the log ends, the terminal is the process's own again.
        std::fprintf(stderr, "%s", "");
        const std::string text = contents(file);
        for (const char* line : {"warning: a warning from Qt", "libpng error: IDAT: CRC error\n",
                                 "a library's line on stdout\n"})
            QVERIFY2(text.find(line) != std::string::npos, text.c_str());
        // A second start appends.
        {
            const DiagnosticLog log(file);
            qWarning("second start");
        }
        QVERIFY(contents(file).find("a warning from Qt") != std::string::npos);
        QVERIFY(contents(file).find("second start") != std::string::npos);
    }

    void aBigLogIsMovedAside() {
        TempDir dir;
        const fs::path file = dir.path() / "tilvane.log";
        std::ofstream(file) << std::string(4096, 'x');
        {
            const DiagnosticLog log(file, 1000);
            QVERIFY(log.active());
            qWarning("fresh");
        }
        QCOMPARE(fs::file_size(dir.path() / "tilvane.log.old"), std::uintmax_t{4096});
        QVERIFY(contents(file).find("fresh") != std::string::npos);
        QVERIFY(contents(file).find('x') == std::string::npos);
    }

    // A FIFO in the log's place would block the start; a link could write
    // into another file. Neither is opened, and nothing is redirected.
    void onlyARegularFileIsALog() {
        TempDir dir;
        const fs::path fifo = dir.path() / "fifo.log";
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        const fs::path target = dir.path() / "target";
        std::ofstream(target) << "keep";
        const fs::path link = dir.path() / "link.log";
        fs::create_symlink(target, link);
        for (const fs::path& file : {fifo, link}) {
            const DiagnosticLog log(file);
            QVERIFY(!log.active());
            qWarning("not logged");
        }
        QCOMPARE(contents(target), std::string("keep"));
    }
};

int main(int argc, char** argv) {
    return tilvane::testing::run_app_test<TestDiagnosticLog>(argc, argv);
}

#include "test_diagnostic_log.moc"
