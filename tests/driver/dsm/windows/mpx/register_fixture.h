// In-process DSM registration: MPIO's driver (its control device) at a
// settable version, a DSM driver object with its extension over a service
// key of the temporary machine, and two array modules ("kald", "hphsx").
// Each test writes the DSM's Parameters it needs before registering.
#pragma once

#include "mpx_fixture.h"

#include "dsm_callbacks.h"
#include "dsm_driver_extension.h"
#include "dsm_exports.h"
#include "dsm_register.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "qv/mpio/mpio.h"

namespace regfix
{

using namespace mpxfix;

// Drives DSM registration in-process against a simulated MPIO and a service key in the registry.
// SetUp creates the DSM driver once and starts MPIO afresh for each test, on a driver object that
// is also kept in a global and reused. A test then writes values under the Parameters key and
// calls Register, which passes the shared DSM driver object to the code under test. TearDown shuts
// MPIO down, deletes the service key and puts the module table and hooks back, so that no settings
// reach the next test.
inline const std::u16string kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvDsmTest";
inline const std::u16string kParameters = kService + u"\\Parameters";

inline int32_t RegisterKald()
{
    // The descriptor has to exist by the time this runs; the function only marks it registered and
    // reports success with 0.
    LamDescriptor *d = MpxLamDescriptorLookup("kald");
    d->lamState = MPX_LAM_STATE_REGISTERED;
    return 0;
}
inline int32_t RegisterHphsx()
{
    LamDescriptor *d = MpxLamDescriptorLookup("hphsx");
    d->lamState = MPX_LAM_STATE_REGISTERED;
    return 0;
}
// The table is handed over as a bare pointer without a count, so the closing nullptr marks its
// end.
inline const MpxLamRegistrationFn kModules[] = {RegisterKald, RegisterHphsx, nullptr};

inline PDRIVER_OBJECT dsmDriver = nullptr;
inline PDRIVER_OBJECT mpioDriver = nullptr;

inline NTSTATUS MpioEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    mpioDriver = driver;
    return MpioInitialize(driver);
}

inline NTSTATUS DsmEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    dsmDriver = driver;
    DsmDriverExtension *ext = nullptr;
    // The driver object doubles as the client identifier, so a later lookup of this extension must
    // pass the same address.
    NTSTATUS status =
        IoAllocateDriverObjectExtension(driver, driver, sizeof *ext, reinterpret_cast<PVOID *>(&ext));
    if (!NT_SUCCESS(status))
        return status;
    std::memset(ext, 0, sizeof *ext);
    // The extension keeps a pointer into this string, not a copy. It is static so that the buffer
    // outlives this call, as the driver object does.
    static std::u16string path = kService;
    ext->registryPath.Buffer = path.data();
    // UNICODE_STRING lengths count bytes, not characters, and leave out the terminator.
    ext->registryPath.Length = (USHORT)(path.size() * sizeof(WCHAR));
    ext->registryPath.MaximumLength = ext->registryPath.Length;
    std::memcpy(ext->name, DSM_EXTENSION_NAME, sizeof DSM_EXTENSION_NAME);
    ext->version[0] = DSM_VERSION_MAJOR;
    ext->version[1] = DSM_VERSION_MINOR;
    ext->version[2] = DSM_VERSION_REVISION;
    ext->version[3] = DSM_VERSION_BUILD;
    ext->minMpioMajor = DSM_MIN_MPIO_MAJOR;
    ext->minMpioMinor = DSM_MIN_MPIO_MINOR;
    std::strcpy(ext->displayName, DSM_EXTENSION_DISPLAY_NAME);
    return STATUS_SUCCESS;
}

// A failed assertion returns from this helper only; the calling test records the failure and
// carries on.
inline void WriteDword(const std::u16string &key, const char16_t *name, uint32_t value)
{
    CreateKeyPath(key);
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name, REG_DWORD, &value, sizeof value),
        STATUS_SUCCESS);
}

