// Creating objects of classes served by other processes: on this machine
// through simhost's object activator, on another through its activator over
// TCP with an account's identity. The class's server answers each
// interface asked for through this process's proxy of it (qvcom/proxy.h).
#pragma once

#include "qvcom/class_objects.h"
#include "qvcom/oaidl.h"

#define CO_S_NOTALLINTERFACES ((HRESULT)0x00080012L)

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu

#define SEC_WINNT_AUTH_IDENTITY_ANSI 1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 2

// An account of the target machine: user, domain and password with their
// lengths in characters. Only the user name and password are checked; the
// domain is the target machine's own.
struct COAUTHIDENTITY {
    uint16_t *User;
    uint32_t UserLength;
    uint16_t *Domain;
    uint32_t DomainLength;
    uint16_t *Password;
    uint32_t PasswordLength;
    uint32_t Flags; // SEC_WINNT_AUTH_IDENTITY_UNICODE (UTF-16) or _ANSI (the fields hold bytes)
};

struct COAUTHINFO {
    uint32_t dwAuthnSvc;
    uint32_t dwAuthzSvc;
    LPOLESTR pwszServerPrincName;
    uint32_t dwAuthnLevel;
    uint32_t dwImpersonationLevel;
    COAUTHIDENTITY *pAuthIdentityData;
    uint32_t dwCapabilities;
};

struct COSERVERINFO {
    uint32_t dwReserved1;
    LPOLESTR pwszName; // a host of the hosts table, or this machine's own name
    COAUTHINFO *pAuthInfo;
    uint32_t dwReserved2;
};

struct MULTI_QI {
    const IID *pIID;
    IUnknown *pItf;
    HRESULT hr;
};

// One object of `clsid` for each interface asked. CLASS_E_NOAGGREGATION
// with an outer object (objects of another process cannot be aggregated),
// REGDB_E_CLASSNOTREG when the class has no local server,
// REGDB_E_IIDNOTREG for an interface this process has no proxy of,
// E_ACCESSDENIED when the caller may not use the class,
// CO_E_SERVER_EXEC_FAILURE when its server did not start or register in
// time, RPC_S_SERVER_UNAVAILABLE (as HRESULT) for a machine that cannot be
// reached. CO_S_NOTALLINTERFACES when only some interfaces were had (each
// entry's hr says which).
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown *outer, uint32_t context, COSERVERINFO *server,
                           uint32_t count, MULTI_QI *results);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, uint32_t context, REFIID iid, void **object);

// Sets the security of a proxy's calls. A proxy of another machine's object
// takes the identity `authInfo` (a COAUTHIDENTITY) only when that
// machine's activator admits it as an administrator's: else
// E_ACCESSDENIED (its connection keeps the identity it was opened with).
// E_INVALIDARG for a null proxy or unknown levels, E_NOINTERFACE for an
// object that is not a proxy.
HRESULT CoSetProxyBlanket(IUnknown *proxy, uint32_t authnSvc, uint32_t authzSvc, LPOLESTR serverPrincName,
                          uint32_t authnLevel, uint32_t impLevel, void *authInfo, uint32_t capabilities);
