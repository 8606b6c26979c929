// The library of the management benchmarks: started in simulator mode
// (which needs no driver), then switched to the scripted driver and array
// modules of the test transport, with one session open without a snapshot.
#pragma once

#include "../../../tests/lib/oxav_mpapi/snapshot_driver.h"

#include <cstdio>
#include <unistd.h>

namespace benchlib
{

// The session, or null with the reason printed.
inline qvmp_Session_t *start_scripted_library()
{
    MpapiSimulatorConfig sim{};
    snprintf(sim.hostName, sizeof sim.hostName, "127.0.0.1");
    qvmp_StatusMsg_t s;
    qvmp_Session_t *session = nullptr;
    if (qvmp_Initialize(QVMP_INIT_SIMULATOR, &sim, &s) != 0 ||
        qvmp_SessionOpen(0, &session, QVMP_SESSION_NO_SNAPSHOT, 0, &s) != 0) {
        fprintf(stderr, "the library did not start\n");
        return nullptr;
    }
    MpapiState()->simulator = 0;
    MpapiState()->transport = snapfix::Driver::transport;
    MpapiLamBind(snapfix::Modules::ops());
    return session;
}

// The same over the control device the caller scripts (its commands reach
// it), for administrators only as every session: null with the reason
// printed.
inline qvmp_Session_t *start_library_over_device(MpapiTransportFn transport = snapfix::Driver::transport)
{
    if (geteuid() != 0) {
        fprintf(stderr, "the library opens sessions for administrators only: run as root\n");
        return nullptr;
    }
    qvmp_StatusMsg_t s;
    qvmp_Session_t *session = nullptr;
    if (qvmp_Initialize(0, nullptr, &s) != 0 ||
        qvmp_SessionOpen(0, &session, QVMP_SESSION_NO_SNAPSHOT, 0, &s) != 0) {
        fprintf(stderr, "the library did not start: %x\n", s.errNo);
        return nullptr;
    }
    MpapiState()->transport = transport;
    MpapiLamBind(snapfix::Modules::ops());
    return session;
}

inline void stop_scripted_library(qvmp_Session_t *session)
{
    qvmp_StatusMsg_t s;
    qvmp_SessionClose(session, 0, 0, &s);
    MpapiLamBind(nullptr);
    qvmp_CleanUp(0, 0, &s);
}

} // namespace benchlib
