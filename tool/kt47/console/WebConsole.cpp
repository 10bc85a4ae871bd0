/*
 * Runs the web console on the thread that calls Serve: it checks each request, answers page files
 * and errors there, and opens event streams. Requests for the bus go to a worker thread through
 * BusQueue, and their answers come back through Reply::Send. Listen must succeed before Serve,
 * which uses the socket that Listen made. Serve then creates the token, the runner and the access
 * check, and runs the io_context until a timer notices a stop signal.
 */
#include "tool/kt47/console/WebConsole.h"

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves this declaration to the program; OpenBrowser passes it on, so the browser starts
// with this program's environment.
extern char** environ;
#endif

#include "tool/common/ExitCode.h"
#include "tool/kt47/StopSignal.h"
#include "tool/kt47/console/Access.h"
#include "tool/kt47/console/ConsoleApi.h"
#include "tool/kt47/console/HttpServer.h"
#include "tool/kt47/console/PageFiles.h"
#include "tool/kt47/console/SessionToken.h"

namespace console {

namespace {

// The bus's requests, answered one after the other on a thread of their own
// (the server's thread never waits for the bus). Bounded: a request past
// the bound is answered 503 at once.
class BusQueue {
public:
    // Counts waiting jobs only: with one job running, 32 more are taken and the next is refused.
    static constexpr std::size_t kMaxWaiting = 32;

