// The I/O tagging commands: the arrays' process-name tables, the lookup
// tables user mode installs, and the tags of paths.
#include "mpx_iotag.h"

#include <cstddef>
#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_iotag_records.h"

#include "command_buffer.h"
#include "mpx_hooks.h"
#include "mpx_iocmd.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_services.h"
#include "platform_services.h"

// Bit 1 of a storage system's reporting flags: finger printing was set up
// on the array (its process-name table read).
#define IOTAG_REPORTING_SET_UP 0x2u
#define IOTAG_EVENT OXAV_EVENT_MP_ELM_IO_TAG

// Null both for a null storage system and for one without array data, so callers test the result
// before they touch the semaphore inside it.
static MpxArrayData *DataOf(const MpxStsys *stsys)
{
    return stsys != nullptr ? static_cast<MpxArrayData *>(stsys->arrayData) : nullptr;
}

// A caller's text field as a terminated string: it need not end inside the
// field.
static void FieldText(char *text, const char *field, size_t fieldBytes)
{
    // The copy stops at the first NUL or at the end of the field, so `text` needs room for
    // fieldBytes + 1 characters: a full 32-character field puts its terminator at text[32].
    size_t n = strnlen(field, fieldBytes);
    memcpy(text, field, n);
    text[n] = '\0';
}

// The callbacks return nothing and so cannot end the walk; a caller that wants just the first
// match keeps its own flag and ignores the later calls.
template <typename F> static void ForEachStsysOf(MpxFederation *federation, F fn)
{
    MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), fn);
}

// Every storage system of every federation, in list order.
template <typename F> static void ForEachStsys(F fn)
{
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links),
                              [&](MpxFederation *federation) { ForEachStsysOf(federation, fn); });
}

// The path at the head of the storage system's list stands for the whole array when its module is
// looked up. Callers test for null before they use it.
static MpxDevice *FirstPath(const MpxStsys *stsys)
{
    return MpxRecordOf<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink));
}

// Goes from the storage system to its first path, from there to the path's module, and asks that
// module's getMasterSwitch. A null storage system, no path, no module or an empty slot all answer
// 0, and so does a switch value other than exactly 1.
int32_t MpxStsysHasAppFp(MpxStsys *stsys)
{
    MpxDevice *first = stsys != nullptr ? FirstPath(stsys) : nullptr;
    LamDescriptor *lam = first != nullptr ? first->lam : nullptr;
    return lam != nullptr && lam->getMasterSwitch != nullptr && lam->getMasterSwitch(stsys, 2) == 1;
}

// The answer is a snapshot: the semaphore is given up before returning, so the table may be gone
// by the time the caller acts. Code that goes on to read the table has to take the semaphore and
// test `pnt` again, as WithPnt does.
static int32_t HasPnt(MpxStsys *stsys)
{
    MpxArrayData *data = DataOf(stsys);
    if (data == nullptr)
        return 0;
    ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_READ);
    int32_t has = data->pnt != nullptr;
    ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_READ);
    return has;
}

// ---- finding the array a command names ----------------------------------------------------------

// The storage system whose serial text equals the caller's, or null.
static MpxStsys *StsysBySerial(const char *serial)
{
    // Lengths are compared before bytes because the stored serial may fill its field without a
    // terminator. This also rules out prefixes: "ABC" (3) does not match a stored "ABCD" (4).
    size_t n = strlen(serial);
    MpxStsys *found = nullptr;
    ForEachStsys([&](MpxStsys *stsys) {
        if (found == nullptr && strnlen(stsys->serial, sizeof stsys->serial) == n &&
            memcmp(stsys->serial, serial, n) == 0)
            found = stsys;
    });
    return found;
}

// The misses are kept apart because the commands answer them differently: a volume identity that
// matches no open volume is a "not found", while the other two lead to other statuses or, in the
// lookup-table command, to success.
enum ArrayLookup { ARRAY_FOUND, ARRAY_NONE, ARRAY_NO_VOLUME, ARRAY_NOT_VOLUME };

