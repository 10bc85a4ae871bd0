// kt47-sim as a process: what it takes on its command line and at its socket
// path, what it answers on the wire, and that it keeps serving whatever its
// peers and its log do. Every wait is bounded; a program still running at the
// end of a test is killed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SpawnedProcess.h"
#include "tests/support/StreamPeer.h"

namespace {

using Bytes = StreamPeer::Bytes;
using Stream = SpawnedProcess::Stream;

const Bytes kGetId{0x05};
const Bytes kMaster7Answer{0x07, 0x64};  // KT47_SIM='master=7': ID 7, status OK
const std::vector<std::string> kMaster7{"KT47_SIM=master=7"};
constexpr int kStartMs = 5000;   // for the program to listen, or to exit
constexpr int kAnswerMs = 2000;  // for an answer
constexpr int kQuietMs = 300;    // to see that nothing (more) comes

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// lstat looks at the path itself, so a symbolic link to a socket does not count as one.
bool IsSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// With lstat a link whose target is gone still exists.
bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Links are unlinked, not followed, so nothing outside the tree is touched. A path that is already
// gone is ignored.
void RemoveTree(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if (DIR* dir = opendir(path.c_str())) {
        // The names are collected and the directory closed before anything is removed, so that
        // deleting does not disturb the listing and no descriptor stays open during the recursion.
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    // Succeeds only once the directory is empty, hence after its entries.
    rmdir(path.c_str());
}

// Gives each test a new directory of its own for sockets and files, and the helpers to start,
// question and stop the simulator. The directory goes after the test with whatever is left in it.
class StreamSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the six X at the end and writes the chosen name over them in place, which
        // is why it gets the string's own buffer.
        std::string name = ::testing::TempDir() + "kt47-sim-XXXXXX";
        ASSERT_NE(mkdtemp(&name[0]), nullptr) << std::strerror(errno);
        dir_ = name;
    }
    void TearDown() override { RemoveTree(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // The caller owns the process through the returned pointer. Unless told otherwise, the
    // simulator plays master 7 and both of its output streams can be read by the test.
    static std::unique_ptr<SpawnedProcess> Start(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env = kMaster7,
                                                 Stream out = Stream::Pipe, Stream err = Stream::Pipe) {
        auto process = std::make_unique<SpawnedProcess>(KT47_STREAM_SIM, args, env, out, err);
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_TRUE(process->Started());
        return process;
    }

    // Stops a program that serves and returns its exit code.
    // Starts kt47-sim on the unix socket at path and asks the master its ID there.
    static std::unique_ptr<SpawnedProcess> StartAndAskOnUnixSocket(const std::string& path) {
        auto sim = Start({"--unix", path});
        // The banner appears once the socket accepts connections, so reading it first avoids
        // connecting too early.
        EXPECT_EQ(sim->ReadOutputLine(kStartMs), "kt47-sim: listening on " + path);
        StreamPeer peer = StreamPeer::ConnectUnix(path, kStartMs);
        EXPECT_TRUE(peer.Connected());
        EXPECT_TRUE(peer.Send(kGetId));
        EXPECT_EQ(peer.Receive(2, kAnswerMs), kMaster7Answer);
        return sim;
    }

    // Asks for an orderly end and gives it 5 s. A negative result means that the program is still
    // running.
    static int Stop(SpawnedProcess& process) {
        process.Signal(SIGTERM);
        return process.WaitExit(kStartMs);
    }

    std::string dir_;
};

// A refusal: exit code 2, nothing on standard output, one line on standard
// error that starts with the program's name and says what was wrong.
void ExpectRefusal(SpawnedProcess& process, const std::string& saying, const std::string& context) {
    const int exitCode = process.WaitExit(kStartMs);
    EXPECT_EQ(exitCode, 2) << context;
    if (exitCode < 0) return;  // still running: its output would only end with the time allowed
    EXPECT_EQ(process.Output(kStartMs), "") << context;
    const std::string error = process.Error(kStartMs);
    // Position 0 means that the text begins with the program's name. Empty output fails here.
    EXPECT_EQ(error.rfind("kt47-sim: ", 0), 0u) << context << ": " << error;
    // The first line break has to be the last character, which rules out a second line.
    EXPECT_EQ(error.find('\n'), error.size() - 1) << context << ": one line, got: " << error;
    EXPECT_NE(error.find(saying), std::string::npos) << context << ": " << error;
}

TEST_F(StreamSimTest, AnswersADirectFrameOnAUnixSocketAndRemovesTheSocketOnExit) {
    const std::string path = Path("master.sock");
    auto sim = StartAndAskOnUnixSocket(path);

    EXPECT_EQ(Stop(*sim), 0);
    EXPECT_FALSE(Exists(path)) << "the socket it made goes with it";
    // Standard error is read after the exit, when the text is complete. The log gives the frame's
    // number, its bytes and the answer in hex.
    EXPECT_EQ(sim->Error(kStartMs), "kt47-sim: frame 1 [05] -> [07 64]\n");
}

TEST_F(StreamSimTest, AnswersADirectFrameOnALoopbackTcpPort) {
    // The port was free a moment ago; should another program take it first,
    // try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = loopback::FreeTcpPort();
        ASSERT_NE(port, 0);
        auto sim = Start({"--tcp", std::to_string(port)});
        const std::string banner = sim->ReadOutputLine(kStartMs);
        // No banner and exit code 1 is how a port in use shows itself, and only that leads to
        // another attempt. Another failure falls through to the assertion below.
        if (banner.empty() && sim->WaitExit(kStartMs) == 1) continue;
        ASSERT_EQ(banner, "kt47-sim: listening on 127.0.0.1:" + std::to_string(port));
        StreamPeer peer = StreamPeer::ConnectTcp(port, kStartMs);
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.Send(kGetId));
        EXPECT_EQ(peer.Receive(2, kAnswerMs), kMaster7Answer);
        EXPECT_EQ(Stop(*sim), 0);
        return;
    }
    FAIL() << "no free port to listen on";
}

