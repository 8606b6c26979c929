// Session records, their handle numbers and the objects of their memory.
//
// Layout: a session is one block (list node, then qvmp_Session_t) on the
// library's session list; an object is one zeroed block (list node, header,
// data) on its session's memory list. Every lookup is a linear walk; the
// lists stay short because refresh and close empty them.
#include "oxav_mpapi/session_mem.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

int g_sessMemCell; // MPAPI_SESSMEM_DBG
int g_traceCell;   // OXAVMPAPI_TRACE
// Holds the last handle given out, so the next session continues the sequence from there and does
// not restart it.
uint32_t g_handleSeed = QVMP_SESSION_HANDLE_SEED;

#define SESSMEM_DBG(...) OxavUtilTracePrint("MPAPI_SESSMEM_DBG", &g_sessMemCell, __VA_ARGS__)

// The list node's item points at the session member, not at the block, so walks over the session
// list cast the item straight to qvmp_Session_t.
struct SessionBlock {
    OxavListNode node;
    qvmp_Session_t session;
};

// The item of an object's node is its header. The data begins right after this struct, and
// header_of and node_of step back by fixed sizes, so the members must stay in this order with no
// padding between or after them.
struct ObjectBlock {
    OxavListNode node;
    qvmp_MemHeader_t header;
    // the data follows
};

// Steps back from the data start by one header size. The address must be the exact start of an
// object's data; an address further inside would make ordinary data bytes look like a header.
qvmp_MemHeader_t *header_of(const void *data)
{
    return reinterpret_cast<qvmp_MemHeader_t *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(data)) -
                                                sizeof(qvmp_MemHeader_t));
}

OxavListNode *node_of(qvmp_MemHeader_t *header)
{
    return reinterpret_cast<OxavListNode *>(reinterpret_cast<uint8_t *>(header) - sizeof(OxavListNode));
}

// Compares the pointer with the listed items and does not dereference it, so a pointer to a
// session that is already gone is simply not found.
bool session_listed(qvmp_Session_t *session)
{
    MpapiLibraryState *state = MpapiState();
    if (state->sessionListMarker != MPAPI_STATE_MARKER || !state->sessions)
        return false;
    for (OxavListNode *n = state->sessions->first; n; n = n->next)
        if (n->item == session)
            return true;
    return false;
}

// Expects the session list to exist; qvmp_SessionMemListNew has checked that before it asks.
bool handle_in_use(uint32_t handle)
{
    MpapiLibraryState *state = MpapiState();
    for (OxavListNode *n = state->sessions->first; n; n = n->next)
        if (static_cast<qvmp_Session_t *>(n->item)->handle == handle)
            return true;
    return false;
}

// The header of the first object whose data range holds the address.
qvmp_MemHeader_t *find_containing(qvmp_Session_t *session, const void *address)
{
    if (qvmp_SessionValidate(session) != 0 || !session->memList)
        return nullptr;
    const uint8_t *a = static_cast<const uint8_t *>(address);
    for (OxavListNode *n = session->memList->first; n; n = n->next) {
        // Both ends of the range count: 16 bytes at 0x1000 end at 0x100F, so 0x100F matches and
        // 0x1010 does not. A null address matches no object.
        auto *h = static_cast<qvmp_MemHeader_t *>(n->item);
        if (h->mb_DataStartAddr <= a && a <= h->mb_DataEndAddr)
            return h;
    }
    return nullptr;
}

// Returns a pointer into the given text, not a copy. The object header keeps that pointer, so the
// text must live as long as the object, as a string literal does. "src/lib/a.cpp" gives "a.cpp".
const char *module_of(const char *file)
{
    if (!file)
        return nullptr;
    // A slash is looked for only when there is no backslash, so "a\b/c.cpp" gives "b/c.cpp".
    const char *cut = strrchr(file, '\\');
    if (!cut)
        cut = strrchr(file, '/');
    return cut ? cut + 1 : file;
}

} // namespace

// Returns 0 only for a session that is on the library's list. The other results tell apart library
// state that is not set up, a null pointer and a pointer that is not listed.
uint32_t qvmp_SessionValidate(qvmp_Session_t *session)
{
    MpapiLibraryState *state = MpapiState();
    if (state->stateMarker != MPAPI_STATE_MARKER || state->sessionListMarker != MPAPI_STATE_MARKER)
        return MPAPI_ERR_NOT_INITIALIZED;
    if (!session)
        return MPAPI_ERR_INVALID_ARG;
    return session_listed(session) ? 0 : MPAPI_ERR_INTERNAL;
}