// What a command names by a serial text, else by a volume identity: the
// storage system with that serial, or the first of the volume's federation
// that `usable` accepts. The caller holds "pMpxRWSema".
template <typename F>
static ArrayLookup FindArray(const char *serial, const OxsDevIdUnion *identity, MpxStsys **stsys, F usable)
{
    *stsys = nullptr;
    // A serial takes precedence: once one is given, the identity is not looked at and `usable` is
    // not asked. Callers must therefore check for themselves what they need of an array found this
    // way.
    if (serial[0] != '\0') {
        *stsys = StsysBySerial(serial);
        return *stsys != nullptr ? ARRAY_FOUND : ARRAY_NONE;
    }
    if (!MpxIsVolIdentity(identity))
        return ARRAY_NOT_VOLUME;
    MpxVol *volume = MpxIocmdFindOpenVol(identity);
    if (volume == nullptr)
        return ARRAY_NO_VOLUME;
    if (volume->federation != nullptr)
        ForEachStsysOf(volume->federation, [&](MpxStsys *s) {
            // The null test comes first so that `usable` is not called again after a match. That
            // matters because the lookup-table command's predicate logs each array it refuses.
            if (*stsys == nullptr && usable(s, volume))
                *stsys = s;
        });
    return *stsys != nullptr ? ARRAY_FOUND : ARRAY_NONE;
}

// An array whose table the reading commands return.
static ArrayLookup FindPntArray(const char *serial, const OxsDevIdUnion *identity, MpxStsys **stsys)
{
    // For a volume identity an array needs both the master switch and a table, so the search
    // passes over arrays that have just one of them.
    ArrayLookup found = FindArray(serial, identity, stsys,
                                  [](MpxStsys *s, MpxVol *) { return MpxStsysHasAppFp(s) && HasPnt(s); });
    // Found by its serial whatever its switches, but it needs a table.
    if (found == ARRAY_FOUND && !HasPnt(*stsys))
        found = ARRAY_NONE;
    return found;
}

// ---- 324, 325: the process-name table -------------------------------------------------------------

#define IOTAG_SERIAL_TEXT 32

// Runs `use` on the table of the array a reading command names, under the
// array data's lock held shared, and answers its status; a miss logs the
// command's own text and answers 0x8170 (no such volume) or 0x8141.
template <typename F>
static uint32_t WithPnt(const char *serialField, size_t serialBytes, const OxsDevIdUnion *identity,
                        const char *noDevice, const char *noArray, F use)
{
    char serial[IOTAG_SERIAL_TEXT + 1];
    // At most 32 characters of the field are used, which together with the terminator fills
    // `serial` exactly.
    FieldText(serial, serialField, serialBytes < IOTAG_SERIAL_TEXT ? serialBytes : IOTAG_SERIAL_TEXT);
    // The configuration lock is taken before the array data's semaphore and released after it. It
    // keeps the storage system in place between the lookup and the use of its data.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxStsys *stsys = nullptr;
    ArrayLookup found = FindPntArray(serial, identity, &stsys);
    uint32_t answer = OXS_STATUS_SUCCESS;
    if (found == ARRAY_FOUND) {
        // Cannot be null here: FindPntArray reports ARRAY_FOUND only after HasPnt has seen both
        // the array data and a table.
        MpxArrayData *data = DataOf(stsys);
        ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_READ);
        if (data->pnt != nullptr)
            answer = use(data);
        else
            found = ARRAY_NONE; // the array dropped its table meanwhile
        ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_READ);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // `found` is judged after both locks are released, so the messages are logged without holding
    // them. It covers the lookup's misses as well as a table that vanished between the lookup and
    // the second test.
    if (found == ARRAY_NO_VOLUME) {
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr, "%s", noDevice);
        answer = OXS_STATUS_NOT_FOUND;
    } else if (found != ARRAY_FOUND) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "%s", noArray);
        answer = OXS_STATUS_BAD_VALUE;
    }
    return answer;
}

