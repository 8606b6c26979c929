// The DSM's load-balance blocks that MPIO registers for each of its disks.
#include "dsm_wmi.h"

#include <cstring>

#include "dsm_exports.h"
#include "dsm_log.h"
#include "dsm_register.h"
#include "dsm_zarvodev.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "zarvo_log.h"

const GUID dsmWmiGuids[DSM_WMI_GUIDS] = {
    {0xC944053C, 0xC90F, 0x4012, {0xB7, 0x75, 0x1F, 0x1A, 0x26, 0x1D, 0x4B, 0xE4}}, // operations
    {0x20A4663B, 0xBF54, 0x4738, {0xB4, 0x03, 0x0C, 0xFC, 0x71, 0xEC, 0xFC, 0x90}}, // policy, short entries
    {0xFFCF3F4E, 0xBAB6, 0x455C, {0xBA, 0x99, 0xD6, 0x0C, 0xFB, 0xC5, 0x88, 0x7D}}, // supported policies
    {0x7B47CBE2, 0x63D0, 0x4E6B, {0xB9, 0x87, 0x4B, 0xFC, 0xBD, 0x6C, 0x36, 0x8E}}, // DSM identifier
    {0xD14FED0E, 0xBDFB, 0x4615, {0x85, 0x78, 0x35, 0x0C, 0x4C, 0x2B, 0x06, 0xD7}}, // policy, long entries
    {0xFC777B74, 0x7BCC, 0x47AE, {0xAA, 0x63, 0x59, 0x65, 0x6B, 0xA5, 0x93, 0xFE}}, // supported policies
};

const uint32_t dsmWmiPolicyMap[10] = {7, 4, 6, 2, 1, 7, 7, 7, 7, 7};

static WMIGUIDREGINFO dsmWmiGuidList[DSM_WMI_GUIDS];
static const WCHAR kMofName[] = DSM_WMI_MOF_NAME;

#define LOG_WMI(level, ...) OxavMpxLogPlatfEvent(level, PLATFORM_LOG_WMI, __VA_ARGS__)

uint32_t DsmWmiPutString(uint8_t *at, const char *text, uint32_t maxChars)
{
    uint32_t chars = (uint32_t)strnlen(text, maxChars);
    uint16_t bytes = (uint16_t)(chars * 2);
    memcpy(at, &bytes, sizeof bytes);
    for (uint32_t i = 0; i < chars; i++) {
        uint16_t wide = (unsigned char)text[i];
        memcpy(at + 2 + 2 * i, &wide, sizeof wide);
    }
    return 2 + bytes;
}

void ZxDsmFillWmiInfo(DSM_WMILIB_CONTEXT *wmi, DsmRegistration *registration,
                      const UNICODE_STRING *registryPath)
{
    for (uint32_t i = 0; i < DSM_WMI_GUIDS; i++)
        dsmWmiGuidList[i] = WMIGUIDREGINFO{&dsmWmiGuids[i], 1, 0};
    wmi->GuidCount = DSM_WMI_GUIDS;
    wmi->GuidList = dsmWmiGuidList;
    size_t chars = 0;
    if (registryPath != nullptr && registryPath->Buffer != nullptr) {
        chars = registryPath->Length / sizeof(WCHAR);
        if (chars > DSM_WMI_PATH_CHARS - 1)
            chars = DSM_WMI_PATH_CHARS - 1;
        memcpy(registration->wmiRegistryPath, registryPath->Buffer, chars * sizeof(WCHAR));
    }
    registration->wmiRegistryPath[chars] = 0;
    wmi->RegistryPath.Buffer = registration->wmiRegistryPath;
    wmi->RegistryPath.Length = (USHORT)(chars * sizeof(WCHAR));
    wmi->RegistryPath.MaximumLength = (USHORT)((chars + 1) * sizeof(WCHAR));
    RtlInitUnicodeString(&wmi->MofResourceName, kMofName);
    wmi->QueryWmiDataBlock = ZxDsmQueryData;
    wmi->SetWmiDataBlock = nullptr; // MPIO answers STATUS_WMI_GUID_NOT_FOUND
    wmi->ExecuteWmiMethod = ZxDsmExecuteMethod;
    wmi->WmiFunctionControl = nullptr;
}

// The engine's path of a DSM identifier, or null for a pass-through device.
static MpxDevice *EnginePath(void *id)
{
    auto *record = static_cast<DsmZarvoDev *>(id);
    auto *path = record != nullptr ? static_cast<MpxDevice *>(record->enginePath) : nullptr;
    return path != nullptr && path->vol != nullptr ? path : nullptr;
}

static void Put32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

static void Put64(uint8_t *at, uint64_t value)
{
    memcpy(at, &value, sizeof value);
}

