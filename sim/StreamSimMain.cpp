// kt47-sim: one simulated master unit, with its children, on a byte stream. It
// listens on a unix socket or on a TCP port of 127.0.0.1, reads direct frames
// as the master's USB side receives them and answers them as the simulated bus
// does. KT47_SIM describes the bus (its first master is the one played).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/Bus.h"
#include "sim/CallLog.h"
#include "sim/StreamFrameReader.h"

namespace {

// A frame left incomplete for this long is dropped.
constexpr int kInterByteTimeoutMs = 200;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: kt47-sim (--unix PATH | --tcp PORT) [--once]\n"
                 "  Plays the first master unit of KT47_SIM (default: master=1;child=12)\n"
                 "  on a unix socket or on 127.0.0.1:PORT. --once: end when the first peer leaves.\n");
    return 2;
}

int Listen(const std::string& unixPath, int tcpPort) {
    int fd = -1;
    if (!unixPath.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (unixPath.size() >= sizeof address.sun_path) return -1;
        std::strcpy(address.sun_path, unixPath.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        unlink(unixPath.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    }
    return listen(fd, 1) == 0 ? fd : -1;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Serve(int peer, sim::MasterUnit& master, std::uint32_t& exchange) {
    sim::StreamFrameReader reader;
    std::uint8_t chunk[512];
    bool open = true;
    while (open && !stopRequested) {
        pollfd watch{peer, POLLIN, 0};
        const int ready = poll(&watch, 1, kInterByteTimeoutMs);
        if (ready == 0) {
            reader.DropPartial();
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t got = recv(peer, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        reader.Feed(chunk, static_cast<std::size_t>(got), [&](const std::uint8_t* frame, std::size_t length) {
            const std::vector<std::uint8_t> answer = master.Exchange(frame, length, ++exchange);
            std::fprintf(stderr, "kt47-sim: frame %u [%s] -> [%s]\n", exchange,
                         sim::HexBytes(std::vector<std::uint8_t>(frame, frame + length)).c_str(),
                         sim::HexBytes(answer).c_str());
            if (!answer.empty() && !SendAll(peer, answer.data(), answer.size())) open = false;
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string unixPath;
    int tcpPort = -1;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--unix" && i + 1 < argc) {
            unixPath = argv[++i];
        } else if (arg == "--tcp" && i + 1 < argc) {
            tcpPort = std::atoi(argv[++i]);
        } else if (arg == "--once") {
            once = true;
        } else {
            return Usage();
        }
    }
    if (unixPath.empty() == (tcpPort < 0) || tcpPort > 65535) return Usage();

    sim::Bus& bus = sim::TheBus();
    if (bus.MasterCount() == 0) {
        std::fprintf(stderr, "kt47-sim: KT47_SIM describes no master to play\n");
        return 2;
    }
    sim::MasterUnit& master = bus.Master(0);

    struct sigaction action{};
    action.sa_handler = RequestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int listener = Listen(unixPath, tcpPort);
    if (listener < 0) {
        std::fprintf(stderr, "kt47-sim: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("kt47-sim: listening on %s\n", unixPath.empty() ? ("127.0.0.1:" + std::to_string(tcpPort)).c_str()
                                                                  : unixPath.c_str());
    std::fflush(stdout);

    std::uint32_t exchange = 0;
    while (!stopRequested) {
        const int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) {
            if (errno == EINTR) continue;
            break;
        }
        Serve(peer, master, exchange);
        close(peer);
        if (once) break;
    }
    close(listener);
    if (!unixPath.empty()) unlink(unixPath.c_str());
    return 0;
}
