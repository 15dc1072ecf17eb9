// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/diagnostic_log.hpp"

#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QString>
#include <QtGlobal>

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// Sends Qt's messages and the process's stdout and stderr to one log file while a DiagnosticLog
// lives. The constructor moves an oversized log aside, opens and checks the file, saves the two
// standard streams, redirects them and installs write_message last; the destructor takes the
// handler away first and then restores the streams. write_message is a plain function with no
// object to ask, so it finds the descriptor in this variable, which is -1 when there is no log to
// write to.
int log_fd_in_use = -1;

const char* level_name(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "debug";
        case QtInfoMsg:
            return "info";
        case QtWarningMsg:
            return "warning";
        case QtCriticalMsg:
            return "critical";
        case QtFatalMsg:
            return "fatal";
    }
    return "message";
}

// One line per message, written whole with one write() so lines from
// several threads never interleave.
void write_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (log_fd_in_use < 0) return;
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() +
                            ' ' + level_name(type) + ": " + text.toUtf8() + '\n';
    [[maybe_unused]] const ssize_t n = ::write(log_fd_in_use, line.constData(), line.size());
}

}  // namespace

DiagnosticLog::DiagnosticLog(fs::path file, std::uintmax_t keep_bytes) : file_(std::move(file)) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    // A log of exactly keep_bytes stays. The rename replaces an earlier ".old", so one old log is
    // kept at most.
    if (fs::is_regular_file(file_, ec) && fs::file_size(file_, ec) > keep_bytes)
        fs::rename(file_, fs::path(file_.string() + ".old"), ec);
    // Never a FIFO, device or link in the log's place: opened without
    // waiting for a reader, and given up unless it is a regular file.
    log_fd_ = ::open(file_.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (log_fd_ < 0) return;
    struct stat st {};
    if (::fstat(log_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(log_fd_);
        // Makes active() false and lets the destructor return at once.
        log_fd_ = -1;
        return;
    }
    ::fcntl(log_fd_, F_SETFL, O_APPEND);
    // Text still buffered belongs to the old streams and must leave before they are redirected.
    std::fflush(stdout);
    std::fflush(stderr);
    // Numbers from 3 up keep the copies off the standard descriptors, and close-on-exec keeps them
    // out of programs started later.
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(log_fd_, STDOUT_FILENO);
    ::dup2(log_fd_, STDERR_FILENO);
    log_fd_in_use = log_fd_;
    qInstallMessageHandler(write_message);
}

DiagnosticLog::~DiagnosticLog() {
    if (log_fd_ < 0) return;
    qInstallMessageHandler(nullptr);
    log_fd_in_use = -1;
    // Flushed while the streams still lead to the log, so buffered text lands there and not in the
    // terminal.
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) {
        ::dup2(saved_out_, STDOUT_FILENO);
        ::close(saved_out_);
    }
    if (saved_err_ >= 0) {
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_err_);
    }
    ::close(log_fd_);
}

fs::path DiagnosticLog::default_file() {
    // The XDG state folder: logs are neither settings nor a cache.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // An empty or relative XDG_STATE_HOME is ignored in favour of ~/.local/state.
    const fs::path dir = !state.isEmpty() && fs::path(state.toStdString()).is_absolute()
                             ? fs::path(state.toStdString())
                             : fs::path(QDir::homePath().toStdString()) / ".local" / "state";
    return dir / "tilvane" / "tilvane.log";
}

}  // namespace tilvane
