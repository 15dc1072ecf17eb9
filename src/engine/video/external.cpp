// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/video/external.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tilvane {

// Runs a child process to its end with its unwanted output sent to the null device. Both
// run_program forms share one polling loop, the flag form by wrapping its flag in a function.
// make_quiet has to come before start(), since redirections and creation flags apply only to a
// process not yet started.
void make_quiet(QProcess& process, bool keep_output) {
    if (!keep_output) process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::optional<int> timeout_ms, const std::atomic<bool>* cancel,
                          bool keep_output) {
    // A null flag reads as never cancelled.
    return run_program(
        program, args, timeout_ms, [cancel] { return cancel && cancel->load(); }, keep_output);
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::optional<int> timeout_ms, const std::function<bool()>& cancelled,
                          bool keep_output) {
    ProgramResult result;
    QProcess process;
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    make_quiet(process, keep_output);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QString::fromStdString(program), list);
    if (!process.waitForStarted(-1)) return result;
    result.started = true;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Short waits let the timeout and cancel be checked between them, so a limit of 120 ms
        // takes effect at about 150 ms.
        if (process.waitForFinished(50)) break;
        // waitForFinished also returns false for a process that has already ended.
        if (process.state() == QProcess::NotRunning) break;
        const bool late = timeout_ms && clock.elapsed() >= *timeout_ms;
        const bool stop = cancelled && cancelled();
        if (late || stop) {
            process.kill();
            process.waitForFinished(-1);
            // Both may be set at once; exit_code stays -1 and output empty.
            result.timed_out = late;
            result.cancelled = stop;
            return result;
        }
    }
    if (keep_output) result.output = process.readAllStandardOutput().toStdString();
    // After a crash exit_code keeps its -1.
    if (process.exitStatus() == QProcess::NormalExit) result.exit_code = process.exitCode();
    return result;
}

}  // namespace tilvane