static NTSTATUS QueryPolicy(PDSM_IDS ids, uint32_t entrySize, ULONG bufferSize, PUCHAR buffer, PULONG size)
{
    if (ids == nullptr || ids->Count == 0) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiQueryLBPolicy: No Path DsmId is given.");
        *size = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG needed = 16 + ids->Count * entrySize;
    *size = needed;
    if (buffer == nullptr || bufferSize < needed) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiQueryLBPolicy: Output buffer too small.");
        return STATUS_BUFFER_TOO_SMALL;
    }
    memset(buffer, 0, needed);
    uint32_t policy = 1;
    if (MpxDevice *path = EnginePath(ids->IdList[0]))
        if (path->vol->policy <= 9)
            policy = dsmWmiPolicyMap[path->vol->policy];
    Put32(buffer, DSM_WMI_POLICY_VERSION);
    Put32(buffer + 4, policy);
    Put32(buffer + 8, ids->Count);
    for (ULONG i = 0; i < ids->Count; i++) {
        uint8_t *entry = buffer + 16 + i * entrySize;
        auto *record = static_cast<DsmZarvoDev *>(ids->IdList[i]);
        Put64(entry, record != nullptr ? (uint64_t)(uintptr_t)record->pathId : 0);
        Put32(entry + 20, 1);
        if (entrySize == DSM_WMI_PATH_ENTRY_LONG) {
            Put32(entry + 24, 1);
            entry[44] = 1;
        }
    }
    return STATUS_SUCCESS;
}

// The supported policies: every MPIO policy of the map once, in map order.
static NTSTATUS QuerySupported(ULONG bufferSize, PUCHAR buffer, PULONG size)
{
    *size = DSM_WMI_SUPPORTED_BYTES;
    if (buffer == nullptr || bufferSize < DSM_WMI_SUPPORTED_BYTES) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiQuerySupportedLBPolicies: Output buffer too small.");
        return STATUS_BUFFER_TOO_SMALL;
    }
    memset(buffer, 0, DSM_WMI_SUPPORTED_BYTES);
    Put32(buffer, 5);
    uint32_t listed = 0;
    bool vendorListed = false;
    for (uint32_t policy : dsmWmiPolicyMap) {
        if (policy == DSM_WMI_MPIO_VENDOR_POLICY) {
            if (vendorListed)
                continue;
            vendorListed = true;
        }
        if (8 + (listed + 1) * 16 > DSM_WMI_SUPPORTED_BYTES)
            break;
        Put32(buffer + 8 + listed * 16, 2);
        Put32(buffer + 8 + listed * 16 + 4, policy);
        listed++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZxDsmQueryData(PVOID registration, PDSM_IDS ids, PIRP, ULONG guidIndex, ULONG, ULONG,
                        PULONG instanceLengths, ULONG bufferSize, PUCHAR buffer, PULONG dataSize)
{
    NTSTATUS status;
    ULONG size = 0;
    switch (guidIndex) {
    case 0:
    case 3: {
        size = guidIndex == 0 ? 4 : 8;
        if (buffer == nullptr || bufferSize < size) {
            LOG_WMI(ZX_LOG_ERROR, "ZxDsmQueryData: GuidIdx-%d, Buffer too small.\n", (int)guidIndex);
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        if (guidIndex == 3)
            Put64(buffer, (uint64_t)(uintptr_t)registration);
        status = STATUS_SUCCESS;
        break;
    }
    case 1:
    case 4:
        status = QueryPolicy(ids, guidIndex == 1 ? DSM_WMI_PATH_ENTRY_SHORT : DSM_WMI_PATH_ENTRY_LONG,
                             bufferSize, buffer, &size);
        break;
    case 2:
    case 5:
        status = QuerySupported(bufferSize, buffer, &size);
        break;
    default:
        status = STATUS_WMI_GUID_NOT_FOUND;
        break;
    }
    if (NT_SUCCESS(status) && instanceLengths != nullptr)
        instanceLengths[0] = size;
    if (dataSize != nullptr)
        *dataSize = size;
    return status;
}

NTSTATUS ZxDsmExecuteMethod(PVOID registration, PDSM_IDS ids, PIRP, ULONG guidIndex, ULONG, ULONG methodId,
                            ULONG inputSize, PULONG outputSize, PUCHAR buffer)
{
    if (guidIndex != 0 || (methodId != 1 && methodId != 2))
        return STATUS_WMI_GUID_NOT_FOUND;
    return ZxDsmWmiSetLBPolicy(static_cast<DsmRegistration *>(registration), ids,
                               methodId == 1 ? DSM_WMI_PATH_ENTRY_SHORT : DSM_WMI_PATH_ENTRY_LONG, inputSize,
                               outputSize, buffer);
}

NTSTATUS ZxDsmWmiValidateSetLBPolicyInput(PDSM_IDS ids, uint32_t entrySize, PUCHAR buffer, ULONG inputSize)
{
    uint32_t count = 0;
    if (inputSize >= 16)
        memcpy(&count, buffer + 8, 4);
    if (inputSize < 16 || (uint64_t)inputSize < 16 + (uint64_t)count * entrySize) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiValidateSetLBPolicyInput: Insufficient buffer in SetLB.");
        return STATUS_BUFFER_TOO_SMALL;
    }
    uint32_t version, policy;
    memcpy(&version, buffer, 4);
    memcpy(&policy, buffer + 4, 4);
    if (version > DSM_WMI_POLICY_VERSION) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiValidateSetLBPolicyInput: WMI Version mismatch.");
        return STATUS_NOT_SUPPORTED;
    }
    if (version == 0)
        LOG_WMI(ZX_LOG_WARNING,
                "ZxDsmWmiValidateSetLBPolicyInput: Use older mgmt app (WMI-Version %x) with newer DSM "
                "(WMI-Version %x).",
                0u, DSM_WMI_POLICY_VERSION);
    if (policy < 1 || policy > 7) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiValidateSetLBPolicyInput: Invalid LB Policy %d.", (int)policy);
        return STATUS_INVALID_PARAMETER;
    }
    if (count != ids->Count) {
        LOG_WMI(ZX_LOG_ERROR,
                "ZxDsmWmiValidateSetLBPolicyInput: Path Count %d not equal to DSM IDs count %d.", (int)count,
                (int)ids->Count);
        return STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *entry = buffer + 16 + (size_t)i * entrySize;
        Put64(entry + 8, 0);
        uint64_t id;
        memcpy(&id, entry, 8);
        if (id == 0)
            continue;
        for (uint32_t j = 0; j < count; j++) {
            uint64_t other;
            memcpy(&other, buffer + 16 + (size_t)j * entrySize, 8);
            if (j != i && other == id) {
                LOG_WMI(ZX_LOG_ERROR,
                        "ZxDsmWmiValidateSetLBPolicyInput: Duplicate path id %I64x at %d and %d.",
                        (unsigned long long)id, (int)i, (int)j);
                return STATUS_INVALID_PARAMETER;
            }
        }
    }
    return STATUS_SUCCESS;
}

