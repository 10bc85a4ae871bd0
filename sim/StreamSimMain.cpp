// kt47-sim: one simulated master unit, with its children, on a byte stream. It
// listens on a unix socket or on a TCP port of 127.0.0.1, reads direct frames
// as the master's USB side receives them and answers them as the simulated bus
// does. KT47_SIM describes the bus (its first master is the one played).
//
// Several peers may be connected at once (QEMU stays connected for the whole
// run; a test or a second tool may connect beside it): each has its own frame
// reader and its own inter-byte timeout, and each frame is answered on the
// connection it came in on. They all talk to the same master, whose exchange
// count (the N of fault=...@N) runs over all of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/Bus.h"
#include "sim/CallLog.h"
#include "sim/StreamFrameReader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes.
constexpr int kExitStopped = 0;       // SIGINT, SIGTERM, or the first peer left under --once
constexpr int kExitCannotServe = 1;   // the socket could not be set up or served
constexpr int kExitBadSetup = 2;      // bad command line or KT47_SIM, or PATH is not ours to take

// A frame left incomplete for this long is dropped.
constexpr int kInterByteTimeoutMs = 200;
// Peers served at once; a connection beyond them is closed as soon as it comes.
constexpr std::size_t kMaxPeers = 16;
// A peer that takes none of its answer for this long is dropped, so that it
// cannot hold up the others.
constexpr int kSendTimeoutMs = 2000;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// What the simulator is and takes: on standard output for --help (exit 0),
// on standard error for a command line without arguments (exit 2).
int Usage(bool asked) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: kt47-sim (--unix PATH | --tcp PORT) [--once] [--control]\n"
                 "       kt47-sim --help\n"
                 "  Plays the first master unit of KT47_SIM (default: master=1;child=12)\n"
                 "  on a unix socket or on 127.0.0.1:PORT (PORT: decimal, 1 to 65535).\n"
                 "  --unix takes PATH only when nothing is there or it is a socket nobody\n"
                 "  listens on (removed first); on exit it removes the socket it made.\n"
                 "  Up to %zu peers at once, each answered on its own connection; one idle\n"
                 "  peer does not hold up another. --once: end when the peer that connected\n"
                 "  first leaves. --control: children come and go on lines of standard\n"
                 "  input, each answered on standard output:\n"
                 "    attach child=ID[,channel:C][,keepid][,refuse][,broadcast]\n"
                 "    detach child=ID[,channel:C]   (or detach ID: on any channel)\n"
                 "    list                          the children attached now\n"
                 "  Exit codes: 0 stopped (signal or --once), 1 cannot listen,\n"
                 "  2 bad command line or KT47_SIM, or PATH in use by something else.\n",
                 kMaxPeers);
    return asked ? kExitStopped : kExitBadSetup;
}

// text quoted for a one-line message: control bytes as \xNN.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int Fail(int exitCode, const std::string& message) {
    std::fprintf(stderr, "kt47-sim: %s\n", message.c_str());
    return exitCode;
}

// A TCP port: decimal digits only, 1 to 65535.
bool ParsePort(const std::string& text, int* port) {
    if (text.empty()) return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = static_cast<int>(value);
    return true;
}

// Descriptors 0, 1 and 2 that were left closed are opened on /dev/null, so
// that no socket takes their number: the log and the banner must never land on
// a peer's connection.
void KeepStandardDescriptorsTaken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

const char* KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a socket";
}