// The block goes on the session list first, because the registration check below looks for it
// there. If that check or the creation of the memory list fails, the block is taken off again and
// the caller gets null.
qvmp_Session_t *qvmp_SessionMemListNew(void)
{
    MpapiLibraryState *state = MpapiState();
    if (state->sessionListMarker != MPAPI_STATE_MARKER || !state->sessions)
        return nullptr;
    auto *block = static_cast<SessionBlock *>(calloc(1, sizeof(SessionBlock)));
    if (!block)
        return nullptr;
    block->node.item = &block->session;
    OxavListPushFront(state->sessions, &block->node);
    SESSMEM_DBG("DBG: new session mem list\n");
    qvmp_Session_t *session = &block->session;
    if (state->stateMarker == MPAPI_STATE_MARKER && session_listed(session)) {
        // qvmp_SessionListObjDel becomes the list's item release, which is how object destructors
        // get run; qvmp_SessionObjDel refuses to work on a list without a compare function.
        session->memList = OxavListNew(nullptr, qvmp_SessionListObjDel, qvmp_MemHeaderCompare);
        if (session->memList) {
            SESSMEM_DBG("DBG: new session mem list: success\n");
            // Each step maps the last value to another one below 65536: 1 gives 25173 + 13849 =
            // 39022. Zero is skipped because it marks a session without a handle, which is what
            // this zeroed block still holds while the loop runs.
            uint32_t x = g_handleSeed;
            do
                x = (x * 25173u + 13849u) % 65536u;
            while (x == 0 || handle_in_use(x));
            g_handleSeed = x;
            session->handle = x;
            return session;
        }
    }
    OxavListRemove(state->sessions, &block->node);
    return nullptr;
}

// Works in two directions: kind 1 turns a handle into its session pointer, kind 0 turns a session
// into its handle. Any other kind, a null out or a failed search ends in the invalid argument
// status.
int qvmp_SessionLookup(int32_t kind, uint32_t handle, qvmp_Session_t *session, void *out,
                       qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MpapiLibraryState *state = MpapiState();
    if (out && kind == 1 && state->sessionListMarker == MPAPI_STATE_MARKER && state->sessions) {
        for (OxavListNode *n = state->sessions->first; n; n = n->next) {
            auto *s = static_cast<qvmp_Session_t *>(n->item);
            // Handle 0 is refused even if a listed session still carries it, since that session
            // has not been given its number yet.
            if (s->handle == handle && handle != 0) {
                *static_cast<qvmp_Session_t **>(out) = s;
                return 0;
            }
        }
    } else if (out && kind == 0 && qvmp_SessionValidate(session) == 0) {
        *static_cast<uintptr_t *>(out) = session->handle;
        return 0;
    }
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return -1;
}