TEST_F(StreamSimTest, RefusesABadCommandLineInOneLineWithExitCode2) {
    // 120 characters on top of the directory exceed the 107 bytes that fit into a unix socket
    // address on Linux, where the path field has 108 bytes with its closing zero.
    const std::string tooLong = dir_ + "/" + std::string(120, 's');
    struct Case {
        std::vector<std::string> args;
        std::string saying;
    };
    // Ports are plain decimal from 1 to 65535; unlike the numbers in KT47_SIM, they may not be
    // written in hex. The two listening options exclude each other, and giving the same one twice
    // is refused as well.
    const Case cases[] = {
        {{"--tcp", "abc"}, "bad port 'abc' (a decimal number from 1 to 65535)"},
        {{"--tcp", "0"}, "bad port '0'"},
        {{"--tcp", "70000"}, "bad port '70000'"},
        {{"--tcp", "65536"}, "bad port '65536'"},
        {{"--tcp", "99999999999999999999"}, "bad port '99999999999999999999'"},
        {{"--tcp", ""}, "bad port ''"},
        {{"--tcp", "+4747"}, "bad port '+4747'"},
        {{"--tcp", "-1"}, "bad port '-1'"},
        {{"--tcp", " 4747"}, "bad port ' 4747'"},
        {{"--tcp", "4747x"}, "bad port '4747x'"},
        {{"--tcp", "0x10"}, "bad port '0x10'"},
        {{"--tcp"}, "--tcp needs a value"},
        {{"--unix"}, "--unix needs a value"},
        {{"--unix", ""}, "--unix needs a path"},
        {{"--unix", tooLong}, "unix socket path is " + std::to_string(tooLong.size()) + " bytes long; at most 107 fit"},
        {{"--unix", Path("a.sock"), "--tcp", "4747"}, "only one of --unix PATH or --tcp PORT"},
        {{"--tcp", "4747", "--tcp", "4748"}, "only one of --unix PATH or --tcp PORT"},
        {{"--once"}, "give --unix PATH or --tcp PORT"},
        {{"--listen", "4747"}, "unknown argument '--listen'"},
    };
    for (const Case& c : cases) {
        std::string context;
        for (const std::string& arg : c.args) context += "[" + arg + "] ";
        auto sim = Start(c.args);
        ExpectRefusal(*sim, c.saying, context);
    }
    // A refused command line must leave nothing behind, not even the socket of the option that was
    // valid by itself.
    EXPECT_FALSE(Exists(Path("a.sock")));
    EXPECT_FALSE(Exists(tooLong));

    auto bare = Start({});
    EXPECT_EQ(bare->WaitExit(kStartMs), 2);
    const std::string usage = bare->Error(kStartMs);
    // No arguments at all bring the usage text instead of a one-line refusal, still with exit code
    // 2. Only its beginning is pinned, so the explanations after it may change.
    EXPECT_EQ(usage.rfind("usage: kt47-sim (--unix PATH | --tcp PORT) [--once] [--control]\n       kt47-sim --help\n", 0),
              0u)
        << usage;
    // --help: the same text, asked for, on standard output and exit 0.
    for (const char* help : {"--help", "-h"}) {
        auto asked = Start({help});
        EXPECT_EQ(asked->WaitExit(kStartMs), 0);
        EXPECT_EQ(asked->Output(kStartMs), usage);
        EXPECT_EQ(asked->Error(kStartMs), "");
    }

    // "none" is a valid description, but there would be nobody to answer at the socket, so the
    // program refuses before it creates one.
    auto noMaster = Start({"--unix", Path("none.sock")}, {"KT47_SIM=none"});
    ExpectRefusal(*noMaster, "KT47_SIM describes no master to play", "KT47_SIM=none");
    EXPECT_FALSE(Exists(Path("none.sock")));
}

