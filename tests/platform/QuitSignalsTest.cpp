// The quit signals in a process of their own (the harness): the first asks the main loop to quit; one that
// was ignored when the process started stays ignored; with the main loop not answering, the signals'
// thread gives back in its stead, and a second SIGTERM or SIGINT ends the process at once.
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <csignal>

using quorvel::testing::ChildProcess;

namespace {

class QuitSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "quit_signals_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    static void send(ChildProcess& harness, int signal) { ::kill(pid_t(harness.processId()), signal); }
};

} // namespace

TEST_F(QuitSignals, EachQuitSignalQuitsThroughTheMainLoop) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ChildProcess harness(QUIT_SIGNALS_HARNESS, {});
        ASSERT_GE(harness.waitFor("ready"), 0);
        send(harness, signal);
        ASSERT_GE(harness.waitFor("quit"), 0);
        ASSERT_TRUE(harness.exitsCleanlyWithin(30000));
    }
}

// nohup, or a job started in the background, leaves SIGHUP (and SIGINT) ignored: the terminal closing, or a
// Ctrl+C meant for the foreground, must not end the program. The SIGTERM sent after it is then the first
// quit signal: unanswered, it is followed by the give-back (a second quit signal would have ended the process).
TEST_F(QuitSignals, ASignalIgnoredAtStartStaysIgnored) {
    for (int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(ignored);
        ChildProcess harness(QUIT_SIGNALS_HARNESS, {"stuck"}, {}, [ignored] { std::signal(ignored, SIG_IGN); });
        ASSERT_GE(harness.waitFor("ready"), 0);
        send(harness, ignored);
        send(harness, SIGTERM);
        ASSERT_GE(harness.waitFor("given back"), 0) << "the ignored signal was taken for a quit";
        EXPECT_EQ(harness.state(), QProcess::Running);
    }
}

// A GUI thread that hangs never runs the quit: the signals' thread gives back instead, and a second SIGTERM
// or SIGINT ends the process at once, by that signal. A second SIGHUP changes nothing.
TEST_F(QuitSignals, UnansweredTheSignalsThreadGivesBackAndASecondSignalEndsAtOnce) {
    for (int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second);
        ChildProcess harness(QUIT_SIGNALS_HARNESS, {"stuck"});
        ASSERT_GE(harness.waitFor("ready"), 0);
        send(harness, SIGTERM);
        ASSERT_GE(harness.waitFor("quit"), 0);
        ASSERT_GE(harness.waitFor("given back"), 0);
        send(harness, SIGHUP);
        send(harness, second);
        ASSERT_TRUE(harness.endsWithin(30000)) << "the second signal did not end the process";
        EXPECT_EQ(harness.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(harness.exitCode(), second);
    }
}

// The second signal may come before the main loop has even begun the quit. (Two of the same kind sent
// together would arrive as one: a standard signal pending is not counted twice.)
TEST_F(QuitSignals, ASecondSignalRightAfterTheFirstEndsAtOnce) {
    ChildProcess harness(QUIT_SIGNALS_HARNESS, {"stuck"});
    ASSERT_GE(harness.waitFor("ready"), 0);
    send(harness, SIGINT);
    send(harness, SIGTERM);
    ASSERT_TRUE(harness.endsWithin(30000));
    EXPECT_EQ(harness.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(harness.exitCode() == SIGINT || harness.exitCode() == SIGTERM) << harness.exitCode();
}