// Puts node, header and data in one zeroed block and hands out the data address with one
// reference, which the caller gives back through qvmp_SessionObjRelease. A destructor is
// mandatory; qvmp_SessionObjDefaultDestructor serves objects that own nothing else.
void *qvmp_SessionObjNew(qvmp_Session_t *session, uint64_t nBytes, uint32_t type,
                         qvmp_ObjDestructor destructor, const qvmp_ConfigId_t *configId, const char *file,
                         uint32_t line)
{
    SESSMEM_DBG("DBG: new session mem obj:\n     nBytes=%d, caller=%s@%d\n", static_cast<int>(nBytes),
                file ? file : "(null)", static_cast<int>(line));
    // The size limit also keeps the sum of block size and nBytes below from wrapping round to a
    // small allocation.
    if (!session || !destructor || nBytes > (1ull << 40))
        return nullptr;
    auto *block = static_cast<ObjectBlock *>(calloc(1, sizeof(ObjectBlock) + nBytes));
    if (!block)
        return nullptr;
    qvmp_MemHeader_t *h = &block->header;
    uint8_t *data = reinterpret_cast<uint8_t *>(block + 1);
    h->mb_magic = QVMP_MEM_MAGIC;
    h->mb_bytes = nBytes;
    h->mb_type = type;
    h->mb_module = module_of(file);
    // Only the low 16 bits of the line are kept: 70000 would be stored as 4464.
    h->mb_line = static_cast<uint16_t>(line);
    if (configId)
        h->mb_configId = *configId;
    h->mb_refCount = 0;
    h->mb_sessionHandle = session;
    h->mb_DataStartAddr = data;
    // A zero-byte object ends before it starts, so no address finds it and
    // it is deleted again below.
    h->mb_DataEndAddr = data + nBytes - 1;
    h->mb_destructor = destructor;
    block->node.item = h;
    qvmp_MemHeaderDump(h);
    // Adding at the back keeps objects in order of creation, which decides what
    // qvmp_SessionObjFindByType returns. When the push fails the list does not hold the block, so
    // it is freed here directly.
    if (!session->memList || OxavListPushBack(session->memList, &block->node) != OXAV_LIST_OK) {
        free(block);
        return nullptr;
    }
    // The session is checked only now, by finding the new object through the same lookup that
    // callers use. The count stays 0 until this succeeds.
    if (qvmp_SessionValidate(session) == 0 && qvmp_SessionObjFindByAddress(session, data) == data) {
        h->mb_refCount = 1;
        SESSMEM_DBG("DBG: new session mem obj:\n     ptr=0x%llx, pH=0x%llx\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
        return data;
    }
    qvmp_StatusMsg_t scratch;
    if (qvmp_SessionObjDel(session, data, &scratch) != 0) {
        // A session that is not registered cannot delete through the
        // checked path; the block is taken back directly.
        memset(h, 0, sizeof *h);
        OxavListRemove(session->memList, &block->node);
    }
    return nullptr;
}

// Accepts any address inside the object's data, not just its start. Each successful call needs one
// more qvmp_SessionObjRelease before the object goes away.
int qvmp_SessionObjAddRef(qvmp_Session_t *session, const void *address, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    qvmp_MemHeader_t *h = find_containing(session, address);
    if (!h) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    h->mb_refCount++;
    return 0;
}

int qvmp_SessionObjRelease(qvmp_Session_t *session, const void *address, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    qvmp_MemHeader_t *h = find_containing(session, address);
    // A count of 0 is refused before the decrement, which would otherwise wrap the count.
    if (!h || h->mb_refCount == 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // With two references the first release leaves 1 and returns here; the second reaches 0 and
    // deletes the object.
    if (--h->mb_refCount > 0)
        return 0;
    // Passes the stored start, because the caller's address may lie inside the data while
    // qvmp_SessionObjDel needs the exact start.
    return qvmp_SessionObjDel(session, h->mb_DataStartAddr, status);
}

// Deletes the object whatever its reference count is, and without running its destructor.
// Destructors run when an object leaves the list with its header intact, as in
// qvmp_SessionMemFlush.
int qvmp_SessionObjDel(qvmp_Session_t *session, const void *dataStart, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    SESSMEM_DBG("DBG: del session mem obj\n");
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
                       "qvmp_SessionObjDel - sessionHandle %u pMemHdr %p\n", session ? session->handle : 0,
                       dataStart);
    if (qvmp_SessionValidate(session) != 0 || !dataStart ||
        header_of(dataStart)->mb_magic != QVMP_MEM_MAGIC) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_MemHeader_t *h = header_of(dataStart);
    OxavListNode *found = nullptr;
    if (session->memList && session->memList->compare)
        for (OxavListNode *n = session->memList->first; n && !found; n = n->next)
            if (n == node_of(h) && session->memList->compare(n->item, h) == 0)
                found = n;
    if (!found) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    SESSMEM_DBG("DBG: del session mem obj\n     pH=0x%llx\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    // The header is cleared first: the memory list's release then sees an
    // invalid header and runs no destructor; the list frees the block.
    uint64_t bytes = h->mb_bytes;
    // The data is wiped while the header still holds its start address; clearing the header first
    // would lose it.
    memset(h->mb_DataStartAddr, 0, bytes);
    memset(h, 0, sizeof *h);
    OxavListRemove(session->memList, found);
    SESSMEM_DBG("DBG: del session mem obj: success\n");
    return 0;
}

// Turns any address inside an object into the start of its data: start + 5 in a 16-byte object
// gives start. It takes no reference, and it writes a log event for every header it passes.
void *qvmp_SessionObjFindByAddress(qvmp_Session_t *session, const void *address)
{
    if (qvmp_SessionValidate(session) != 0 || !session->memList)
        return nullptr;
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
                       "qvmp_SessionObjFindByAddress\t lookUp SesObj %p\n", address);
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
                       "qvmp_SessionObjFindByAddress:sessionHandle %u\n", session->handle);
    const uint8_t *a = static_cast<const uint8_t *>(address);
    for (OxavListNode *n = session->memList->first; n; n = n->next) {
        auto *h = static_cast<qvmp_MemHeader_t *>(n->item);
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
                           "qvmp_MemHeader_t - mb_DataStartAddr %p mb_DataEndAddr %p\n",
                           static_cast<void *>(h->mb_DataStartAddr), static_cast<void *>(h->mb_DataEndAddr));
        if (h->mb_DataStartAddr <= a && a <= h->mb_DataEndAddr)
            return h->mb_DataStartAddr;
    }
    return nullptr;
}

