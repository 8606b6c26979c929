// Pipes: anonymous pipes, and the machine's named pipes.
//
// Anonymous pipes: two handles that ReadFile and WriteFile take, and that
// CreateProcessA passes as a child's standard handles. Reading past the end
// of data once every write end is closed fails with ERROR_BROKEN_PIPE;
// writing with no read end left fails with ERROR_NO_DATA.
//
// Named pipes "\\.\pipe\NAME" connect processes of one machine over its pipe
// transport (qvwin/pipe_transport.h). A server process creates instances
// with CreateNamedPipeA (all of one name live in that process); a client
// opens one with CreateFileA of the name, which takes a free instance or
// fails with ERROR_PIPE_BUSY while every instance is taken, and
// ERROR_FILE_NOT_FOUND when nobody serves the name. Every WriteFile is one
// message; a reader in message read mode gets one message a read (the rest
// of a longer one with ERROR_MORE_DATA), in byte read mode the bytes as they
// come. Without a security descriptor that lets everyone in, a pipe admits
// administrators only (the client's identity is the connection's, as the
// host's kernel reports it): others get ERROR_ACCESS_DENIED. Handles are
// synchronous (FILE_FLAG_OVERLAPPED: ERROR_NOT_SUPPORTED) and PIPE_WAIT only.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
#ifndef FILE_FLAG_FIRST_PIPE_INSTANCE
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000
#endif

#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_WAIT_FOREVER 0xffffffff

#ifdef __cplusplus
extern "C" {
#endif

// `size` is advisory (0: the default). The ends are not inherited by
// children except as their standard handles.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);

// One instance of the pipe `name`. The first instance of a name fixes its
// type, its instance limit and its default wait; more instances than the
// limit: ERROR_PIPE_BUSY. A name another process serves, or one this process
// serves with FILE_FLAG_FIRST_PIPE_INSTANCE: ERROR_ACCESS_DENIED. A bad name
// ERROR_INVALID_NAME, a bad mode or limit ERROR_INVALID_PARAMETER. A new
// instance takes a client at once; after DisconnectNamedPipe only once
// ConnectNamedPipe is called again.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES security);
// Waits until a client holds the instance: TRUE, or FALSE with
// ERROR_PIPE_CONNECTED when one already did, ERROR_NO_DATA when the client
// has already gone again, ERROR_INVALID_HANDLE when the handle is closed
// meanwhile. `overlapped` must be null.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Ends the instance's client (its reads then fail with ERROR_BROKEN_PIPE,
// its writes with ERROR_NO_DATA) and drops what it sent and nobody read.
BOOL DisconnectNamedPipe(HANDLE pipe);
// TRUE once an instance of the name is free (not that it is still free when
// the caller opens it); FALSE with ERROR_SEM_TIMEOUT after `timeout` ms
// (NMPWAIT_USE_DEFAULT_WAIT: the server's default, NMPWAIT_WAIT_FOREVER: no
// bound), ERROR_FILE_NOT_FOUND at once when nobody serves the name.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);
// Sets the read mode (PIPE_READMODE_BYTE or _MESSAGE, with PIPE_WAIT) of
// this end; message reads of a byte pipe: ERROR_INVALID_PARAMETER.
// `maxCollectionCount` and `collectDataTimeout` must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                             LPDWORD collectDataTimeout);
// The process that serves the pipe (for a client end: the one that created
// the name, as the host's kernel reports it), and the client process of an
// instance (ERROR_PIPE_NOT_CONNECTED without one).
BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);

#ifdef __cplusplus
}
#endif
