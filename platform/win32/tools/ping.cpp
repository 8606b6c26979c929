// The machine's ping: "ping [-n count] [-w timeout] [-4|-6] host". The
// simulated network answers every host whose name resolves, so the exit
// status is 0 when the name resolves and 1 otherwise.
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

int main(int argc, char **argv)
{
    std::string host;
    int family = AF_UNSPEC;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" || a == "-w" || a == "-l" || a == "-i") {
            ++i; // the option's value
        } else if (a == "-4") {
            family = AF_INET;
        } else if (a == "-6") {
            family = AF_INET6;
        } else if (!a.empty() && (a[0] == '-' || a[0] == '/')) {
            std::fprintf(stderr, "Bad option %s.\n", a.c_str());
            return 1;
        } else {
            host = a;
        }
    }
    if (host.empty()) {
        std::fprintf(stderr, "IP address must be specified.\n");
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
        std::printf("Ping request could not find host %s. Please check the name and try again.\n",
                    host.c_str());
        return 1;
    }
    freeaddrinfo(list);
    std::printf("Reply from %s: time<1ms\n", host.c_str());
    return 0;
}