// Returns the oldest object of the type, since new ones are added at the back. No reference is
// taken, so the pointer is good only while someone else keeps the object; qvmp_PvtScsiFindPath
// reads the volume snapshot this way.
void *qvmp_SessionObjFindByType(qvmp_Session_t *session, uint32_t type)
{
    if (qvmp_SessionValidate(session) != 0 || !session->memList)
        return nullptr;
    void *found = nullptr;
    for (OxavListNode *n = session->memList->first; n && !found; n = n->next) {
        auto *h = static_cast<qvmp_MemHeader_t *>(n->item);
        if (h->mb_type == type)
            found = h->mb_DataStartAddr;
    }
    // The cast to int can cut the pointer, so on a 64-bit build the traced value is not the full
    // address.
    SESSMEM_DBG("DBG: findses mem obj, nthObj=%d, objCount=%d, retval=%d\n", 0, found ? 0 : -1,
                static_cast<int>(reinterpret_cast<uintptr_t>(found)));
    return found;
}

// Frees nothing, because the data shares its block with the header and node and goes when the list
// frees that block. A non-null argument must be the start of an object's data, as the type is read
// from the header before it.
void qvmp_SessionObjDefaultDestructor(void *data)
{
    if (data) {
        OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, " object Type %d\n",
                           static_cast<int>(header_of(data)->mb_type));
        return;
    }
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, "oxav_mpapi_memmgmt", 0, 0,
                       "Default Destructor null pointer\n");
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "NULL Pointer in Destructor\n");
}

// Called by the memory list with a header, and passes the object's data start on to its
// destructor. A header already cleared by qvmp_SessionObjDel fails the magic test, so nothing more
// is done for it.
void qvmp_SessionListObjDel(void *item)
{
    auto *h = static_cast<qvmp_MemHeader_t *>(item);
    if (!h || h->mb_magic != QVMP_MEM_MAGIC)
        return;
    // A count other than 1 is only traced; the destructor runs all the same, so references still
    // held do not keep an object alive here.
    if (h->mb_refCount != 1)
        SESSMEM_DBG("DBG: SessionListgObjDel RefCount %d,type=%0x, ses %p\n",
                    static_cast<int>(h->mb_refCount), h->mb_type, static_cast<void *>(h->mb_sessionHandle));
    if (h->mb_destructor)
        h->mb_destructor(h->mb_DataStartAddr);
}

// The result tells equal from different and gives no order, so it cannot serve for sorting.
// Headers of two live objects differ at least in their data start address.
int qvmp_MemHeaderCompare(void *a, void *b)
{
    if (a == b || !a || !b)
        return 0;
    auto *ha = static_cast<qvmp_MemHeader_t *>(a), *hb = static_cast<qvmp_MemHeader_t *>(b);
    if (ha->mb_bytes != hb->mb_bytes)
        return 1;
    qvmp_MemHeaderDump(ha);
    qvmp_MemHeaderDump(hb);
    return memcmp(ha, hb, sizeof *ha) == 0 ? 0 : 1;
}

void qvmp_MemHeaderDump(const qvmp_MemHeader_t *h)
{
    if (!h)
        return;
    char magic[9];
    memcpy(magic, &h->mb_magic, 8);
    // Zero bytes become dots so that the text does not end early and all eight characters are
    // printed.
    for (char &c : magic)
        if (c == '\0')
            c = '.';
    magic[8] = '\0';
    OxavUtil_log_event(
        MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
        "\nMemoryHeader :\tmb_sessionHandle\t %u\tmb_module\t: %s\tmb_magic\t: %s\tmb_bytes\t: %d\t",
        h->mb_sessionHandle ? h->mb_sessionHandle->handle : 0, h->mb_module ? h->mb_module : "", magic,
        static_cast<int>(h->mb_bytes));
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0,
                       "\nMemoryHeader :\tmb_line\t: %d\tmb_DataStartAddr\t: %p\tmb_DataEndAddr\t: %p\t",
                       h->mb_line, static_cast<void *>(h->mb_DataStartAddr),
                       static_cast<void *>(h->mb_DataEndAddr));
}

// Empties the session but keeps it and its list ready for new objects. Reference counts are
// ignored, so every data pointer handed out before becomes invalid.
void qvmp_SessionMemFlush(qvmp_Session_t *session)
{
    if (!session || !session->memList)
        return;
    // Takes the first node afresh each round, because a removed node can no longer be asked for
    // its successor.
    while (session->memList->first)
        OxavListRemove(session->memList, session->memList->first);
}

// The objects go first, while the session is still listed and its memList pointer can still be
// read; taking the session off the list comes last.
void qvmp_SessionMemListDelete(qvmp_Session_t *session)
{
    MpapiLibraryState *state = MpapiState();
    if (!session || !state->sessions)
        return;
    if (session->memList)
        OxavListDestroy(&session->memList);
    for (OxavListNode *n = state->sessions->first; n; n = n->next)
        if (n->item == session) {
            OxavListRemove(state->sessions, n);
            // Leaves at once, since the loop step would read the next pointer of the node just
            // removed.
            return;
        }
}
