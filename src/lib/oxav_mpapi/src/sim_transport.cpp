// The simulator transport: a named-module command carried over TCP to a
// simulator host, one request frame and one reply frame per connection.
#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"
#include "qvwin/winsock2.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace
{

// Set once the host answered its check; the check runs once per process.
int g_hostChecked;

constexpr size_t kHeaderBytes = 44;

void put_u32(uint8_t *at, uint32_t v)
{
    memcpy(at, &v, sizeof v);
}

uint32_t get_u32(const uint8_t *at)
{
    uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// A host name or a numeric address: letters, digits, '-', '.', ':' and '_',
// never beginning with '-' (the name travels as an argument of the ping
// tool, where a leading '-' would be an option).
bool plausible_host(const char *host)
{
    if (!host[0] || host[0] == '-')
        return false;
    for (const char *p = host; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.' && *p != ':' && *p != '_')
            return false;
    return true;
}

// The machine's ping with a reply wait of 1 ms; true when it exits 0.
bool host_answers(const char *host)
{
    char command[128];
    snprintf(command, sizeof command, "ping -n 1 -w 1 %s", host);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code == 0;
}

bool send_whole(int s, const uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n = send(s, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly `length` bytes, never more than are still missing.
bool receive_whole(int s, uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n = recv(s, data, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Resolves the host by name, else as a dotted address; false when neither.
bool resolve(const char *host, int port, sockaddr_storage *address, socklen_t *length)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) {
        hints.ai_flags = AI_NUMERICHOST;
        if (getaddrinfo(host, service, &hints, &list) != 0)
            return false;
    }
    memcpy(address, list->ai_addr, list->ai_addrlen);
    *length = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

} // namespace

int MpapiSimulatorTransport(DsmHandle *handle, const char *module, uint32_t command, void *data,
                            uint32_t length, uint32_t *status)
{
    if (!module || !status || (length && !data)) {
        if (status)
            *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    const MpapiSimulatorConfig *config = handle ? handle->simConfig : nullptr;
    if (config && strnlen(config->hostName, MPAPI_SIM_HOST_BYTES) >= MPAPI_SIM_HOST_BYTES) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    const char *host = config && config->hostName[0] ? config->hostName : MPAPI_SIM_DEFAULT_HOST;
    int port = config && config->port ? config->port : MPAPI_SIM_DEFAULT_PORT;
    if (!plausible_host(host)) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 0), &wsa) != 0) {
        *status = MPAPI_SIM_NO_SOCKETS;
        return 1;
    }
    if (wsa.wVersion != MAKEWORD(2, 0)) {
        WSACleanup();
        *status = MPAPI_SIM_NO_SOCKETS;
        return 1;
    }
    int result = 1;
    uint8_t *frame = nullptr;
    sockaddr_storage address;
    socklen_t addressLength = 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *status = MPAPI_SIM_NO_SOCKET;
        goto done;
    }
    if (!resolve(host, port, &address, &addressLength)) {
        *status = MPAPI_SIM_NO_HOST;
        goto done;
    }
    if (strcmp(host, MPAPI_SIM_DEFAULT_HOST) != 0 && !g_hostChecked) {
        if (!host_answers(host)) {
            *status = MPAPI_SIM_NO_SOCKET;
            goto done;
        }
        g_hostChecked = 1;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&address), addressLength) != 0) {
        *status = MPAPI_SIM_NO_CONNECT;
        goto done;
    }
    if (length > MPAPI_SIM_MAX_DATA) {
        *status = MPAPI_SIM_TOO_LONG;
        goto done;
    }
    frame = static_cast<uint8_t *>(calloc(1, MPAPI_SIM_FRAME_BYTES));
    if (!frame) {
        *status = MPAPI_SIM_NO_MEMORY;
        goto done;
    }
    put_u32(frame, command);
    put_u32(frame + 4, 0);
    put_u32(frame + 8, length);
    strncpy(reinterpret_cast<char *>(frame + 12), module, 32);
    if (length)
        memcpy(frame + kHeaderBytes, data, length);
    // A send that fails ends the exchange: the peer has gone, and a retry
    // would only repeat a half-sent frame.
    if (!send_whole(s, frame, MPAPI_SIM_FRAME_BYTES)) {
        *status = MPAPI_SIM_SHORT_REPLY;
        goto done;
    }
    if (!receive_whole(s, frame, MPAPI_SIM_FRAME_BYTES)) {
        *status = MPAPI_SIM_SHORT_REPLY;
        goto done;
    }
    if (get_u32(frame + 4) != 0) {
        *status = get_u32(frame + 4);
        result = -3;
        goto done;
    }
    if (length)
        memcpy(data, frame + kHeaderBytes, length);
    *status = 0;
    result = 0;
done:
    free(frame);
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return result;
}