// The listening socket and, on a unix socket, the file it made.
struct Listener {
    int fd = -1;
    std::string path;
    bool madeFile = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// What is at path may go only when it is a socket that nobody listens on:
// a connection to it is refused. 0 when the path is free, else an exit code.
int ClearUnixPath(const std::string& path, const sockaddr_un& address) {
    struct stat existing {};
    if (lstat(path.c_str(), &existing) != 0) return 0;  // nothing there (or bind says why not)
    if (!S_ISSOCK(existing.st_mode)) {
        return Fail(kExitBadSetup, Quoted(path) + " exists and is " + KindOf(existing.st_mode) + "; not removing it");
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe < 0) return Fail(kExitCannotServe, std::string("cannot make a socket: ") + std::strerror(errno));
    // Without waiting: a listener whose queue is full is in use all the same.
    fcntl(probe, F_SETFL, fcntl(probe, F_GETFL) | O_NONBLOCK);
    const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int probeError = errno;
    close(probe);
    if (connected == 0 || probeError == EAGAIN || probeError == EINPROGRESS) {
        return Fail(kExitBadSetup, Quoted(path) + " is a socket in use (something listens on it); not taking it over");
    }
    if (probeError != ECONNREFUSED) {
        return Fail(kExitBadSetup,
                    Quoted(path) + " is a socket that cannot be probed (" + std::strerror(probeError) + "); not removing it");
    }
    if (unlink(path.c_str()) != 0) {
        return Fail(kExitCannotServe, "cannot remove the stale socket " + Quoted(path) + ": " + std::strerror(errno));
    }
    return 0;
}

// 0 and *listener set, or an exit code after a message.
int ListenUnix(const std::string& path, Listener* listener) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return Fail(kExitBadSetup, "unix socket path is " + std::to_string(path.size()) + " bytes long; at most " +
                                       std::to_string(sizeof address.sun_path - 1) + " fit");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (const int refused = ClearUnixPath(path, address)) return refused;

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return Fail(kExitCannotServe, std::string("cannot make a socket: ") + std::strerror(errno));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int bindError = errno;
        close(fd);
        return Fail(kExitCannotServe, "cannot listen on " + Quoted(path) + ": " + std::strerror(bindError));
    }
    listener->fd = fd;
    listener->path = path;
    struct stat made {};
    if (lstat(path.c_str(), &made) == 0) {
        listener->madeFile = true;
        listener->device = made.st_dev;
        listener->inode = made.st_ino;
    }
    return 0;
}

int ListenTcp(int port, Listener* listener) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return Fail(kExitCannotServe, std::string("cannot make a socket: ") + std::strerror(errno));
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int bindError = errno;
        close(fd);
        return Fail(kExitCannotServe,
                    "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(bindError));
    }
    listener->fd = fd;
    return 0;
}

// Removes the socket file only while it is still the one this process made.
void RemoveOwnSocket(const Listener& listener) {
    if (!listener.madeFile) return;
    struct stat now {};
    if (lstat(listener.path.c_str(), &now) != 0) return;
    if (S_ISSOCK(now.st_mode) && now.st_dev == listener.device && now.st_ino == listener.inode) {
        unlink(listener.path.c_str());
    }
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, 0);
        if (sent < 0 && errno == EINTR && !stopRequested) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

struct Peer {
    int fd = -1;
    bool first = false;  // the first peer that connected: --once ends with it
    bool open = true;
    Clock::time_point lastByte;
    sim::StreamFrameReader reader;
};

class Server {
public:
    Server(int listener, sim::MasterUnit& master, bool once, bool control)
        : listener_(listener), master_(master), once_(once), control_(control) {}
    ~Server() {
        for (const auto& peer : peers_) close(peer->fd);
    }

