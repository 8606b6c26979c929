// Activation on another machine: its activator's TCP port, the challenge
// that proves the caller's account, and the connection that then carries
// the server's calls.
#pragma once

#include "qvcom/activation.h"
#include "qvcom/connection.h"

#include <memory>
#include <string>

namespace qvcom
{

struct RemoteTarget {
    bool remote = false;
    std::string machine; // its directory
    bool hasIdentity = false;
    std::string user;
    std::string password;
};

// The machine a COSERVERINFO names: this one (remote false) for its own
// name, else another from the hosts table with the identity given;
// RPC_S_SERVER_UNAVAILABLE (as HRESULT) for a name that leads nowhere.
HRESULT find_remote_target(const COSERVERINFO *server, RemoteTarget &target);

// An authenticated connection on which the target's activator has made
// `clsid`'s server ready; null with `hr` (E_ACCESSDENIED for an identity
// refused, the activation's failure, RPC_S_SERVER_UNAVAILABLE when the
// machine does not answer).
std::shared_ptr<ComConnection> remote_connection(const RemoteTarget &target, REFCLSID clsid, HRESULT &hr);

// Whether `target`'s activator accepts its identity as an administrator's
// (S_OK) or not (E_ACCESSDENIED); nothing is activated.
HRESULT check_identity(const RemoteTarget &target);

// The identity of a COAUTHIDENTITY into `target`.
void take_identity(const COAUTHIDENTITY *identity, RemoteTarget &target);

} // namespace qvcom