uint32_t MpxIocmdGetArrayPntHeader(void *record, uint32_t length)
{
    if (length != sizeof(MpxPntHeaderRequest))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPntHeaderRequest *>(record);
    return WithPnt(request->serial, sizeof request->serial, &request->identity,
                   "MpxGetArrayPNTHeader: Device Not Found\n",
                   "MpxGetArrayPNTHeader: IO Tagging Not Enabled on any Arrays\n", [&](MpxArrayData *data) {
                       // The record is in system memory, so the word is stored directly; the table
                       // itself goes to a caller's address and needs OxsPlatformCopyOut.
                       request->header = data->pntWord;
                       return OXS_STATUS_SUCCESS;
                   });
}

uint32_t MpxIocmdGetArrayPntData(void *record, uint32_t length)
{
    if (length != sizeof(MpxPntDataRequest))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPntDataRequest *>(record);
    return WithPnt(request->serial, sizeof request->serial, &request->identity,
                   "MpxGetArrayPNTData: Device Not Found\n",
                   "MpxGetArrayPNTData: IO Tagging Not Enabled on any Arrays\n", [&](MpxArrayData *data) {
                       // At most the entries the table holds, whatever the caller asks for.
                       uint64_t held = (uint64_t)data->pntCount * MP_PNT_ENTRY_BYTES;
                       // The smaller of the two sizes wins: with 640 bytes held, a request for
                       // 1000 copies 640 and a request for 100 copies 100, even if that ends
                       // inside an entry.
                       uint64_t bytes = request->bytes < held ? request->bytes : held;
                       void *caller = reinterpret_cast<void *>((uintptr_t)request->buffer);
                       // With nothing to copy the caller's buffer is not touched and the command
                       // succeeds. Otherwise the copy runs while WithPnt still holds the semaphore
                       // shared, which keeps `pnt` from being replaced under it.
                       if (bytes == 0 || OxsPlatformCopyOut(data->pnt, caller, (int32_t)bytes) == 0)
                           return OXS_STATUS_SUCCESS;
                       OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                                    "MpxGetArrayPNTData: Failed to copy PNT Proc data\n");
                       return OXS_STATUS_COPY_OUT_FAILED;
                   });
}

// ---- 326: the lookup table ------------------------------------------------------------------------------

// Whether `count` caller records of `bytes` each fit what the driver takes.
static int32_t CallerCountFits(uint32_t count, uint32_t bytes)
{
    // The product is formed in 64 bits because it could wrap in 32: 0x10000000 records of 16 bytes
    // make 2^32, which would become 0 and pass the test.
    return (uint64_t)count * bytes <= MP_IOTAG_MAX_CALLER_BYTES;
}

// The two names serve the log alone; the installed table keeps just the process id and the tag
// index. Each is copied out first because its field may lack a terminator, which %s needs.
static void LogLookupEntry(const MpxIoTagLookupEntry *entry)
{
    char arrayName[sizeof entry->arrayProcName + 1];
    char realName[sizeof entry->realProcName + 1];
    FieldText(arrayName, entry->arrayProcName, sizeof entry->arrayProcName);
    FieldText(realName, entry->realProcName, sizeof entry->realProcName);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                 "Data received is pid %d, index is %d,kothname %s, realname %s\n", (int)entry->processId,
                 (int)entry->tagIndex, arrayName, realName);
}