    // Serves until a stop is requested or, under --once, the first peer left.
    // kExitStopped, or kExitCannotServe when waiting itself fails.
    int Run() {
        std::vector<pollfd> watch;
        while (!stopRequested && !(once_ && firstLeft_)) {
            watch.assign(1, pollfd{listener_, POLLIN, 0});
            for (const auto& peer : peers_) watch.push_back(pollfd{peer->fd, POLLIN, 0});
            // Standard input last, while it is open (a negative descriptor is not watched).
            watch.push_back(pollfd{control_ ? STDIN_FILENO : -1, POLLIN, 0});
            const int ready = poll(watch.data(), static_cast<nfds_t>(watch.size()), WaitMs(Clock::now()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Fail(kExitCannotServe, std::string("cannot wait for peers: ") + std::strerror(errno));
            }
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < peers_.size(); ++i) Step(*peers_[i], watch[i + 1].revents, now);
            if ((watch.back().revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadControl();
            DropClosedPeers();
            if ((watch[0].revents & POLLIN) != 0) Accept(now);
        }
        return kExitStopped;
    }

private:
    static constexpr Clock::duration kInterByteTimeout = std::chrono::milliseconds(kInterByteTimeoutMs);

    // Until the earliest partial frame runs out of time; at most the timeout
    // itself, so that a stop request that raced the wait is seen soon.
    int WaitMs(Clock::time_point now) const {
        Clock::duration wait = kInterByteTimeout;
        for (const auto& peer : peers_) {
            if (peer->reader.Buffered() > 0) wait = std::min(wait, peer->lastByte + kInterByteTimeout - now);
        }
        if (wait <= Clock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }

    void Step(Peer& peer, short events, Clock::time_point now) {
        if (peer.reader.Buffered() > 0 && now - peer.lastByte >= kInterByteTimeout) peer.reader.DropPartial();
        if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        std::uint8_t chunk[512];
        const ssize_t got = recv(peer.fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
            peer.open = false;
            return;
        }
        peer.lastByte = now;
        peer.reader.Feed(chunk, static_cast<std::size_t>(got), [&](const std::uint8_t* frame, std::size_t length) {
            if (!peer.open) return;
            const std::vector<std::uint8_t> answer = master_.Exchange(frame, length, ++exchange_);
            // The answer goes first: the log may be slow or gone.
            if (!answer.empty() && !SendAll(peer.fd, answer.data(), answer.size())) peer.open = false;
            std::fprintf(stderr, "kt47-sim: frame %u [%s] -> [%s]\n", exchange_,
                         sim::HexBytes(std::vector<std::uint8_t>(frame, frame + length)).c_str(),
                         sim::HexBytes(answer).c_str());
        });
    }

    // Lines of standard input: attach child=ID[,...], detach child=ID[,...] or
    // detach ID, list. At its end
    // the simulator goes on serving, without them.
    void ReadControl() {
        char chunk[512];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
            control_ = false;
            return;
        }
        controlLine_.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = controlLine_.find('\n')) != std::string::npos;) {
            std::string line = controlLine_.substr(0, end);
            controlLine_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) Control(line);
        }
        if (controlLine_.size() > 4096) controlLine_.clear();  // no line is that long
    }

    void Control(const std::string& line) {
        std::string answer;
        if (line.rfind("attach ", 0) == 0) {
            // The child is read as a bus description would read it.
            sim::Bus scratch;
            std::string error;
            const std::string item = line.substr(7);
            if (item.rfind("child=", 0) != 0 || item.find(';') != std::string::npos ||
                !scratch.Describe(item, &error)) {
                answer = "cannot attach " + Quoted(item) + (error.empty() ? "" : ": " + error);
            } else {
                master_.children.push_back(scratch.Master(0).children.at(0));
                answer = "attached child " + std::to_string(master_.children.back().id);
            }
        } else if (line.rfind("detach ", 0) == 0) {
            // detach child=ID[,channel:C], as attach names it; detach ID on any channel.
            const std::string text = line.substr(7);
            int id = -1, channel = -1;
            if (text.rfind("child=", 0) == 0) {
                sim::Bus scratch;
                std::string error;
                if (text.find(';') == std::string::npos && scratch.Describe(text, &error)) {
                    const sim::ChildUnit& named = scratch.Master(0).children.at(0);
                    id = named.id;
                    channel = text.find("channel:") != std::string::npos ? named.channel : -1;
                }
            } else {
                id = text.empty() || text.size() > 3 ? -1 : 0;
                for (const char c : text) id = id >= 0 && c >= '0' && c <= '9' ? id * 10 + (c - '0') : -1;
            }
            auto it = master_.children.end();
            for (auto child = master_.children.begin(); id >= 0 && id <= 255 && child != master_.children.end();
                 ++child) {
                if (child->id == id && (channel < 0 || child->channel == channel)) {
                    it = child;
                    break;
                }
            }
            if (it == master_.children.end()) {
                answer = "no child " + Quoted(text) + " to detach";
            } else {
                answer = "detached child " + std::to_string(id) +
                         (channel >= 0 ? " on channel " + std::to_string(it->channel) : "");
                master_.children.erase(it);
            }
        } else if (line == "list") {
            answer = master_.children.empty() ? "no children" : "children:";
            for (const sim::ChildUnit& child : master_.children) {
                answer += " " + std::to_string(child.id) + (child.channel != 0 ? "/" + std::to_string(child.channel) : "");
            }
        } else {
            answer = "unknown control line " + Quoted(line) + " (attach child=ID[,...], detach child=ID[,...] or list)";
        }
        std::printf("kt47-sim: %s\n", answer.c_str());
        std::fflush(stdout);
    }

    void DropClosedPeers() {
        for (auto it = peers_.begin(); it != peers_.end();) {
            if ((*it)->open) {
                ++it;
                continue;
            }
            if ((*it)->first) firstLeft_ = true;
            close((*it)->fd);
            it = peers_.erase(it);
        }
    }

    void Accept(Clock::time_point now) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;  // gone before it was taken, or interrupted: the next wait tells
        if (peers_.size() >= kMaxPeers) {
            close(fd);
            return;
        }
        timeval sendTimeout{};
        sendTimeout.tv_sec = kSendTimeoutMs / 1000;
        sendTimeout.tv_usec = (kSendTimeoutMs % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        peer->first = !anyPeerYet_;
        peer->lastByte = now;
        anyPeerYet_ = true;
        peers_.push_back(std::move(peer));
    }

    int listener_;
    sim::MasterUnit& master_;
    bool once_;
    bool control_;
    std::string controlLine_;
    bool anyPeerYet_ = false;
    bool firstLeft_ = false;
    std::uint32_t exchange_ = 0;  // frames received from all peers: the N of fault=...@N
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace

