// What the query operations share: the checks every list and show call
// starts with, the array modules loaded for one call, a small index over
// fixed-size keys, and readers of driver record fields by offset.
#pragma once

#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace mpapiq
{

template <typename T> inline T at(const uint8_t *p, size_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

// Path record offsets.
constexpr size_t kPathBus = 32, kPathWord40 = 40, kPathWord48 = 48, kPathInquiry = 64, kPathVolumeId = 320,
                 kPathAlua = 400, kPathStandby = 404, kPathReason = 412, kPathDead = 432, kPathErrors = 436,
                 kPathInquiry2Flag = 440, kPathInquiry2 = 444, kPathQueued = 720, kPathOutstanding = 724,
                 kPathIos = 732, kPathBlocks = 740, kPathResv = 744, kPathInquiryOk = 748, kPathDevNum = 752,
                 kPathBusWord = 756, kPathTarget = 760, kPathLun = 768, kPathSerial = 776,
                 kPathSerialWord = 792, kPathPortKey = 816, kPathLatency = 952, kPathMaxLatency = 956,
                 kPathHbaPort = 960, kPathArrayPort = 1216;

// The trace switches of the query operations ("OXAVMPAPI_TRACE" and
// "OXAVMPAPI_DBG"): 0 looks the variable up again, 1 prints, any other
// value prints nothing.
extern int g_queryTrace;
extern int g_queryDbg;
#define QUERY_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &mpapiq::g_queryTrace, __VA_ARGS__)

inline bool simulator()
{
    return MpapiState()->simulator != 0;
}

// The first steps of slots 5 to 13: the status record, the session and the
// out-parameters. False with the status filled.
bool begin_call(qvmp_Session_t *session, bool argsOk, qvmp_StatusMsg_t *status);

// The array modules of one call; loaded unless in simulator mode.
struct Lams {
    const MpapiLamOps *ops = nullptr;
    void *list = nullptr;
    bool load(qvmp_StatusMsg_t *status);
    ~Lams();
};

// Reports a failed module operation for a device and ends the call.
int lam_failed(const char *trace, const char *device, const uint8_t *inquiry, int result,
               qvmp_StatusMsg_t *status);

// An open-addressing index of up to `capacity` entries over keys of `size`
// bytes that live in the caller's memory; values are entry numbers.
struct KeyIndex {
    uint32_t *slots = nullptr; // entry + 1, 0 empty
    const uint8_t **keys = nullptr;
    uint32_t mask = 0;
    size_t size = 0;
    bool init(uint32_t capacity, size_t keySize);
    // The value stored for the key, or UINT32_MAX; `insert` stores `value`
    // when the key is absent.
    uint32_t find(const uint8_t *key, bool insert, uint32_t value);
    ~KeyIndex();
};

// The list object a show operation refills: the session's snapshot must be
// there (else -1 with the status as it is) and the list built before (else
// the library's internal error). Null on failure.
MpapiListShow *show_object(qvmp_Session_t *session, uint32_t type, qvmp_StatusMsg_t *status);
// The entries of a list object of entries of `entrySize` bytes.
uint32_t entry_count(const void *object, uint32_t entrySize);

inline void hold(qvmp_Session_t *session, const void *object)
{
    qvmp_StatusMsg_t scratch;
    qvmp_SessionObjAddRef(session, object, &scratch);
}

void copy_text(char *to, size_t size, const char *from, size_t fromSize);

} // namespace mpapiq
