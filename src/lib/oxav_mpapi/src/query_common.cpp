// The shared steps of the query operations.
#include "query_common.h"

#include <stdio.h>

namespace mpapiq
{

int g_queryTrace;
int g_queryDbg;

bool begin_call(qvmp_Session_t *session, bool argsOk, qvmp_StatusMsg_t *status)
{
    // Without a status record there is nowhere to report the failure, so it reaches only the log.
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return false;
    }
    MpapiStatusReset(status);
    // The session is tested before the arguments, so when both are bad the argument check is not
    // reached and nothing is logged here.
    if (qvmp_SessionValidate(session) != 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    if (!argsOk) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

bool Lams::load(qvmp_StatusMsg_t *status)
{
    if (simulator())
        return true;
    ops = MpapiLamBinding();
    uint32_t st = 0;
    if (!ops || !ops->load || ops->load(&list, &st) != 0) {
        // Clearing the handle keeps the destructor from unloading a list whose load failed.
        list = nullptr;
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, st ? st : static_cast<uint32_t>(MPAPI_ERR_INTERNAL));
        return false;
    }
    return true;
}

Lams::~Lams()
{
    if (ops && list && ops->unload)
        ops->unload(list);
}

int lam_failed(const char *trace, const char *device, const uint8_t *inquiry, int result,
               qvmp_StatusMsg_t *status)
{
    QUERY_TRACE(trace, device);
    if (g_queryTrace == 1 && inquiry) {
        QUERY_TRACE("Dumping Inqiry data :-\n");
        OxavUtilHexDump(inquiry, 256, stdout, 1, nullptr);
    }
    MpapiLogMessage(MPAPI_MSG_INTERNAL);
    status->errStatus = result;
    // Callers store the module's own code in errNo first; a zero there becomes the internal error.
    if (status->errNo == 0)
        status->errNo = MPAPI_ERR_INTERNAL;
    return -1;
}

bool KeyIndex::init(uint32_t capacity, size_t keySize)
{
    // Starts at 16 slots and doubles until at least half stay empty: capacity 8 gives 16, capacity
    // 9 gives 32. A power of two lets the mask replace a modulo.
    uint32_t n = 16;
    while (n < 2 * capacity)
        n <<= 1;
    slots = static_cast<uint32_t *>(calloc(n, sizeof *slots));
    keys = static_cast<const uint8_t **>(calloc(n, sizeof *keys));
    mask = n - 1;
    size = keySize;
    return slots && keys;
}

uint32_t KeyIndex::find(const uint8_t *key, bool insert, uint32_t value)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ key[i]) * 1099511628211ull;
    // Linear probing from the low hash bits. It ends because an empty slot remains as long as the
    // caller keeps to the capacity given to init.
    for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) {
            if (insert) {
                // Entry 0 is stored as 1, since 0 marks an empty slot. Just the key's address is
                // kept, so its bytes must stay in place and unchanged while the index is in use.
                slots[i] = value + 1;
                keys[i] = key;
            }
            return UINT32_MAX;
        }
        if (memcmp(keys[i], key, size) == 0)
            return slots[i] - 1;
    }
}

KeyIndex::~KeyIndex()
{
    free(slots);
    free(keys);
}

MpapiListShow *show_object(qvmp_Session_t *session, uint32_t type, qvmp_StatusMsg_t *status)
{
    if (!qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES))
        return nullptr;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, type));
    if (!show) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    }
    return show;
}

uint32_t entry_count(const void *object, uint32_t entrySize)
{
    // The block size sits in the header directly before the object. With 100-byte entries, a size
    // of 412 gives (412 - 64) / 116 = 3.
    auto *h = reinterpret_cast<const qvmp_MemHeader_t *>(static_cast<const uint8_t *>(object) -
                                                         sizeof(qvmp_MemHeader_t));
    return static_cast<uint32_t>((h->mb_bytes - 64) / (entrySize + 16));
}

void copy_text(char *to, size_t size, const char *from, size_t fromSize)
{
    size_t n = strnlen(from, fromSize);
    // A full 32-byte field without a terminator, copied into 32 bytes, gives 31 characters and the
    // terminator. The target size must not be 0.
    if (n >= size)
        n = size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace mpapiq