int main(int argc, char** argv) {
    KeepStandardDescriptorsTaken();
    // A closed log or banner pipe must not end the simulator; failed writes are ignored.
    signal(SIGPIPE, SIG_IGN);

    if (argc < 2) return Usage(false);
    std::string unixPath;
    int tcpPort = 0;
    bool haveUnix = false, haveTcp = false, once = false, control = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(true);
        if (arg == "--unix" || arg == "--tcp") {
            if (i + 1 >= argc) return Fail(kExitBadSetup, arg + " needs a value (see kt47-sim without arguments)");
            if (haveUnix || haveTcp) return Fail(kExitBadSetup, "give only one of --unix PATH or --tcp PORT");
            const std::string value = argv[++i];
            if (arg == "--unix") {
                if (value.empty()) return Fail(kExitBadSetup, "--unix needs a path that is not empty");
                unixPath = value;
                haveUnix = true;
            } else {
                if (!ParsePort(value, &tcpPort)) {
                    return Fail(kExitBadSetup, "bad port " + Quoted(value) + " (a decimal number from 1 to 65535)");
                }
                haveTcp = true;
            }
        } else if (arg == "--once") {
            once = true;
        } else if (arg == "--control") {
            control = true;
        } else {
            return Fail(kExitBadSetup, "unknown argument " + Quoted(arg) + " (see kt47-sim without arguments)");
        }
    }
    if (!haveUnix && !haveTcp) return Fail(kExitBadSetup, "give --unix PATH or --tcp PORT");

    sim::Bus& bus = sim::TheBus();
    if (bus.MasterCount() == 0) return Fail(kExitBadSetup, "KT47_SIM describes no master to play");
    sim::MasterUnit& master = bus.Master(0);

    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Listener listener;
    if (const int failed = haveUnix ? ListenUnix(unixPath, &listener) : ListenTcp(tcpPort, &listener)) return failed;
    if (listen(listener.fd, 8) != 0) {
        const int listenError = errno;
        close(listener.fd);
        RemoveOwnSocket(listener);
        return Fail(kExitCannotServe, std::string("cannot listen: ") + std::strerror(listenError));
    }
    std::printf("kt47-sim: listening on %s\n",
                haveUnix ? unixPath.c_str() : ("127.0.0.1:" + std::to_string(tcpPort)).c_str());
    std::fflush(stdout);

    int exitCode = kExitStopped;
    {
        Server server(listener.fd, master, once, control);
        exitCode = server.Run();
    }
    close(listener.fd);
    RemoveOwnSocket(listener);
    return exitCode;
}
