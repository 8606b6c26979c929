// The service's Parameters: read once at load, each value a REG_DWORD whose
// absence keeps the built-in default.
#include "win_driver.h"

#include "win_major.h"
#include "win_wmi.h"
#include "zarvo_log.h"

ZarvoWinParameters zarvoWinParams = {
    0,  // oxavConfigVcmDb
    30, // PassThruTimeout
    3,  // MaximumLogLevel
    0,  // ZarvoLogMask
    0,  // PlatformLogMask
    1,  // ResetBusResendEnabled
    1,  // DriverNotSigned
    1,  // ExtraStacks
    1,  // FailBackgroundWUT
    0,  // MPIOWmiSupport
    1,  // MPIOWmiSupportForISCSIOnly
    0,  // MPIOPdoPnpIdUniqueness
    1,  // DisableOnPseudoBusIsAllowed
};

// One direct REG_DWORD query of the Parameters key whose default is what
// *value holds now. A value of another type, or any failure, leaves it.
static void QueryDword(PCWSTR name, uint32_t *value)
{
    if (!zarvoWinParametersPath.Buffer)
        return;
    ULONG result = *value;
    ULONG fallback = *value;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &result;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, zarvoWinParametersPath.Buffer, table,
                                          nullptr, nullptr)))
        *value = result;
}

void ZarvoWinReadParameters(DRIVER_OBJECT *driverObject)
{
    ZarvoWinParameters &p = zarvoWinParams;
    QueryDword(u"oxavConfigVcmDb", &p.oxavConfigVcmDb);

    QueryDword(u"PassThruTimeout", &p.PassThruTimeout);
    if (p.PassThruTimeout < ZARVO_WIN_PASS_THRU_TIMEOUT_MIN ||
        p.PassThruTimeout > ZARVO_WIN_PASS_THRU_TIMEOUT_MAX)
        p.PassThruTimeout = ZARVO_WIN_PASS_THRU_TIMEOUT_DEFAULT;

    uint32_t level = *ZarvoWinGetLogLevelWord();
    QueryDword(u"MaximumLogLevel", &level);
    if (level <= ZARVO_WIN_MAX_LOG_LEVEL)
        *ZarvoWinGetLogLevelWord() = level;
    p.MaximumLogLevel = *ZarvoWinGetLogLevelWord();

    // Both masks are 64-bit words of which the registry holds the low half.
    p.ZarvoLogMask = (uint32_t)ZarvoLogMask;
    QueryDword(u"ZarvoLogMask", &p.ZarvoLogMask);
    ZarvoLogMask = (ZarvoLogMask & ~0xFFFFFFFFull) | p.ZarvoLogMask;
    p.PlatformLogMask = (uint32_t)PlatformLogMask;
    QueryDword(u"PlatformLogMask", &p.PlatformLogMask);
    PlatformLogMask = (PlatformLogMask & ~0xFFFFFFFFull) | p.PlatformLogMask;

    QueryDword(u"ResetBusResendEnabled", &p.ResetBusResendEnabled);
    if (p.ResetBusResendEnabled)
        ZarvoLogMessage(ZX_LOG_WARNING, "bResetBusResendEnabled is turned on for this w2k3 host.");

    QueryDword(u"DriverNotSigned", &p.DriverNotSigned);
    QueryDword(u"ExtraStacks", &p.ExtraStacks);
    QueryDword(u"FailBackgroundWUT", &p.FailBackgroundWUT);

    QueryDword(u"MPIOWmiSupport", &p.MPIOWmiSupport);
    if (p.MPIOWmiSupport && driverObject)
        driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ZarvoWinSystemControl;

    QueryDword(u"MPIOWmiSupportForISCSIOnly", &p.MPIOWmiSupportForISCSIOnly);
    QueryDword(u"MPIOPdoPnpIdUniqueness", &p.MPIOPdoPnpIdUniqueness);
}