// The caller's entries reduced to what the driver keeps, installed on the
// array in place of its old table.
static uint32_t InstallLookupTable(MpxStsys *stsys, const MpxIoTagLookupEntry *entries, uint32_t count)
{
    // Stays null for a count of 0, so an empty request removes the array's table rather than
    // installing an empty block.
    MpxIoTagLookup *table = nullptr;
    if (count != 0) {
        table = static_cast<MpxIoTagLookup *>(ZarvoAllocateCommandBuffer(count * sizeof *table, 0));
        // The new table is built before the semaphore is taken, so a failed allocation returns
        // with the old table still in place and readers are not held up by the copying.
        if (table == nullptr)
            return OXS_STATUS_COPY_IN_FAILED;
        for (uint32_t i = 0; i < count; i++) {
            table[i].processId = entries[i].processId;
            table[i].tagIndex = entries[i].tagIndex;
        }
    }
    MpxArrayData *data = DataOf(stsys);
    // Pointer and count change under one exclusive hold. A reader that took the semaphore between
    // the two stores could otherwise walk the new table with the old count.
    ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_WRITE);
    MpxIoTagLookup *old = data->lookup;
    data->lookup = table;
    data->lookupCount = count;
    ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_WRITE);
    // The old table is freed after the exchange: the exclusive hold waited for earlier readers to
    // leave, and later ones find the new pointer.
    if (old != nullptr)
        ZarvoPlatformFree(old);
    for (uint32_t i = 0; i < count; i++)
        LogLookupEntry(&entries[i]);
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdSetArrayLookupTableData(void *record, uint32_t length)
{
    if (length != sizeof(MpxLookupTableRequest))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLookupTableRequest *>(record);
    uint32_t count = request->count;
    // Checked before the count is used for any size, since it comes from the caller and decides
    // both the allocation and the length of the copy.
    if (!CallerCountFits(count, sizeof(MpxIoTagLookupEntry)))
        return OXS_STATUS_INVALID_ARGUMENT;
    char serial[sizeof request->serial + 1];
    FieldText(serial, request->serial, sizeof request->serial);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxStsys *stsys = nullptr;
    // This predicate runs just for a volume identity. An array is accepted when the volume's
    // module has finger printing enabled, the array's own switch is on and array data exists to
    // hold the table; a refused array is logged and the search goes on.
    ArrayLookup found = FindArray(serial, &request->identity, &stsys, [](MpxStsys *s, MpxVol *volume) {
        if (volume->lam != nullptr && volume->lam->appFpEnabled == 1 && MpxStsysHasAppFp(s) &&
            DataOf(s) != nullptr)
            return true;
        char text[sizeof s->serial + 1];
        FieldText(text, s->serial, sizeof s->serial);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxSetArrayLookUpTableData:Io Tagging Not Enabled on array %s\n", text);
        return false;
    });
    // An array found by its serial takes a table only when it has array data.
    if (found == ARRAY_FOUND && DataOf(stsys) == nullptr)
        found = ARRAY_NONE;
    // A serial of no usable array, or an identity of another form, changes
    // nothing and answers 0.
    uint32_t answer = OXS_STATUS_SUCCESS;
    // Of the misses, an unknown volume answers OXS_STATUS_NOT_FOUND and a volume without an
    // accepting array answers OXS_STATUS_NOT_ALLOWED; the remaining ones fall through with
    // success.
    if (found == ARRAY_NO_VOLUME) {
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "MpxSetArrayLookUpTableData: Device Not Found\n");
        answer = OXS_STATUS_NOT_FOUND;
    } else if (found == ARRAY_NONE && serial[0] == '\0') {
        // Not one array of the volume's federation takes it. When one does,
        // the refusals of those before it do not count.
        answer = OXS_STATUS_NOT_ALLOWED;
    } else if (found == ARRAY_FOUND) {
        if (serial[0] == '\0')
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "Setting the LookUp Table in the kernel\n");
        size_t bytes = (size_t)count * sizeof(MpxIoTagLookupEntry);
        MpxIoTagLookupEntry *entries = nullptr;
        // With a count of 0 there is nothing to allocate or copy in, and `entries` stays null.
        // InstallLookupTable does not read it in that case.
        if (bytes != 0) {
            entries = static_cast<MpxIoTagLookupEntry *>(ZarvoAllocateCommandBuffer(bytes, 0));
            const void *caller = reinterpret_cast<const void *>((uintptr_t)request->entries);
            if (entries == nullptr) {
                answer = OXS_STATUS_COPY_IN_FAILED;
            } else if (OxsPlatformCopyIn(caller, entries, (int32_t)bytes) != 0) {
                OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                             "MpxGetArrayPNTData:Failed to copy IOTagLookup Data\n");
                answer = OXS_STATUS_COPY_IN_FAILED;
            }
        }
        // The array is changed only after the whole caller buffer has been copied in, so a failed
        // copy leaves the installed table as it was.
        if (answer == OXS_STATUS_SUCCESS)
            answer = InstallLookupTable(stsys, entries, count);
        // InstallLookupTable makes its own reduced table and keeps no pointer to these entries, so
        // they are freed here on success and on failure alike.
        if (entries != nullptr)
            ZarvoPlatformFree(entries);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// ---- 329, 331: what has finger printing ---------------------------------------------------------------