// A multi-string of the elements, each terminated, and the closing NUL.
inline void WriteList(const std::u16string &key, const std::vector<std::u16string> &elements)
{
    CreateKeyPath(key);
    std::u16string value;
    for (const auto &e : elements)
        value += e + u'\0';
    // For "AB" and "C" the value is A, B, NUL, C, NUL, NUL: 6 characters, written as 12 bytes. An
    // empty list is a single NUL, 2 bytes.
    value += u'\0';
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), u"SupportedDeviceList", REG_MULTI_SZ,
                                    value.data(), (ULONG)(value.size() * sizeof(WCHAR))),
              STATUS_SUCCESS);
}

// Deletes a key and everything under it.
inline void DeleteTree(const std::u16string &path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    // A key that cannot be opened, such as one that was never created, leaves nothing to do.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes)))
        return;
    for (;;) {
        uint8_t buffer[512] = {};
        ULONG returned = 0;
        // The index stays 0 because each pass deletes the subkey it found and the next one moves
        // into its place; counting up would skip keys.
        if (!NT_SUCCESS(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &returned)))
            break;
        auto *info = reinterpret_cast<KEY_BASIC_INFORMATION *>(buffer);
        // NameLength is in bytes and Name has no terminator, so the length in characters is passed
        // explicitly.
        DeleteTree(path + u"\\" + std::u16string(info->Name, info->NameLength / sizeof(WCHAR)));
    }
    // A key that still has subkeys cannot be deleted, so this comes after the loop.
    ZwDeleteKey(key);
    ZwClose(key);
}

class RegisterTest : public MpxTest
{
protected:
    void SetUp() override
    {
        // The DSM driver object (and its extension) lives for the program.
        if (dsmDriver == nullptr) {
            UNICODE_STRING dsm;
            RtlInitUnicodeString(&dsm, u"\\Driver\\QvDsmTest");
            ASSERT_EQ(IoCreateDriver(&dsm, DsmEntry), STATUS_SUCCESS);
        }
        MpxTest::SetUp();
        dsmMpioLogSettings.logMask =
            PLATFORM_LOG_DSM_REGISTER | PLATFORM_LOG_PNP_EVENTS | PLATFORM_LOG_PATH_EVENTS;
        mpxPlatformHooks = {};
        mpxLamRegistrations = kModules;
        MpxInitLams();
        SetMpioVersion(1, 18);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\QvMpioTest");
        // The first test creates the driver, whose entry initializes MPIO; later tests initialize
        // it again on the same object after the previous MpioShutdown.
        if (mpioDriver == nullptr) {
            ASSERT_EQ(IoCreateDriver(&name, MpioEntry), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(MpioInitialize(mpioDriver), STATUS_SUCCESS);
        }
        CreateKeyPath(kParameters);
        mpxDriverNotInitialized = 0;
    }
    void TearDown() override
    {
        // MPIO offers its held paths from a work item once a registration is
        // back; it has run when its item is freed.
        EXPECT_TRUE(Eventually([&] { return QvkPoolLeakReport(mark).find("IoWi") == std::string::npos; }));
        // MPIO's shutdown calls every registration's unload entry, which
        // forgets it.
        MpioShutdown();
        DsmForgetRegistrations();
        // Values written by one test would otherwise still be there when the next one registers.
        DeleteTree(kService);
        MpxFreeLamDescriptors();
        mpxLamRegistrations = mpxLamRegistrationTable;
        mpxPlatformHooks = {};
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
    static void SetMpioVersion(ULONG major, ULONG minor)
    {
        MpioSetVersion(major, minor);
        // The driver's cached version is read back through DsmGetVersion, so it agrees with what
        // MPIO now reports. A test that needs another version calls this after SetUp and before
        // Register.
        mpxMpioVersion = {};
        ASSERT_EQ(DsmGetVersion(&mpxMpioVersion, sizeof mpxMpioVersion), STATUS_SUCCESS);
        // 1.18 and 2.0 give 4, while 1.17 gives 3.
        mpxMpioVersionWord = major > 1 || (major == 1 && minor >= 18) ? 4 : 3;
    }
    static int32_t Register(const char *name, DsmRegistration **handle)
    {
        return ZxDsmLamRegister(dsmDriver, name, handle);
    }
};

} // namespace regfix
