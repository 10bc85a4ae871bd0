// kt47-sim --control: children attached and detached on lines of standard
// input, in wall time, as a peer on the socket sees them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/ProcessRunner.h"
#include "tests/support/StreamPeer.h"

namespace {

using Bytes = StreamPeer::Bytes;

// A relay of one record that asks the child at address 255 for its ID. The answer depends on how
// many children are attached and how they treat 255.
const Bytes kGetId255 = {0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
// The piece has length 0, yet the master's status is still 0x64: reaching no child is not a
// failure of the relay.
const Bytes kNobody = {0x00, 0xFF, 0x00, 0x00, 0x64};
const Bytes kChild12 = {0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64};
// Two answers at once garble each other, which shows as an inverted checksum: 0x70 becomes 0x8F.
// The length and the master's status look normal, so only the checksum gives it away.
const Bytes kCollision = {0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x8F, 0x64};

// Waits until the file holds text, or 5 s.
bool AppearsIn(const std::string& path, const std::string& text) {
    // 500 rounds of 10 ms. The file is read anew each time because the simulator is still writing
    // to it.
    for (int i = 0; i < 500; ++i) {
        if (ReadWholeFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StreamSimControl, ChildrenComeAndGoOnLinesOfStandardInput) {
    // The process ID keeps test runs at the same time from sharing a socket or an output file.
    const std::string base = ::testing::TempDir() + "kt47-sim-control-" + std::to_string(getpid());
    const std::string socket = base + ".sock", out = base + ".out";
    std::remove(socket.c_str());
    std::remove(out.c_str());
    // exec replaces the shell with the simulator, so the forked process ID is the simulator's own
    // and the signal and the wait at the end reach it directly.
    const std::string command = "KT47_SIM='master=1;child=40' exec '" + std::string(KT47_STREAM_SIM) + "' --unix '" +
                                socket + "' --control > '" + out + "' 2>/dev/null";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t process = fork();
    ASSERT_GE(process, 0);
    if (process == 0) {
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        // The child must give up its copy of the write end, or its standard input would not end
        // when the test closes the control pipe.
        close(ends[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell cannot be started. _exit skips the exit handlers and buffers
        // inherited from the test program.
        _exit(127);
    }
    close(ends[0]);
    int control = ends[1];
    auto say = [&control](const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(control, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // Connecting has to wait until the simulator listens.
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: listening on"));
    StreamPeer peer = StreamPeer::ConnectUnix(socket, 5000);
    ASSERT_TRUE(peer.Connected());
    auto ask = [&peer](std::size_t expect) {
        EXPECT_TRUE(peer.Send(kGetId255));
        return peer.Receive(expect, 2000);
    };

    // The one child answers at 255; beside a second one, nobody does.
    EXPECT_EQ(ask(kChild12.size()), (Bytes{0x00, 0xFF, 0x03, 0x00, 0x28, 0x64, 0x8C, 0x64}));
    say("attach child=12");
    // Control lines and socket frames travel separately, so the test waits for the confirmation
    // before it asks; otherwise the question could overtake the change.
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: attached child 12\n"));
    EXPECT_EQ(ask(kNobody.size()), kNobody);
    say("detach 40");
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: detached child 40\n"));
    EXPECT_EQ(ask(kChild12.size()), kChild12);
    // Two fresh modules at once collide at 255.
    say("detach 12");
    say("attach child=12,broadcast");
    say("attach child=12,broadcast");
    // "attached child 12" is already in the file from before. Looking for the three lines in a row
    // matches only the new ones and checks their order too.
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: detached child 12\nkt47-sim: attached child 12\nkt47-sim: attached child 12\n"));
    EXPECT_EQ(ask(kCollision.size()), kCollision);
    // Three detaches for two children: one child leaves per line, and the third finds nobody. The
    // bad lines after it are reported, and the simulator goes on reading.
    say("detach 12");
    say("detach 12");
    say("detach 12");
    say("attach child=x");
    say("hello");
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: no child '12' to detach\n"
                               "kt47-sim: cannot attach 'child=x': bad child ID 'x'\n"
                               "kt47-sim: unknown control line 'hello' (attach child=ID[,...], detach child=ID[,...] "
                               "or list)\n"));
    EXPECT_EQ(ask(kNobody.size()), kNobody);

    // detach takes the child as attach names it, its channel included; list
    // tells what is attached.
    say("list");
    say("attach child=20,channel:2");
    say("attach child=20");
    say("list");
    // ID 20 is attached twice, but not on channel 1, so nothing is removed. The channel must match
    // as well as the ID.
    say("detach child=20,channel:1");
    say("detach child=20,channel:2");
    say("list");
    say("detach child=20");
    say("list");
    ASSERT_TRUE(AppearsIn(out, "kt47-sim: no children\n"
                               "kt47-sim: attached child 20\n"
                               "kt47-sim: attached child 20\n"
                               "kt47-sim: children: 20/2 20\n"
                               "kt47-sim: no child 'child=20,channel:1' to detach\n"
                               "kt47-sim: detached child 20 on channel 2\n"
                               "kt47-sim: children: 20\n"
                               "kt47-sim: detached child 20\n"
                               "kt47-sim: no children\n"));

    // The end of standard input ends the control, not the simulator.
    close(control);
    // Gives the simulator time to notice the end of its input; asking at once could succeed before
    // it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ask(kNobody.size()), kNobody);
    kill(process, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(process, &status, 0), process);
    // SIGTERM must lead to an orderly exit with code 0, not to death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::remove(out.c_str());
}

}  // namespace
