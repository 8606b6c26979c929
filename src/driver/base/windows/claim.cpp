// Claim rules for native disks and LUNs, and the identifier rewrite of
// claimed LUNs.
#include "claim.h"

#include <cstring>

#include "command_buffer.h"
#include "supported_list.h"
#include "win_driver.h"
#include "win_irp.h"

// Decides from a PDO's hardware ids whether a native disk or a LUN is claimed, and builds the
// changed id lists. A claim queries the ids with a PnP request, hands the multi-string to one of
// two rules and frees it. Both rules look the ids up in the same supported list, but need opposite
// states of its LUN-level flag, so one entry cannot satisfy both. The lists are read here without
// taking a lock; the AddDevice path holds the supported-list mutex around its claim.
static size_t Length(const WCHAR *text)
{
    size_t n = 0;
    while (text[n] != 0)
        n++;
    return n;
}

// Characters of a multi-string including both terminators.
static size_t MultiChars(const WCHAR *multi)
{
    if (multi[0] == 0)
        return 1;
    // Stops at the last string's terminator: for "AB", "C" that is n = 4, and the result 6 counts
    // both terminators.
    size_t n = 0;
    while (multi[n] != 0 || multi[n + 1] != 0)
        n++;
    return n + 2;
}

static int32_t BeginsWithNoCase(const WCHAR *text, const char *prefix)
{
    for (size_t i = 0; prefix[i] != 0; i++) {
        if (text[i] == 0 || RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar((WCHAR)prefix[i]))
            return 0;
    }
    return 1;
}

static int32_t EqualsNoCase(const WCHAR *text, const char *other)
{
    // The index is within the text, because the prefix match has already found strlen(other)
    // characters there.
    return BeginsWithNoCase(text, other) && text[strlen(other)] == 0;
}

