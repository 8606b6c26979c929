// A stand-in management library for zarvomt's binding and transport tests:
// the two exported tables over a scripted session, a client lock whose depth
// is kept, and a demultiplexer that answers through the test's callback. The
// test reaches the script through the export "FakeMpapiControl".
#include "fake_mpapi.h"

#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// One script serves the whole loaded library. Being a static object it starts zeroed, which means
// no scripted failures, no callback and all counters at 0; it then keeps its values until a test
// clears it.
FakeMpapi g_fake;
// The only session there is. Opens hand out this same address, so openSessions, not the pointer,
// tells an open session from a closed one.
qvmp_Session_t g_session{nullptr, 7};

// Clears the caller's status before the call does anything else, so nothing from an earlier call
// can be mistaken for this one's result.
void fresh(qvmp_StatusMsg_t *s)
{
    memset(s, 0, sizeof *s);
    s->version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
    strcpy(s->operatingSystem, "WINDOWS");
}

// An errStatus of 0 means no failure is scripted, and the status is then left as it was. Otherwise
// the scripted failure is copied over it and the caller must return -1.
bool fail(qvmp_StatusMsg_t *s, const FakeFailure &f)
{
    if (f.errStatus == 0)
        return false;
    s->errStatus = f.errStatus;
    s->errNo = f.errNo;
    snprintf(s->data, sizeof s->data, "%s", f.data);
    return true;
}

int fake_initialize(uint32_t, const MpapiSimulatorConfig *, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.initialize++;
    // The start is the one call expected without the lock, so here a nonzero depth is the mistake.
    if (g_fake.lockDepth != 0)
        g_fake.unlockedCallUnderLock++;
    return fail(s, g_fake.initializeFails) ? -1 : 0;
}

int fake_cleanup(uint64_t, uint64_t, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.cleanup++;
    // Exactly 1 is required: depth 0 is a call without the lock, depth 2 a nested one. A breach is
    // only counted and the call goes on, so the test sees it at the end.
    if (g_fake.lockDepth != 1)
        g_fake.callOutsideLock++;
    return 0;
}

int fake_session_open(uint64_t, qvmp_Session_t **session, uint64_t flags, uint64_t, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.sessionOpen++;
    g_fake.lastOpenFlags = flags;
    if (g_fake.lockDepth != 1)
        g_fake.callOutsideLock++;
    // The open is already counted here, so the first one compares as 1. With sessionOpenFailsFrom
    // 3, opens 1 and 2 succeed and the third fails; with 0 the failure applies from the start.
    // fail() stands last because it writes the status.
    if ((g_fake.sessionOpenFailsFrom == 0 || g_fake.calls.sessionOpen >= g_fake.sessionOpenFailsFrom) &&
        fail(s, g_fake.sessionOpenFails))
        return -1;
    *session = &g_session;
    g_fake.openSessions++;
    return 0;
}

int fake_session_close(qvmp_Session_t *session, uint64_t, uint64_t, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.sessionClose++;
    // Refusing a foreign pointer or a close with none open keeps openSessions from going below
    // zero.
    if (session != &g_session || g_fake.openSessions == 0) {
        s->errStatus = -2;
        s->errNo = 0x0EBAD001;
        return -1;
    }
    g_fake.openSessions--;
    return 0;
}

// The 22 handed out here is what fake_demux looks for in config_id, so a client that does not pass
// the id on shows up in callOutsideLock.
int fake_config_id(qvmp_ConfigId_t *id, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.configId++;
    if (g_fake.lockDepth != 1)
        g_fake.callOutsideLock++;
    *id = qvmp_ConfigId_t{11, 22, 33};
    return 0;
}

int fake_release(qvmp_Session_t *, const void *address, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.release++;
    // Only the address handed out last is accepted. It is set to null after the free, so releasing
    // the same reply twice is refused.
    if (address != g_fake.outstandingReply) {
        s->errStatus = -2;
        s->errNo = 0x0EBAD001;
        return -1;
    }
    free(g_fake.outstandingReply);
    g_fake.outstandingReply = nullptr;
    return 0;
}

// Translates both ways: kind 0 turns the session object into its handle, kind 1 turns handle 7
// into the object, but only while a session is open.
int fake_lookup(int32_t kind, uint32_t handle, qvmp_Session_t *session, void *out, qvmp_StatusMsg_t *s)
{
    fresh(s);
    if (g_fake.lockDepth != 1)
        g_fake.callOutsideLock++;
    if (kind == 0 && session == &g_session) {
        *static_cast<uintptr_t *>(out) = g_session.handle;
        return 0;
    }
    if (kind == 1 && handle == g_session.handle && g_fake.openSessions > 0) {
        *static_cast<qvmp_Session_t **>(out) = &g_session;
        return 0;
    }
    s->errStatus = -2;
    s->errNo = 0x0EBAD001;
    return -1;
}

