// The service's end of "\\.\pipe\hostcopypipe": one instance, so clients
// take turns; each message is answered in place. The pipe's default
// security admits administrators only.
#include "hostcopy_service.h"

#include <qvwin/windows.h>

#include <cstdio>
#include <cstring>

namespace hostcopy
{

bool PipeServer::open()
{
    HANDLE pipe =
        CreateNamedPipeA(WOLT_HOSTCOPY_PIPE, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                         HOSTCOPY_MESSAGE_BYTES, HOSTCOPY_MESSAGE_BYTES, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "OxaZarMig: cannot create %s: %lu\n", WOLT_HOSTCOPY_PIPE,
                static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    pipe_ = pipe;
    return true;
}

void PipeServer::serve()
{
    HANDLE pipe;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe = pipe_;
    }
    while (pipe) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
            GetLastError() != ERROR_NO_DATA)
            break;
        // The client's messages until it goes; one a read, the reply in
        // the same shape.
        for (;;) {
            HostCopyRequest message;
            memset(&message, 0, sizeof message);
            DWORD got = 0;
            BOOL whole = ReadFile(pipe, &message, sizeof message, &got, nullptr);
            size_t length = got;
            while (!whole && GetLastError() == ERROR_MORE_DATA) {
                // Longer than a message: the rest is read and dropped.
                char rest[512];
                DWORD more = 0;
                whole = ReadFile(pipe, rest, sizeof rest, &more, nullptr);
                length += more;
            }
            if (!whole)
                break;
            service_.answer(message, length);
            DWORD sent = 0;
            if (!WriteFile(pipe, &message, sizeof message, &sent, nullptr))
                break;
        }
        DisconnectNamedPipe(pipe);
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_)
            break;
    }
}

void PipeServer::stop_serving()
{
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    if (pipe_) {
        // Wakes the server from its wait for a client or a message.
        CloseHandle(pipe_);
        pipe_ = nullptr;
    }
}

} // namespace hostcopy
