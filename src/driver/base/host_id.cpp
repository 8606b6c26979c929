// The host id and its default.
#include "host_id.h"

#include "nt/kernel.h"

#include "platform_registry.h"
#include "zarvo_log.h"
#include "zarvo_sync.h"

// Supplies the machine's 32-bit host id from the registry. OxsPlatformGetHostId reads the stored
// value first and turns to OxsPlatformGetDefaultHostId only when that value does not exist; the
// default hashes the computer name. Both hash functions share Fnv1Step and turn a zero result into
// 1, so that a hash is never mistaken for the 0 that means no id.
static const WCHAR controlKeyPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel";
static const WCHAR computerNamePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// One FNV-1 step; zero bytes leave the hash as it is.
static uint32_t Fnv1Step(uint32_t hash, uint8_t byte)
{
    // Multiplies before the xor, which makes this FNV-1 and not FNV-1a; swapping the two would
    // change every derived id.
    return byte == 0 ? hash : (hash * 16777619u) ^ byte;
}

uint32_t OxsHostIdHash(const uint8_t *bytes, uint32_t length)
{
    // Empty or all-zero input returns this starting value unchanged.
    uint32_t hash = 0x811C9DC5u;
    for (uint32_t i = 0; i < length; i++)
        hash = Fnv1Step(hash, bytes[i]);
    return hash == 0 ? 1 : hash;
}

uint32_t OxsPlatformGetDefaultHostId(void)
{
    UNICODE_STRING name = {};
    NTSTATUS status =
        OxavPlatformGetRegistryString(RTL_REGISTRY_ABSOLUTE, computerNamePath, u"ComputerName", 1, &name);
    if (!NT_SUCCESS(status)) {
        // clang-format off
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            ZarvoLogMessage(ZX_LOG_DEBUG, "OxsPlatformGetDefaultHostId: ComputerName registry value is absent");
        else
            ZarvoLogMessage(ZX_LOG_DEBUG,
                            "OxsPlatformGetDefaultHostId: OxavPlatformGetRegistryString failed to read ComputerName value, status=0x%x",
                            (unsigned)status);
        // clang-format on
        if (name.Buffer != nullptr)
            RtlFreeUnicodeString(&name);
        return 0;
    }
    // Two bytes a character, low byte first.
    uint32_t hash = 0x811C9DC5u;
    // Length counts bytes, not characters, and the loop relies on no terminator.
    for (USHORT i = 0; i < name.Length / sizeof(WCHAR); i++) {
        // Gives what OxsHostIdHash would over the same bytes: "PC" is 50 00 43 00, and only 0x50
        // and 0x43 change the hash.
        hash = Fnv1Step(hash, (uint8_t)(name.Buffer[i] & 0xFF));
        hash = Fnv1Step(hash, (uint8_t)(name.Buffer[i] >> 8));
    }
    if (name.Buffer != nullptr)
        RtlFreeUnicodeString(&name);
    return hash == 0 ? 1 : hash;
}

uint32_t OxsPlatformGetHostId(void)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, controlKeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZwOpenKey failed on Host Id key, status=0x%x", (unsigned)status);
        return 0;
    }
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"HostId");
    uint8_t small[24];
    ULONG needed = 0;
    uint32_t hostId = 0;
    // Serves to learn the size: the fixed fields take 20 bytes and the name "HostId" 12, so an
    // existing value overflows these 24 bytes and sets needed.
    status = ZwQueryValueKey(key, &value, KeyValueFullInformation, small, sizeof small, &needed);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        auto *full = static_cast<KEY_VALUE_FULL_INFORMATION *>(
            ZarvoPlatformMalloc(needed, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        // If this second read fails, for instance because the value has grown since, hostId stays
        // 0.
        status = ZwQueryValueKey(key, &value, KeyValueFullInformation, full, needed, &needed);
        if (NT_SUCCESS(status)) {
            // A value shorter than four bytes gives what it has.
            uint8_t bytes[4] = {};
            // Two stored bytes 34 12 give 0x00001234, the rest staying zero. A stored zero is
            // returned as 0, without falling back to the computer name.
            ULONG take = full->DataLength < sizeof bytes ? full->DataLength : sizeof bytes;
            RtlCopyMemory(bytes, reinterpret_cast<uint8_t *>(full) + full->DataOffset, take);
            RtlCopyMemory(&hostId, bytes, sizeof hostId);
        }
        ZarvoPlatformFree(full);
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        hostId = OxsPlatformGetDefaultHostId();
    }
    ZwClose(key);
    if (!NT_SUCCESS(status))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZwQueryValueKey failed on Host Id value, status=0x%x",
                        (unsigned)status);
    return hostId;
}
