// The script of the stand-in management library (fake_mpapi.cpp), shared
// by the library and the tests that bind it.
#pragma once

#include <stdint.h>

#define FAKE_MPAPI_METHODS 16

struct FakeFailure {
    int32_t errStatus; // 0: the call succeeds
    uint32_t errNo;
    char data[80];
};

struct FakeCalls {
    int initialize, cleanup, sessionOpen, sessionClose, configId, demux, release, lockInit, pvtVolInfo,
        pvtOption, pvtManage;
};

struct FakeMpapi {
    FakeCalls calls;
    FakeFailure initializeFails;
    FakeFailure sessionOpenFails;
    int sessionOpenFailsFrom;  // 0, or the first open (counted from 1) that fails with sessionOpenFails
    FakeFailure unlockFails;   // reported by every release of the lock
    int lockDepth;             // taken minus released
    int callOutsideLock;       // calls made without exactly one lock held
    int unlockedCallUnderLock; // the start made under the lock
    int openSessions;
    uint64_t lastOpenFlags;
    int32_t methods[FAKE_MPAPI_METHODS]; // by call number modulo the size
    char lastRequest[16384];             // as sent (encoded)
    char *outstandingReply;              // handed out, not yet released
    // The reply text for a method and encoded request; null for none.
    const char *(*answer)(int32_t method, const char *request);
};