uint32_t MpxIocmdGetIoTaggingState(void *record, uint32_t length)
{
    if (length != sizeof(MpxIoTaggingState))
        return OXS_STATUS_BAD_SIZE;
    auto *state = static_cast<MpxIoTaggingState *>(record);
    // Cleared first because the record arrives with the caller's contents and the walk below only
    // ever sets it to 1.
    state->enabled = 0;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        // Reset for each federation, so the message is logged at most once per federation; two
        // federations with enabled modules give two messages and still one `enabled` of 1.
        bool seen = false;
        ForEachStsysOf(f, [&](MpxStsys *stsys) {
            MpxDevice *first = FirstPath(stsys);
            // Looks at the module's appFpEnabled alone and does not ask the array for its master
            // switch, so the state can be 1 while MpxStsysHasAppFp answers 0 for the same storage
            // system.
            if (seen || first == nullptr || first->lam == nullptr || first->lam->appFpEnabled != 1)
                return;
            seen = true;
            state->enabled = 1;
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                         "Io Tagging Feature is enabled in kernel\n");
        });
    });
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    if (state->enabled != 1)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                     "Io Tagging Feature is disabled in kernel\n");
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdGetAppFpSupport(void *record, uint32_t length)
{
    if (length != sizeof(MpxAppFpSupport))
        return OXS_STATUS_BAD_SIZE;
    auto *support = static_cast<MpxAppFpSupport *>(record);
    memset(support, 0, sizeof *support);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // The descriptor list may be walked only under this semaphore. It is taken after the
    // configuration lock and released before it; taking the two the other way round elsewhere
    // could deadlock.
    ZarvoGetSema(&mpxLamSema);
    for (LamDescriptor *lam = mpxLamDescriptors; lam != nullptr; lam = lam->next)
        if (lam->appFpEnabled == 1)
            support->mghait_bQvEnabled = 1;
    // Counts arrays by their own switch, independently of the module flag above: three storage
    // systems with two switches on give bArrayEnabled 1 and numOfArrays 2.
    ForEachStsys([&](MpxStsys *stsys) {
        if (MpxStsysHasAppFp(stsys)) {
            support->mghait_bArrayEnabled = 1;
            support->mghait_numOfArrays++;
        }
    });
    ZarvoPutSema(&mpxLamSema);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                 "MpxGetHostArrayIoTagStatus: pData->mghait_bQvEnabled %d pData->mghait_bArrayEnabled %d "
                 "pData->mghait_numOfArrays %d\n",
                 (int)support->mghait_bQvEnabled, (int)support->mghait_bArrayEnabled,
                 (int)support->mghait_numOfArrays);
    return OXS_STATUS_SUCCESS;
}

// ---- 330, 332: the tags of paths -----------------------------------------------------------------------

// The tag index of the first entry of the array's table whose process name
// contains `name` (-1 none); 0 when the array has no table.
static int32_t TagOfProcess(MpxStsys *stsys, const char *name, int32_t *index)
{
    *index = -1;
    MpxArrayData *data = DataOf(stsys);
    // The return value and *index together tell three cases apart: 0 for no table, 1 with -1 for a
    // table without the name, and 1 with 0 to 255 for a match.
    if (data == nullptr)
        return 0;
    ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_READ);
    int32_t has = data->pnt != nullptr;
    for (uint32_t i = 0; has && i < data->pntCount; i++) {
        // An entry is one tag byte followed by the process name, which need not be terminated.
        // Entry 2 therefore starts at 2 * MP_PNT_ENTRY_BYTES, with its name one byte later.
        const uint8_t *entry = data->pnt + (size_t)i * MP_PNT_ENTRY_BYTES;
        char procName[MP_PNT_PROC_NAME_BYTES + 1];
        FieldText(procName, reinterpret_cast<const char *>(entry + 1), MP_PNT_PROC_NAME_BYTES);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "MpxSetIoTagIndexOnVol: pPNTData->pspnd_procData[count].stpd_procName %s, "
                     "pData->mpgsit_procName %s\n",
                     procName, name);
        // A substring is enough and the first hit ends the search, so table order decides between
        // several matches: "sql" picks an entry "mysqld" ahead of a later "sql".
        if (strstr(procName, name) != nullptr) {
            *index = entry[0];
            break;
        }
    }
    ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_READ);
    return has;
}