TEST_F(StreamSimTest, LeavesAnythingButAStaleSocketAtItsPathAlone) {
    // One path for each kind of thing that may be in the way. The name with a line break checks
    // that the refusal stays on one line: the break is printed as \x0A.
    const std::string file = Path("file"), directory = Path("dir"), link = Path("link"), live = Path("live.sock"),
                      stale = Path("stale.sock"), oddName = Path("odd\nname");
    std::ofstream(file) << "keep me\n";
    std::ofstream(oddName) << "keep me too\n";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_TRUE(loopback::MakeStaleUnixSocket(stale));
    ASSERT_EQ(symlink(stale.c_str(), link.c_str()), 0);  // a link even to a stale socket is not taken
    // The test itself listens here, which makes this socket live, in contrast to the stale one
    // that nobody serves.
    const int listener = loopback::ListenUnix(live);
    ASSERT_GE(listener, 0);

    struct Case {
        std::string path;
        std::string saying;
    };
    const Case cases[] = {
        {file, "'" + file + "' exists and is a regular file; not removing it"},
        {directory, "'" + directory + "' exists and is a directory; not removing it"},
        {link, "'" + link + "' exists and is a symbolic link; not removing it"},
        {live, "'" + live + "' is a socket in use (something listens on it); not taking it over"},
        {oddName, "'" + dir_ + "/odd\\x0Aname' exists and is a regular file"},  // still one line
    };
    for (const Case& c : cases) {
        auto sim = Start({"--unix", c.path});
        ExpectRefusal(*sim, c.saying, c.path);
    }
    // The refusals alone are not enough: the contents and types are checked to show that nothing
    // was replaced on the way.
    EXPECT_EQ(ReadFile(file), "keep me\n");
    EXPECT_EQ(ReadFile(oddName), "keep me too\n");
    struct stat info {};
    EXPECT_TRUE(lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    EXPECT_TRUE(lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    // The stale socket was reachable only through the link, and refusing the link must spare its
    // target too.
    EXPECT_TRUE(IsSocket(stale));
    EXPECT_TRUE(IsSocket(live));
    StreamPeer toLive = StreamPeer::ConnectUnix(live, kAnswerMs);
    EXPECT_TRUE(toLive.Connected()) << "the live socket still listens";
    close(listener);
}

TEST_F(StreamSimTest, RemovesAStaleSocketAndListensInItsPlace) {
    const std::string path = Path("stale.sock");
    ASSERT_TRUE(loopback::MakeStaleUnixSocket(path));
    ASSERT_TRUE(IsSocket(path));
    // Getting an answer at the same path shows that the new socket took the place of the stale
    // one.
    auto sim = StartAndAskOnUnixSocket(path);
    EXPECT_EQ(Stop(*sim), 0);
    EXPECT_FALSE(Exists(path));
}

TEST_F(StreamSimTest, SaysWhyItCannotListenWithExitCode1) {
    // The directory "missing" does not exist, so binding fails with ENOENT. Exit code 1 stands for
    // a failure to listen, 2 for a command line or path that is refused beforehand.
    const std::string missing = Path("missing/master.sock");
    auto onUnix = Start({"--unix", missing});
    EXPECT_EQ(onUnix->WaitExit(kStartMs), 1);
    EXPECT_EQ(onUnix->Error(kStartMs),
              "kt47-sim: cannot listen on '" + missing + "': " + std::strerror(ENOENT) + "\n");

    int port = 0;
    // Port 0 lets the system choose a free port, which comes back in port. The listener stays open
    // until the simulator has failed, or the port would be free again.
    const int taken = loopback::ListenTcp(0, &port);
    ASSERT_GE(taken, 0);
    auto onTcp = Start({"--tcp", std::to_string(port)});
    EXPECT_EQ(onTcp->WaitExit(kStartMs), 1);
    EXPECT_EQ(onTcp->Error(kStartMs), "kt47-sim: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                          std::strerror(EADDRINUSE) + "\n");
    // The banner must not appear when listening failed, because callers take it as the sign to
    // connect.
    EXPECT_EQ(onTcp->Output(kStartMs), "");
    close(taken);
}

TEST_F(StreamSimTest, OnExitRemovesOnlyTheSocketItMade) {
    const std::string path = Path("master.sock");
    auto sim = Start({"--unix", path});
    ASSERT_EQ(sim->ReadOutputLine(kStartMs), "kt47-sim: listening on " + path);
    // Someone else takes the path while it runs.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(path) << "someone else's\n";
    EXPECT_EQ(Stop(*sim), 0);
    EXPECT_EQ(ReadFile(path), "someone else's\n");
}

TEST_F(StreamSimTest, KeepsAnsweringWhenItsLogOrBannerCannotBeWritten) {
    struct Case {
        const char* name;
        Stream out;
        Stream err;
    };
    // Writing to a pipe whose reader is gone raises SIGPIPE, which ends a process by default, and
    // writing to a closed stream fails. Neither may stop the simulator from serving.
    const Case cases[] = {
        {"standard error closed", Stream::Pipe, Stream::Closed},
        {"standard error's reader gone", Stream::Pipe, Stream::ReaderGone},
        {"standard output and error closed", Stream::Closed, Stream::Closed},
        {"standard output's and error's readers gone", Stream::ReaderGone, Stream::ReaderGone},
    };
    for (const Case& c : cases) {
        const std::string path = Path("master.sock");
        auto sim = Start({"--unix", path}, kMaster7, c.out, c.err);
        // The banner cannot be read in some of these cases, so the connection attempt gets the
        // whole start time instead.
        StreamPeer peer = StreamPeer::ConnectUnix(path, kStartMs);
        ASSERT_TRUE(peer.Connected()) << c.name;
        for (int frame = 1; frame <= 2; ++frame) {
            ASSERT_TRUE(peer.Send(kGetId)) << c.name;
            EXPECT_EQ(peer.Receive(2, kAnswerMs), kMaster7Answer) << c.name << ", frame " << frame;
        }
        // A new socket gets the lowest free descriptor. If standard error is closed, that could be
        // number 2, and log text would then go to the peer between the answers.
        EXPECT_EQ(peer.Receive(1, kQuietMs), Bytes{}) << c.name << ": nothing but answers on the wire";
        EXPECT_TRUE(sim->Running()) << c.name;
        EXPECT_EQ(Stop(*sim), 0) << c.name;
        // The next case uses the same path again, so it has to be gone by now.
        EXPECT_FALSE(Exists(path)) << c.name;
    }
}

TEST_F(StreamSimTest, AnIdlePeerDoesNotHoldUpAnotherAndTheyShareOneExchangeCount) {
    const std::string path = Path("master.sock");
    // The second frame the master receives, from whichever peer, gets no answer.
    auto sim = Start({"--unix", path}, {"KT47_SIM=master=7;fault=silent@2"});
    ASSERT_EQ(sim->ReadOutputLine(kStartMs), "kt47-sim: listening on " + path);
    StreamPeer idle = StreamPeer::ConnectUnix(path, kStartMs);
    ASSERT_TRUE(idle.Connected());
    StreamPeer second = StreamPeer::ConnectUnix(path, kStartMs);
    ASSERT_TRUE(second.Connected());

    const auto asked = std::chrono::steady_clock::now();
    // The first peer is connected but silent. A simulator that served one peer at a time would be
    // stuck waiting for it.
    ASSERT_TRUE(second.Send(kGetId));
    EXPECT_EQ(second.Receive(2, kAnswerMs), kMaster7Answer) << "frame 1, while the first peer says nothing";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kAnswerMs));

    ASSERT_TRUE(idle.Send(kGetId));
    EXPECT_EQ(idle.Receive(2, kQuietMs), Bytes{}) << "frame 2 is the silent one";
    ASSERT_TRUE(second.Send(kGetId));
    EXPECT_EQ(second.Receive(2, kAnswerMs), kMaster7Answer) << "frame 3";
    // Frame 3 was answered to the second peer; nothing of it may reach the first, which is still
    // without its own answer.
    EXPECT_EQ(idle.Receive(1, kQuietMs), Bytes{}) << "answers go only to the peer that asked";

    EXPECT_EQ(Stop(*sim), 0);
    // The silent frame is logged as well, with an empty answer, so the log's numbers match the
    // fault's count.
    EXPECT_EQ(sim->Error(kStartMs),
              "kt47-sim: frame 1 [05] -> [07 64]\n"
              "kt47-sim: frame 2 [05] -> []\n"
              "kt47-sim: frame 3 [05] -> [07 64]\n");
}

TEST_F(StreamSimTest, EachPeerHasItsOwnFrameInProgressDroppedAfter200Ms) {
    const std::string path = Path("master.sock");
    auto sim = Start({"--unix", path});
    StreamPeer first = StreamPeer::ConnectUnix(path, kStartMs);
    StreamPeer second = StreamPeer::ConnectUnix(path, kStartMs);
    ASSERT_TRUE(first.Connected() && second.Connected());

    // The start of a relay (code 8, one record of it announced), then nothing more.
    ASSERT_TRUE(first.Send({0x08, 0x01}));
    ASSERT_TRUE(second.Send(kGetId));
    EXPECT_EQ(second.Receive(2, kAnswerMs), kMaster7Answer) << "not taken as part of the other's relay";

    // Twice the 200 ms after which a partial frame is dropped, to leave room for a slow machine.
    // Without the drop, the 05 sent next would continue the relay instead of being answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(first.Send(kGetId));
    EXPECT_EQ(first.Receive(2, kAnswerMs), kMaster7Answer) << "the idle half-frame was dropped";
    EXPECT_EQ(Stop(*sim), 0);
}

TEST_F(StreamSimTest, OnceEndsWhenThePeerThatConnectedFirstLeaves) {
    const std::string path = Path("master.sock");
    auto sim = Start({"--unix", path, "--once"});
    StreamPeer first = StreamPeer::ConnectUnix(path, kStartMs);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Send(kGetId));  // it is served, so it was taken first
    ASSERT_EQ(first.Receive(2, kAnswerMs), kMaster7Answer);

    StreamPeer later = StreamPeer::ConnectUnix(path, kStartMs);
    ASSERT_TRUE(later.Connected());
    ASSERT_TRUE(later.Send(kGetId));
    EXPECT_EQ(later.Receive(2, kAnswerMs), kMaster7Answer);
    later.Close();
    // Gives the simulator time to notice that the later peer has left, so that a wrong exit would
    // show in the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim->Running()) << "a later peer leaving does not end it";
    ASSERT_TRUE(first.Send(kGetId));
    EXPECT_EQ(first.Receive(2, kAnswerMs), kMaster7Answer);

    first.Close();
    // No signal is sent here: the program ends by itself once the first peer is gone, and removes
    // its socket as it does after SIGTERM.
    EXPECT_EQ(sim->WaitExit(kStartMs), 0);
    EXPECT_FALSE(Exists(path));
}

}  // namespace
