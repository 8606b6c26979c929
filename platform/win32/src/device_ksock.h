// The user-process end of the kernel socket.
//
// A process holds one main connection for its whole life (its closing tells
// the kernel the process has exited) and a pool of call connections, each
// carrying one call at a time: a synchronous call borrows one for the round
// trip (a thread keeps the last one it gave back for its next call), an
// overlapped call keeps its own until the request completes.
#pragma once

#include "qv/ksock_shared.h"
#include "qv/socket_reader.h"
#include "qvwin/wintypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qvwin
{

struct KsockConnection {
    int fd = -1;
    uint64_t nextId = 1;
    uint64_t generation = 0; // of the main connection it was opened under
    std::string path;        // the socket it leads to
    // Replies are read through this: a reply that arrived whole costs one
    // read. Bytes may wait here that a poll of `fd` does not see.
    std::unique_ptr<qv::SocketReader> in;
    // The looked-for answers in a row that did not come within the look,
    // and the answers waited for since the last look.
    unsigned lookMisses = 0;
    unsigned sinceLook = 0;
    // The call area simhost took for this connection, or null: synchronous
    // I/O calls that fit go through it.
    qv::ksock::SharedCall *shared = nullptr;
    // The area's memory file: an answer's data is read from it into the
    // caller's buffer, which the host's copy checks as the socket's does.
    int sharedFd = -1;
    // The write end of the bell of the lane that serves the area, or -1.
    int laneBell = -1;
    uint32_t sharedSeq = 0; // the number of the last call sent through it
    uint64_t sharedId = 0;  // the call whose answer comes through it, or 0
    KsockConnection() = default;
    KsockConnection(const KsockConnection &) = delete;
    KsockConnection &operator=(const KsockConnection &) = delete;
    ~KsockConnection();
};

struct KsockReply {
    uint32_t type = 0;
    uint64_t id = 0;
    std::string payload;
};

// Where the data of a reply may go straight from the socket, sparing the
// copies through the connection's buffer and the reply: the payload's bytes
// after its first `head` (the reply's own record) go to `to`, at most
// `room` of them. `taken` tells how many did; those are not in the reply's
// payload, which holds the rest.
struct KsockDirect {
    size_t head = 0;
    void *to = nullptr;
    size_t room = 0;
    size_t taken = 0;
};

// Borrows a call connection, connecting the process first when needed. Null
// with `error` set (ERROR_FILE_NOT_FOUND when no machine is running) on
// failure. *pooled tells whether it was an idle one (it may have died since).
std::unique_ptr<KsockConnection> ksock_borrow(DWORD &error, bool *pooled = nullptr);
// True when the main connection of `generation` is gone: replaced since, or
// dead now (the machine has shut down or restarted; the process's
// connections are then dropped).
bool ksock_main_lost(uint64_t generation);
// Sends one request on a borrowed connection (kept in `c`) and receives the
// first frame for it; a dead pooled connection of a vanished machine is
// replaced once. False with `error` (ERROR_DEV_NOT_EXIST, or the borrow's)
// when no answer came.
bool ksock_exchange(std::unique_ptr<KsockConnection> &c, uint32_t type, const void *a, size_t alen,
                    const void *b, size_t blen, uint64_t &id, KsockReply &reply, DWORD &error,
                    KsockDirect *direct = nullptr);
// Returns a healthy connection to the idle pool.
void ksock_give_back(std::unique_ptr<KsockConnection> connection);

// Sends one request on the connection; returns its id, or 0 when the
// connection broke.
uint64_t ksock_send(KsockConnection &c, uint32_t type, const void *a, size_t alen, const void *b = nullptr,
                    size_t blen = 0);
// Receives the next frame for request `id`; false when the connection broke
// or the frame does not belong to it.
bool ksock_receive(KsockConnection &c, uint64_t id, KsockReply &reply, KsockDirect *direct = nullptr);

// One synchronous round trip on a borrowed connection. False with `error`
// set when the kernel could not be reached or the connection broke
// (ERROR_DEV_NOT_EXIST: the machine went away).
bool ksock_call(uint32_t type, const void *a, size_t alen, const void *b, size_t blen, KsockReply &reply,
                DWORD &error);

// Copies between this process's memory and a buffer without faulting on a
// bad caller address: false when the range is not readable / writable.
bool user_copy_in(void *to, const void *from, size_t length);
bool user_copy_out(void *to, const void *from, size_t length);

} // namespace qvwin
