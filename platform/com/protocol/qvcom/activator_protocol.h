// Frames between COM processes and simhost's object activator, on a kernel
// socket connection whose hello carries kHelloObjects (qv/ksock.h framing:
// header, then payload; a reply has the request's id and type | kReplyBit).
//
// A server keeps one such connection for its life: its class objects are
// registered on it and forgotten when it ends. A client opens one for each
// activation. The caller's pid and uid come from SO_PEERCRED.
//
// Remote machines reach the activator over TCP (127.0.0.1, the port in
// <machine>/run/com.port): the client sends kRemoteHello with an account
// name, the activator answers a challenge (the account's salt and iteration
// count, and a nonce), the client proves the password with
// HMAC-SHA256(PBKDF2-SHA256(password, salt, iterations), nonce) and names
// the class; after an S_OK reply the connection carries the server's calls
// (qvcom/wire.h) to and fro.
#pragma once

#include <cstdint>

namespace qvcom::activator
{

// Hello flag of an activator connection (beside qv/ksock.h's flags and
// qv/ksock_service.h's kHelloService, 16).
inline constexpr uint32_t kHelloObjects = 32;

enum Message : uint32_t {
    kRegister = 0x200, // RegisterRequest -> Reply: a class object of the caller's, suspended or not
    kRevoke = 0x201,   // ClassRequest -> Reply
    kSuspend = 0x202,  // (empty) -> Reply: every class object of this connection
    kResume = 0x203,   // (empty) -> Reply
    kActivate = 0x204, // ClassRequest -> ActivateReply: the server process that serves the class

    kRemoteHello = 0x210,  // RemoteHello + UTF-8 account name -> Challenge
    kRemoteAnswer = 0x211, // RemoteAnswer -> ActivateReply (pid 0); S_OK: the connection is the server's
};

inline constexpr uint32_t kRegisterSuspended = 1;

// Relative paths in a machine directory: each server's socket is
// run/com/<pid>.sock, each started server's output run/com/<image>.log.
inline constexpr const char *kComDir = "run/com";
inline constexpr const char *kPortPath = "run/com.port";
// The accounts remote callers authenticate as (root only).
inline constexpr const char *kAccountsPath = "accounts";

// A class id travels as its registry text, "{XXXXXXXX-...}" in upper case,
// NUL-padded: the activator looks it up as it stands.
inline constexpr uint32_t kClassTextBytes = 40;

inline constexpr uint32_t kSaltBytes = 16;
inline constexpr uint32_t kNonceBytes = 32;
inline constexpr uint32_t kKeyBytes = 32;
inline constexpr uint32_t kMaxAccountName = 256;

#pragma pack(push, 1)
struct RegisterRequest {
    char clsid[kClassTextBytes];
    uint32_t flags; // kRegisterSuspended
};

struct ClassRequest {
    char clsid[kClassTextBytes];
};

struct Reply {
    int32_t hr;
};

struct ActivateReply {
    int32_t hr;
    uint32_t pid; // the server's, whose socket is run/com/<pid>.sock
};

struct RemoteHello {
    uint32_t nameLength; // bytes of account name that follow
};

struct Challenge {
    uint8_t salt[kSaltBytes];
    uint32_t iterations;
    uint8_t nonce[kNonceBytes];
};

struct RemoteAnswer {
    uint8_t proof[kKeyBytes];
    char clsid[kClassTextBytes];
};
#pragma pack(pop)

} // namespace qvcom::activator