// A plain count that never blocks, so a lock taken twice shows as depth 2 instead of hanging the
// test. The depth drops even when the release is scripted to report a failure.
int fake_lock(int32_t operation, qvmp_StatusMsg_t *s)
{
    fresh(s);
    if (operation == 0)
        g_fake.calls.lockInit++;
    else if (operation == 1)
        g_fake.lockDepth++;
    else if (operation == 2)
        g_fake.lockDepth--;
    return operation == 2 && fail(s, g_fake.unlockFails) ? -1 : 0;
}

int fake_demux(qvmp_Session_t *session, qvmp_ConfigId_t *configId, int32_t method, const char *request,
               char **reply, void *, void *, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.demux++;
    if (g_fake.lockDepth != 1 || session != &g_session || !configId || configId->config_id != 22)
        g_fake.callOutsideLock++;
    // The counter was raised above, so the first call lands in slot 1 and the sixteenth in slot 0.
    g_fake.methods[g_fake.calls.demux % FAKE_MPAPI_METHODS] = method;
    snprintf(g_fake.lastRequest, sizeof g_fake.lastRequest, "%s", request ? request : "");
    const char *text = g_fake.answer ? g_fake.answer(method, request) : nullptr;
    if (text) {
        // The copy stays valid until fake_release frees it, whatever the callback does with its
        // own buffer. Without a text, *reply is left untouched and the call still succeeds.
        g_fake.outstandingReply = strdup(text);
        *reply = g_fake.outstandingReply;
    }
    return 0;
}

int fake_pvt_volinfo(qvmp_Session_t *session, qvmp_ConfigId_t *, qvmp_InBuf_t *, uint32_t *count,
                     void **volumes, qvmp_OutBuf_t *, qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.pvtVolInfo++;
    if (g_fake.lockDepth != 1 || session != &g_session)
        g_fake.callOutsideLock++;
    *count = 0;
    *volumes = nullptr;
    return 0;
}

int fake_pvt_option(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtOptionInfo_t *options,
                    qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.pvtOption++;
    if (g_fake.lockDepth != 1 || session != &g_session || !configId || !options)
        g_fake.callOutsideLock++;
    return 0;
}

int fake_pvt_manage(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in, qvmp_OutBuf_t *out,
                    qvmp_StatusMsg_t *s)
{
    fresh(s);
    g_fake.calls.pvtManage++;
    if (g_fake.lockDepth != 1 || session != &g_session || !configId || !in || !out)
        g_fake.callOutsideLock++;
    return 0;
}

// Converts a function to whatever slot type the table declares.
template <typename F> struct AnySlot {
    // The conversion operator takes its target type from the table field being initialized. The
    // cast switches off the compiler's signature check, so a change to such a slot's type must be
    // matched by hand in the function above.
    F f;
    template <typename T> operator T() const { return reinterpret_cast<T>(f); }
};
template <typename F> AnySlot<F> slot(F f)
{
    return AnySlot<F>{f};
}

} // namespace

// C linkage keeps the name unmangled for GetProcAddress. The pointer leads into this library's own
// data and is valid only while the library stays loaded.
extern "C" __attribute__((visibility("default"))) FakeMpapi *FakeMpapiControl(void)
{
    return &g_fake;
}

// Slots the fake leaves out stay null, as a library without the operation.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" __attribute__((visibility("default"))) const qvmp_ExportedFuncs_t qvmp_ExportedFuncs = {
    .header = QVMP_TABLE_HEADER,
    .qvmp_Initialize = fake_initialize,
    .qvmp_CleanUp = fake_cleanup,
    .qvmp_SessionOpen = fake_session_open,
    .qvmp_SessionClose = fake_session_close,
    .qvmp_getConfigId = slot(fake_config_id),
    .qvmp_SessionObjRelease = fake_release,
    .qvmp_SessionLookup = fake_lookup,
    .qvmp_Lock = fake_lock,
    .qvmp_CmdDemux = slot(fake_demux),
};

// A const object would normally be local to its file in C++; the extern "C" directly in front
// gives it external linkage, so it can be looked up by name.
extern "C" __attribute__((visibility("default"))) const qvmp_PvtExportedFuncs_t qvmp_PvtExportedFuncs = {
    .header = QVMP_TABLE_HEADER,
    .qvmp_PvtOption = slot(fake_pvt_option),
    .qvmp_PvtVolInfo = slot(fake_pvt_volinfo),
    .qvmp_PvtManageMethod = slot(fake_pvt_manage),
};
