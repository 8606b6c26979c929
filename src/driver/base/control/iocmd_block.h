// Decoding of the command blocks of a control device: the named-module
// block (IocmdRequest) and the packet block (PacketIocmdRequest), in both
// the 64-bit and the 32-bit form.
//
// A block is decoded and served in the requester's thread at PASSIVE_LEVEL;
// nothing of it is kept once the request completes. The decoder knows no
// command: it hands the decoded block to the handler its driver passes. The
// handler runs in a requester frame (requester.h) naming the request's file
// object and the request: a cancel of the request ends the command's waits,
// and a command cut short by its caller's going completes STATUS_CANCELLED
// with information 0.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "oxav_mpapi/iocmd.h"

// Answers a decoded named-module command: data is a kernel buffer of length
// bytes (null when length is 0); fromKernel is 1 for kernel requesters, 0
// for user programs, also when a driver forwards a user program's command
// (IOCMD_FOR_USER_REQUESTER). A handler refuses a user program the commands
// only drivers may send.
typedef OxsStatus (*ZarvoWinIocmdFn)(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                                     int32_t fromKernel);
// Answers a decoded packet command: the count packets hold the caller's
// addresses (kernel addresses when fromKernel is 1, user addresses else).
typedef OxsStatus (*ZarvoWinPacketIocmdFn)(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                                           IocmdPacket *packets, int32_t fromKernel);

// Largest data buffer of a named-module command from a user-mode requester.
#define ZARVO_WIN_IOCMD_MAX_USER_DATA (1u << 20)

// A named-module command block: validates the block and the data
// address/length pair, copies the data into a kernel buffer and, when the
// handler answers 0, back; stores the answer in the status word. Completes
// the request: STATUS_SUCCESS with information 56 (48 for a 32-bit process)
// once the handler ran, else a failure with information 0.
NTSTATUS ZarvoWinIoctlIocmd(IRP *request, ZarvoWinIocmdFn handler);
// A packet command block (count 1 to 32): STATUS_INVALID_PARAMETER for a
// bad count, STATUS_INFO_LENGTH_MISMATCH for a block shorter than 816 (428
// from a 32-bit process), else the handler's answer in the status word with
// information 816 (428). The packet buffers are the handler's business.
// Completes the request.
NTSTATUS ZarvoWinIoctlPacketIocmd(IRP *request, ZarvoWinPacketIocmdFn handler);

// The control device's IRP_MJ_CLEANUP of a handle: the commands running for
// it, and any that come through it later, find their caller gone (their
// waits end). The device owns the file object's FsContext2 for this.
void ZarvoWinCommandsCleanup(FILE_OBJECT *file);