// The engine policy of an MPIO policy: vendor specific is adaptive, else
// the first map row that gives it (4 when none); a larger non-zero default
// of the DSM's first module wins.
static uint32_t EnginePolicy(DsmRegistration *registration, uint32_t mpioPolicy)
{
    uint32_t policy = 4;
    if (mpioPolicy == DSM_WMI_MPIO_VENDOR_POLICY) {
        policy = 0;
    } else {
        for (uint32_t row = 0; row < 10; row++)
            if (dsmWmiPolicyMap[row] == mpioPolicy) {
                policy = row;
                break;
            }
    }
    if (registration != nullptr && registration->lams != nullptr && registration->lams->lam != nullptr) {
        int32_t fallback = registration->lams->lam->defaultPolicy;
        if (fallback > 0 && (uint32_t)fallback > policy)
            policy = (uint32_t)fallback;
    }
    return policy;
}

NTSTATUS ZxDsmWmiSetLBPolicy(DsmRegistration *registration, PDSM_IDS ids, uint32_t entrySize, ULONG inputSize,
                             PULONG outputSize, PUCHAR buffer)
{
    if (ids == nullptr || ids->Count == 0) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWmiSetLBPolicy: No DSM Ids given.");
        return STATUS_INVALID_PARAMETER;
    }
    MpxDevice *path = EnginePath(ids->IdList[0]);
    if (path == nullptr) {
        LOG_WMI(ZX_LOG_WARNING,
                "ZxDsmWmiSetLBPolicy: DsmId(0x%x) is a paththru path, SetLBPolicy is not supported.",
                (unsigned)(uintptr_t)ids->IdList[0]);
        return STATUS_NOT_SUPPORTED;
    }
    ULONG room = *outputSize;
    *outputSize = 4;
    if (room < 4 || buffer == nullptr) {
        LOG_WMI(ZX_LOG_WARNING, "ZxDsmWmiSetLBPolicy: Buffer too small for SetLBPolicy.");
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = ZxDsmWmiValidateSetLBPolicyInput(ids, entrySize, buffer, inputSize);
    if (!NT_SUCCESS(status)) {
        LOG_WMI(ZX_LOG_ERROR, "ZxDsmWinSetLBPolicy: Failed to validate input. Status %x.", (unsigned)status);
    } else {
        uint32_t mpioPolicy;
        memcpy(&mpioPolicy, buffer + 4, 4);
        uint32_t policy = EnginePolicy(registration, mpioPolicy);
        MpxVol *volume = path->vol;
        ZarvoPlatformLock(&volume->volLock);
        volume->policy = policy;
        ZarvoPlatformUnlock(&volume->volLock);
    }
    Put32(buffer, (uint32_t)status);
    return status;
}
