// simsan: the storage network of a fabric directory.
//
//   simsan FABRIC-DIR [--ready-fd N] [--workers N]
//
// Serves <fabric>/san.sock until asked to stop (an admin "stop", SIGTERM or
// SIGINT). With --ready-fd it writes "ready" or "failed: why" there once.
#include "san.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// A signal handler gets no context argument, so the server is reached through this. It is set only
// while the server in main exists.
simsan::Server *running = nullptr;

// Runs in signal context, so what stop() does has to be async-signal-safe.
void on_signal(int)
{
    if (running)
        running->stop();
}

// A negative descriptor means nobody asked to be told. The write's result is dropped because a
// missing reader is no reason to end the service.
void tell(int fd, const std::string &text)
{
    if (fd < 0)
        return;
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    int readyFd = -1;
    unsigned workers = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ready-fd" && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else if (a == "--workers" && i + 1 < argc) {
            // Zero, negative or non-numeric values all become one worker, since atoi gives 0 for
            // text.
            workers = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            std::fprintf(stderr, "usage: simsan FABRIC-DIR [--ready-fd N] [--workers N]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: simsan FABRIC-DIR [--ready-fd N] [--workers N]\n");
        return 2;
    }
    // Without this, writing to a peer or ready pipe that has closed would kill the process instead
    // of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto san = simsan::San::open(dir, error, workers);
    if (!san) {
        std::fprintf(stderr, "simsan: %s\n", error.c_str());
        tell(readyFd, "failed: " + error);
        return 1;
    }
    int code = 0;
    {
        // The inner scope destroys the server before san is reset, since the server is built on
        // it.
        simsan::Server server(*san, dir);
        if (!server.listen(error)) {
            std::fprintf(stderr, "simsan: %s\n", error.c_str());
            tell(readyFd, "failed: " + error);
            return 1;
        }
        // Assigned before the handlers are installed, so that an early signal finds the server.
        running = &server;
        struct sigaction sa {
        };
        sa.sa_handler = on_signal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::fprintf(stderr, "simsan: serving %s (pid %d)\n", dir.c_str(), static_cast<int>(getpid()));
        // Sent only once listen() has succeeded, so whoever waits for it can connect at once.
        // Closing the descriptor afterwards lets the reader see end of file.
        tell(readyFd, "ready");
        if (readyFd >= 0)
            close(readyFd);
        server.run();
        running = nullptr;
    }
    san.reset();
    std::fprintf(stderr, "simsan: stopped\n");
    return code;
}