// On success the caller owns the list and frees it with ExFreePool; *ids can still be null then,
// so test both.
NTSTATUS ZarvoWinQueryIds(DEVICE_OBJECT *pdo, BUS_QUERY_ID_TYPE type, WCHAR **ids)
{
    *ids = nullptr;
    // One location more than the PDO needs: the top one is ours, so that
    // the forwarding copies it down to the PDO's.
    IRP *irp = IoAllocateIrp((CCHAR)(pdo->StackSize + 1), FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Makes the extra top location current; without this the parameters below would not land in a
    // location of this IRP.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_ID;
    stack->Parameters.QueryId.IdType = type;
    stack->DeviceObject = pdo;
    // A PnP request starts as not supported, so a stack that ignores the query leaves a failure
    // status behind.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    NTSTATUS status = ZarvoWinForwardIrpSync(pdo, irp);
    if (NT_SUCCESS(status))
        *ids = reinterpret_cast<WCHAR *>(irp->IoStatus.Information);
    else if (irp->IoStatus.Information != 0)
        ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
    IoFreeIrp(irp);
    return status;
}

int32_t ZarvoWinNativeDiskClaimed(WCHAR *ids, uint32_t *flags)
{
    if (ids[0] == 0)
        return 0;
    uint32_t found = 0;
    int32_t matched = 0;
    // The first listed id ends the search, so its entry alone supplies the flags.
    for (WCHAR *id = ids; *id && !matched; id += Length(id) + 1)
        matched = ZarvoWinLookupSupportedDevice(id, zarvoWinSupportedList, &found);
    if (!matched)
        return 0;
    *flags = found;
    // *flags is already set here, so a caller can see flags for a disk that is refused.
    if (found & (ZARVO_WIN_SUPPORTED_EXCLUDED | ZARVO_WIN_SUPPORTED_LUN_LEVEL))
        return 0;
    // A disk MPIO owns (first id "MPIO...") is ours; one whose paths MPIO
    // would claim itself is left to it.
    return BeginsWithNoCase(ids, "MPIO") || !ZarvoWinMpioListCovers(ids, zarvoWinMpioSupportedList);
}

int32_t ZarvoWinLunClaimed(WCHAR *ids, uint32_t *flags)
{
    int32_t genDisk = 0;
    int32_t matched = 0;
    uint32_t found = 0;
    // The two conditions may be met by different ids: if the first id is in the list and "GenDisk"
    // comes third, the loop runs on to the third but keeps the flags of the first.
    for (WCHAR *id = ids; *id && !(genDisk && matched); id += Length(id) + 1) {
        if (BeginsWithNoCase(id, "GenDisk"))
            genDisk = 1;
        if (!matched)
            matched = ZarvoWinLookupSupportedDevice(id, zarvoWinSupportedList, &found);
    }
    if (matched)
        *flags = found;
    if (!genDisk || !matched)
        return 0;
    if (!(found & ZARVO_WIN_SUPPORTED_LUN_LEVEL) || (found & ZARVO_WIN_SUPPORTED_EXCLUDED))
        return 0;
    return BeginsWithNoCase(ids, "MPIO") || !ZarvoWinMpioListCovers(ids, zarvoWinMpioSupportedList);
}

typedef int32_t (*ClaimRule)(WCHAR *ids, uint32_t *flags);

static NTSTATUS Claim(DEVICE_OBJECT *pdo, ClaimRule rule, uint32_t *flags, int32_t *claim)
{
    *claim = 0;
    *flags = 0;
    WCHAR *ids;
    NTSTATUS status = ZarvoWinQueryIds(pdo, BusQueryHardwareIDs, &ids);
    if (!NT_SUCCESS(status))
        return status;
    // A query that succeeds without a list becomes a failure, so the rules can read ids[0]
    // unchecked.
    if (!ids)
        return STATUS_UNSUCCESSFUL;
    *claim = rule(ids, flags);
    ExFreePool(ids);
    return status;
}

NTSTATUS ZarvoWinClaimNativeDisk(DEVICE_OBJECT *pdo, uint32_t *flags, int32_t *claim)
{
    return Claim(pdo, ZarvoWinNativeDiskClaimed, flags, claim);
}

NTSTATUS ZarvoWinClaimLun(DEVICE_OBJECT *pdo, uint32_t *flags, int32_t *claim)
{
    return Claim(pdo, ZarvoWinLunClaimed, flags, claim);
}

// Paged pool, three attempts one second apart.
static WCHAR *AllocateIds(size_t chars)
{
    return static_cast<WCHAR *>(ZarvoAllocateAttempts(chars * sizeof(WCHAR), ZARVO_MALLOC_PAGED, 3));
}

static const WCHAR genDiskId[] = u"GenDisk";
static const WCHAR qvDiskId[] = u"QVDisk";

// Returns a new list and leaves the input to its owner. Null means no list, a type that is not
// rewritten, or a failed allocation.
WCHAR *ZarvoWinRewriteIds(const WCHAR *ids, BUS_QUERY_ID_TYPE type)
{
    if (!ids)
        return nullptr;
    size_t chars = MultiChars(ids);
    if (type == BusQueryHardwareIDs) {
        // "QVDisk" is shorter than "GenDisk": the copy never outgrows the list.
        WCHAR *out = AllocateIds(chars);
        if (!out)
            return nullptr;
        size_t at = 0;
        for (const WCHAR *id = ids; *id; id += Length(id) + 1) {
            const WCHAR *source = EqualsNoCase(id, "GenDisk") ? qvDiskId : id;
            size_t n = Length(source);
            RtlCopyMemory(out + at, source, (n + 1) * sizeof(WCHAR));
            at += n + 1;
        }
        // Closes the list; for an empty input this is the one character allocated.
        out[at] = 0;
        return out;
    }
    if (type == BusQueryCompatibleIDs && zarvoWinParams.DriverNotSigned == 0) {
        size_t genChars = sizeof genDiskId / sizeof genDiskId[0];
        // An empty list is a single terminator pair; its one empty string is
        // not kept.
        size_t keep = ids[0] == 0 ? 0 : chars - 1;
        // For the list "AB", keep is 3 (the list's final terminator is dropped), "GenDisk" with
        // its terminator takes 8, and the new final terminator makes 12 characters.
        WCHAR *out = AllocateIds(keep + genChars + 1);
        if (!out)
            return nullptr;
        RtlCopyMemory(out, ids, keep * sizeof(WCHAR));
        RtlCopyMemory(out + keep, genDiskId, genChars * sizeof(WCHAR));
        out[keep + genChars] = 0;
        return out;
    }
    return nullptr;
}