// Works in two ways: a nonzero tagIndex is stored on each eligible path of the volume, while 0 has
// the tag looked up by process name in the table of each path's own array.
uint32_t MpxIocmdSetIoTagIndexOnVol(void *record, uint32_t length)
{
    if (length != sizeof(MpxSetIoTagIndex))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxSetIoTagIndex *>(record);
    char procName[sizeof request->procName + 1];
    FieldText(procName, request->procName, sizeof request->procName);
    // The configuration lock stays held while the paths are walked: the
    // volume could be deleted as soon as it is given up.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // An identity that is not a volume's and a volume that is not open are treated alike here:
    // both end in OXS_STATUS_NOT_FOUND.
    MpxVol *volume = MpxIsVolIdentity(&request->identity) ? MpxIocmdFindOpenVol(&request->identity) : nullptr;
    if (volume == nullptr) {
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        char device[sizeof request->deviceName + 1];
        FieldText(device, request->deviceName, sizeof request->deviceName);
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                     "MpxSetIoTagIndexOnVol: Device Not Found %s\n", device);
        return OXS_STATUS_NOT_FOUND;
    }
    int32_t tagged = 0, conflict = 0;
    // Keeps the path list steady during the walk. It is taken inside the configuration lock, and
    // TagOfProcess takes the array data's semaphore inside both.
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        // A path counts only if its module has finger printing enabled and its array's switch is
        // on; others are skipped without being marked as tagged.
        if (p->lam == nullptr || p->lam->appFpEnabled != 1 || !MpxStsysHasAppFp(p->stsys))
            continue;
        char pathName[MPX_PATH_NAME_BYTES];
        MpxPathName(p, pathName, sizeof pathName);
        if (request->tagIndex != 0) {
            // An explicit index replaces whatever tag the path had, so no conflict can arise this
            // way.
            p->ioTagIndex = request->tagIndex;
            tagged = 1;
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                         "MpxSetIoTagIndexOnVol: Set Io Tag Index%d for Path s %s of Volume %s \n",
                         (int)request->tagIndex, pathName, volume->idName);
            continue;
        }
        int32_t index = -1;
        if (!TagOfProcess(p->stsys, procName, &index)) {
            OxavLogEvent(
                ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                "MpxSetIoTagIndexOnVol: IO tagging proc name %s Not Supported on Device %s of volume  "
                "%s \n",
                procName, pathName, volume->idName);
            continue;
        }
        // The array has a table but no entry for this name: the path keeps its present tag and
        // does not count as tagged.
        if (index < 0)
            continue;
        // A tag of 0 means none, so it never conflicts. A path holding 5 when the lookup gives 7
        // is reset to 0 and marks a conflict; repeating the command then finds 0 and stores 7.
        // Looking up 5 again would just store 5.
        if (p->ioTagIndex != 0 && p->ioTagIndex != (uint8_t)index) {
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                         "MpxSetIoTagIndexOnVol: Conflict IO tag Found %d for path %s on Volume  %s \n",
                         index, pathName, volume->idName);
            p->ioTagIndex = 0;
            conflict = 1;
        } else {
            p->ioTagIndex = (uint8_t)index;
            tagged = 1;
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                         "MpxSetIoTagIndexOnVol: Set Io Tag Index %d for path %s on Volume  %s \n", index,
                         pathName, volume->idName);
        }
    }
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // One conflicting path decides the answer even when others were tagged, and those others keep
    // their new tags.
    if (conflict) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxSetIoTagIndexOnVol: Found conflicting IO Tag Values");
        return OXS_STATUS_BAD_VALUE;
    }
    // Reached when no path was eligible, and also when eligible paths had no table or no entry for
    // the name.
    if (!tagged) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxSetIoTagIndexOnVol: Array does not have IO TaggingFeature enabled\n");
        return OXS_STATUS_NOT_ALLOWED;
    }
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdClearHostArrayIoTags(void *record, uint32_t length)
{
    if (record == nullptr || length != sizeof(MpxClearIoTags)) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxClearHostArrayIoTags:  pData is NULL or size does not match\n");
        return OXS_STATUS_BAD_SIZE;
    }
    // The value acts as a plain confirmation: 0 is refused, and any other value clears the tags on
    // all qualifying arrays without selecting among them.
    if (static_cast<MpxClearIoTags *>(record)->value == 0)
        return OXS_STATUS_BAD_VALUE;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ForEachStsys([](MpxStsys *stsys) {
        // The lock covers just the read of the flags and is given up before MpxStsysHasAppFp,
        // which takes the module's own lock.
        ZarvoPlatformLock(&stsys->stsysLock);
        bool setUp = (stsys->reportingFlags & IOTAG_REPORTING_SET_UP) != 0;
        ZarvoPlatformUnlock(&stsys->stsysLock);
        if (!setUp || !MpxStsysHasAppFp(stsys))
            return;
        char name[sizeof stsys->name + 1], serial[sizeof stsys->serial + 1];
        FieldText(name, stsys->name, sizeof stsys->name);
        FieldText(serial, stsys->serial, sizeof stsys->serial);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, IOTAG_EVENT, nullptr,
                     "MpxClearHostArrayIoTags: Clearing IO Tagsfor Array Name  %s and Serial Number %s\n",
                     name, serial);
        // Each tag is a single byte that the dispatch reads per request, so it is cleared without
        // a lock; requests already tagged are not affected.
        MpxForEach<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink),
                              [](MpxDevice *path) { path->ioTagIndex = 0; });
    });
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// ---- 333: the arrays with finger printing ---------------------------------------------------------------