    BusQueue() : thread_([this] { Work(); }) {}
    // Waits for the job in hand to finish; jobs still waiting are dropped without being run.
    ~BusQueue() {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            ending_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    bool Add(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            if (jobs_.size() >= kMaxWaiting) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(lock_);
                wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
                // Checked before the queue, so that ending does not first work through what is
                // waiting.
                if (ending_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run without the lock, so that Add does not keep the server's thread waiting while a
            // job uses the bus.
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    // Declared last: the thread starts in the constructor and uses the members above at once, so
    // they must exist by then.
    std::thread thread_;
};

void OpenBrowser(const std::string& url) {
#ifdef _WIN32
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // No shell: the address is one argument of xdg-open.
    pid_t pid = 0;
    char program[] = "xdg-open";
    // argv takes pointers to writable characters, hence a copy of the address.
    std::string argument = url;
    char* argv[] = {program, &argument[0], nullptr};
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) {
        // Collects the child when it exits, so that it does not stay a zombie while the console
        // runs, without making Serve wait for it.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } else {
        std::fprintf(stderr, "kt47: serve: could not start xdg-open; open the address above yourself\n");
    }
#endif
}

const char kNotAuthorised[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>kt47 console</title></head>"
    "<body><h1>Not authorised</h1><p>This token is not this server's. Open the address that <code>kt47 serve</code>"
    " printed, with its token.</p>"
    "</body></html>\n";

}  // namespace

// The listening server, whose requests go to the handler that Serve sets
// (none is read before it runs).
struct WebConsole::Socket {
    // Declared first so that it is destroyed last: the server's destructor still closes sockets
    // that belong to it.
    asio::io_context io;
    HttpServer::Handler handle;
    // The lambda looks up handle at each request, so Serve can set it after the server has been
    // made.
    HttpServer server{io, [this](const HttpRequest& request, const HttpServer::Reply& reply) { handle(request, reply); },
                      HttpServer::Limits{}};
};

// Made by Listen alone: every command line makes its commands, serve's too.
WebConsole::WebConsole() = default;
// Defined here because deleting a Socket needs its full definition, which the header does not
// have.
WebConsole::~WebConsole() = default;

std::string WebConsole::Listen(const ServeSettings& settings) {
    socket_ = std::make_unique<Socket>();
    std::string error;
    // The system already queues clients from here on, but none is accepted until Serve runs the
    // io_context.
    return socket_->server.Listen(settings.bind, settings.port, &error) ? "" : error;
}

int WebConsole::Serve(tool::Context& context, const ServeSettings& settings) {
    const std::string token = NewSessionToken();
    if (token.empty()) {
        return context.output.Fail(tool::kExitCommunication,
                                   "serve: the system gave no random bytes for the token; nothing was served");
    }
    asio::io_context& io = socket_->io;
    HttpServer* server = &socket_->server;
    Kt47Runner runner(context);
    const BackgroundRun::Publish publish = [&server](const nlohmann::json& event) {
        // Without indentation the dump is one line, as an event needs. Text that is not valid
        // UTF-8 gets replacement characters instead of making dump throw.
        server->Publish(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    BackgroundRun station(runner, publish, "station");
    BackgroundRun watch(runner, publish, "watch");
    ConsoleApi api(runner, station, watch, settings.logDir);
    // Filled in below, once the bound port is known; the handler refers to this variable and reads
    // it at each request.
    std::unique_ptr<Access> access;
    // Declared after api, which its jobs use by reference, so the worker is joined before api goes
    // on every way out.
    std::unique_ptr<BusQueue> queue = std::make_unique<BusQueue>();

    const auto handle = [&](const HttpRequest& request, const HttpServer::Reply& reply) {
        // A shorter path is no error here: "/api" simply compares unequal and is looked up as a
        // page file.
        const bool apiRequest = request.path.compare(0, 5, "/api/") == 0;
        const int refusal = access->Refusal(request, apiRequest);
        if (refusal != 0) {
            // Any refusal but 401 is told apart by its headers: an Origin header together with
            // this server's own host means the origin was at fault, otherwise the address was.
            reply.Send(ErrorResponse(refusal, refusal == 401 ? "this needs the console's token"
                                              : request.Header("origin") != nullptr && access->HostIsOurs(request)
                                                  ? "a change must come from the console's own page"
                                                  : "not this server's address"));
            return;
        }
        if (!apiRequest) {
            if (request.method != "GET") {
                reply.Send(ErrorResponse(405, "the page takes GET"));
                return;
            }
            const PageFile* file = FindPageFile(request.path);
            if (file == nullptr) {
                reply.Send(ErrorResponse(404, "no such page"));
                return;
            }
            std::string given;
            // Only a token that is given and wrong is turned away here; "/" without one gets the
            // page, and other files ignore the parameter.
            if (request.path == "/" && request.Query("token", &given) && !access->IsToken(given)) {
                reply.Send(HttpResponse{401, "text/html; charset=utf-8", kNotAuthorised, {}});
                return;
            }
            // The page holds no data: its script takes the token from the
            // address into the tab's own storage (per origin) and sends it
            // with every API request; no cookie carries it.
            reply.Send(HttpResponse{200, file->contentType,
                                    std::string(reinterpret_cast<const char*>(file->data), file->size), {}});
            return;
        }
        if (request.path == "/api/events") {
            if (request.method != "GET") {
                reply.Send(ErrorResponse(405, "the events take GET"));
                return;
            }
            reply.OpenStream();
            return;
        }
        // Answered before the queue, so that an unknown path takes no place in it.
        if (!ConsoleApi::IsBusRequest(request.path)) {
            reply.Send(ErrorResponse(404, "no such API"));
            return;
        }
        // The job runs after this handler has returned, so it carries its own copies of the
        // request and the reply.
        if (!queue->Add([&api, request, reply] { reply.Send(api.Answer(request)); })) {
            reply.Send(ErrorResponse(503, "the bus has too many requests waiting; try again"));
        }
    };

    socket_->handle = handle;
    // Takes the port from the server, since settings.port may be 0. It must be set before io.run,
    // when the first request can reach the handler.
    access = std::make_unique<Access>(token, settings.bind, server->Port());

    const std::string url = "http://" + access->PageHost() + "/?token=" + token;
    std::printf("kt47 console: %s\n", url.c_str());
    // Output to a pipe or file is buffered, and the address would otherwise not show while the
    // console runs.
    std::fflush(stdout);
    if (settings.open) OpenBrowser(url);

    // Until Ctrl-C or SIGTERM: then the station ends its cycle, and the server closes.
    const tool::HeedStop heed;
    asio::steady_timer stopLook(io);
    // Looks for a noted stop every 100 ms and arms itself again. The pending timer also keeps
    // io.run from returning for lack of work.
    std::function<void()> look = [&] {
        stopLook.expires_after(std::chrono::milliseconds(100));
        stopLook.async_wait([&](const asio::error_code& code) {
            if (code) return;
            if (!tool::StopNoted()) {
                look();
                return;
            }
            station.Stop();
            watch.Stop();
            server->Stop();
            // Makes io.run return even though callbacks may still be pending.
            io.stop();
        });
    };
    look();
    io.run();
    queue.reset();  // the bus's waiting requests are done with
    return tool::kExitDone;
}

}  // namespace console
