#pragma once
// A helper process for end-to-end tests (probe window, tray host, the program under test) whose output
// lines can be awaited. It dies with the test process, and is killed when this is destroyed.
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <sys/prctl.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

class ChildProcess {
public:
    // `inChild` runs in the child before it starts the program (say, to ignore a signal there).
    ChildProcess(const QString& program, const QStringList& arguments, QProcessEnvironment environment = {},
                 std::function<void()> inChild = {}) {
        process_.setChildProcessModifier([inChild] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (inChild) inChild();
        });
        if (!environment.isEmpty()) process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(program, arguments);
    }
    ~ChildProcess() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for a line starting with `prefix`, from line number `from` on; its index, or -1.
    int waitFor(const std::string& prefix, std::size_t from = 0, int timeoutMs = 30000) {
        return waitForMatch([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, from, timeoutMs);
    }
    // Waits for a line equal to `line`, from line number `from` on; its index, or -1.
    int waitForLine(const std::string& line, std::size_t from = 0, int timeoutMs = 30000) {
        return waitForMatch([&](const std::string& seen) { return seen == line; }, from, timeoutMs);
    }
    const std::vector<std::string>& lines() {
        read();
        return lines_;
    }
    // The lines read so far, without reading more.
    const std::vector<std::string>& linesRead() const { return lines_; }
    std::string errors() { return process_.readAllStandardError().toStdString(); }
    bool started() { return process_.waitForStarted(); }
    QProcess::ProcessState state() const { return process_.state(); }
    qint64 processId() const { return process_.processId(); }
    // Waits for the process to end; true when it has.
    bool endsWithin(int timeoutMs) {
        return process_.waitForFinished(timeoutMs) || process_.state() == QProcess::NotRunning;
    }
    QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
    // The exit status, or the signal that ended a crashed process.
    int exitCode() const { return process_.exitCode(); }
    // Waits for the process to end; true when it exited normally with status 0.
    bool exitsCleanlyWithin(int timeoutMs) {
        return endsWithin(timeoutMs) && exitStatus() == QProcess::NormalExit && exitCode() == 0;
    }

private:
    int waitForMatch(const std::function<bool(const std::string&)>& matches, std::size_t from, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        for (std::size_t seen = from;;) {
            read();
            for (; seen < lines_.size(); ++seen)
                if (matches(lines_[seen])) return int(seen);
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return -1;
            process_.waitForReadyRead(int(std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime()))));
        }
    }
    // Lines may already sit in the buffer: an event loop lets QProcess read the pipe too.
    void read() {
        while (process_.canReadLine()) {
            QByteArray raw = process_.readLine();
            lines_.push_back(raw.chopped(raw.endsWith('\n') ? 1 : 0).toStdString());
        }
    }

    QProcess process_;
    std::vector<std::string> lines_;
};

} // namespace quorvel::testing