uint32_t MpxIocmdGetIoTagSupportedArraysSn(void *record, uint32_t length)
{
    if (length != sizeof(MpxIoTagArraysRequest))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxIoTagArraysRequest *>(record);
    uint32_t count = request->count;
    // A count of 0 has no room for an answer and is refused together with sizes above the limit,
    // before anything is allocated.
    if (count == 0 || !CallerCountFits(count, MP_IOTAG_SERIAL_BYTES))
        return OXS_STATUS_INVALID_ARGUMENT;
    size_t bytes = (size_t)count * MP_IOTAG_SERIAL_BYTES;
    // Zeroed because all `count` slots are copied out, not just the filled ones: with room for 8
    // and 3 arrays found, slots 3 to 7 reach the caller as zeros instead of old pool contents.
    auto *serials = static_cast<uint8_t *>(ZarvoAllocateCommandBuffer(bytes, ZARVO_MALLOC_ZERO));
    if (serials == nullptr)
        return OXS_STATUS_COPY_IN_FAILED;
    uint32_t taken = 0;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ForEachStsys([&](MpxStsys *stsys) {
        // Once the caller's slots are full, further arrays are left out without an error. The
        // limit is tested first, which also spares the module a query whose result could not be
        // stored.
        if (taken < count && MpxStsysHasAppFp(stsys))
            memcpy(serials + (size_t)taken++ * MP_IOTAG_SERIAL_BYTES, stsys->serial, MP_IOTAG_SERIAL_BYTES);
    });
    // The serials are now in a private buffer, so the lock can go before the copy to the caller's
    // memory.
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    uint32_t answer = OXS_STATUS_SUCCESS;
    if (taken == 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxGetIoTagSupportedArraysSN: IO Tagging Not Enabled on any Array.\n");
        answer = OXS_STATUS_BAD_VALUE;
    } else if (OxsPlatformCopyOut(serials, reinterpret_cast<void *>((uintptr_t)request->buffer),
                                  (int32_t)bytes) != 0) {
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "MpxGetIoTagSupportedArraysSN: Failed to copy Stsys serial numbers to user\n");
        answer = OXS_STATUS_COPY_OUT_FAILED;
    }
    ZarvoPlatformFree(serials);
    return answer;
}
