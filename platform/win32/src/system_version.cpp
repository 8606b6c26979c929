// The processor and the operating system's version and edition, as the
// machine's registry records them.
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

// Answers questions about the processor, version and edition mostly from registry values, which
// are looked up again on each call. The callers differ in what they do when a value is missing:
// the processor architecture falls back to that of the build, the product type falls back to a
// second value and then to server, while the version and edition calls fail. Page size and
// processor count come from the running system instead.
const char kCurrentVersion[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kProductOptions[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// Null when the local registry cannot be had, so callers must test the result before using it.
std::shared_ptr<qv::reg::Registry> machine_registry()
{
    std::shared_ptr<qv::reg::Registry> reg;
    if (qv::reg::Registry::local(reg) != qv::reg::Status::ok)
        return nullptr;
    return reg;
}

const char kEnvironment[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The build's own processor.
WORD built_architecture()
{
#if defined(__x86_64__)
    return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
    return PROCESSOR_ARCHITECTURE_INTEL;
#else
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// The machine's processor as its "PROCESSOR_ARCHITECTURE" setting names it
// ("x86", "ARM", "IA64", "AMD64", "ARM64"; any other name is unknown), else
// the build's own.
WORD architecture()
{
    static const struct {
        const char *name;
        WORD value;
    } kNames[] = {{"x86", PROCESSOR_ARCHITECTURE_INTEL},
                  {"ARM", PROCESSOR_ARCHITECTURE_ARM},
                  {"IA64", PROCESSOR_ARCHITECTURE_IA64},
                  {"AMD64", PROCESSOR_ARCHITECTURE_AMD64},
                  {"ARM64", PROCESSOR_ARCHITECTURE_ARM64}};
    auto reg = machine_registry();
    std::string name;
    // Only a missing registry or setting leads to the build's own processor; a setting that is
    // present but not in the table gives unknown below.
    if (!reg || reg->get_string(kEnvironment, "PROCESSOR_ARCHITECTURE", name) != qv::reg::Status::ok)
        return built_architecture();
    for (const auto &entry : kNames)
        if (strcasecmp(entry.name, name.c_str()) == 0)
            return entry.value;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// The editions by the machine's EditionID.
struct Edition {
    const char *id;
    DWORD product;
};
// Names are compared whole and without regard to case, so "ServerStandard" does not match
// "ServerStandardCore" and the order is free. Each id must stay unique, because the search in
// GetProductInfo runs to the end and a later duplicate would win.
const Edition kEditions[] = {
    {"Ultimate", PRODUCT_ULTIMATE},
    {"HomeBasic", PRODUCT_HOME_BASIC},
    {"HomePremium", PRODUCT_HOME_PREMIUM},
    {"Enterprise", PRODUCT_ENTERPRISE},
    {"BusinessN", PRODUCT_BUSINESS_N},
    {"Business", PRODUCT_BUSINESS},
    {"ServerStandard", PRODUCT_STANDARD_SERVER},
    {"ServerDatacenter", PRODUCT_DATACENTER_SERVER},
    {"ServerSBSStandard", PRODUCT_SMALLBUSINESS_SERVER},
    {"ServerEnterprise", PRODUCT_ENTERPRISE_SERVER},
    {"Starter", PRODUCT_STARTER},
    {"ServerDatacenterCore", PRODUCT_DATACENTER_SERVER_CORE},
    {"ServerStandardCore", PRODUCT_STANDARD_SERVER_CORE},
    {"ServerEnterpriseCore", PRODUCT_ENTERPRISE_SERVER_CORE},
    {"ServerEnterpriseIA64", PRODUCT_ENTERPRISE_SERVER_IA64},
    {"ServerWeb", PRODUCT_WEB_SERVER},
    {"ServerComputeCluster", PRODUCT_CLUSTER_SERVER},
    {"ServerSBSPremium", PRODUCT_SMALLBUSINESS_SERVER_PREMIUM},
    {"Professional", PRODUCT_PROFESSIONAL},
};

// ProductType decides whenever it can be read: "WinNT" is a workstation, "LanmanNT" a domain
// controller, and any other text a server. The installation type is consulted only when that read
// fails.
BYTE product_type(qv::reg::Registry &reg)
{
    std::string type;
    if (reg.get_string(kProductOptions, "ProductType", type) == qv::reg::Status::ok) {
        if (strcasecmp(type.c_str(), "WinNT") == 0)
            return VER_NT_WORKSTATION;
        if (strcasecmp(type.c_str(), "LanmanNT") == 0)
            return VER_NT_DOMAIN_CONTROLLER;
        return VER_NT_SERVER;
    }
    // A machine made before it carried the key says what it is by its
    // installation type.
    std::string installation;
    if (reg.get_string(kCurrentVersion, "InstallationType", installation) == qv::reg::Status::ok &&
        strcasecmp(installation.c_str(), "Client") == 0)
        return VER_NT_WORKSTATION;
    return VER_NT_SERVER;
}

} // namespace

extern "C" void GetSystemInfo(LPSYSTEM_INFO info)
{
    if (!info)
        return;
    // Fields not assigned below are left as zero.
    std::memset(info, 0, sizeof *info);
    long page = ::sysconf(_SC_PAGESIZE);
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->wProcessorArchitecture = architecture();
    // sysconf gives -1 on failure, hence the fallbacks here and for the processor count.
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
    // One bit for each processor: 4 give (1 << 4) - 1 = 15. From 64 on the mask is all ones, since
    // shifting a 64-bit value by 64 is undefined.
    info->dwActiveProcessorMask =
        info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
    info->dwProcessorType = architecture() == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 0;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info)
{
    GetSystemInfo(info);
}

// The caller must set dwOSVersionInfoSize first, as it selects the plain or the extended record.
// Nothing is written to the record until the major, minor and build values have all been read, so
// a failed call leaves it as it was.
extern "C" BOOL GetVersionExA(LPOSVERSIONINFOA info)
{
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto reg = machine_registry();
    uint32_t major = 0, minor = 0;
    std::string build;
    if (!reg || reg->get_dword(kCurrentVersion, "CurrentMajorVersionNumber", major) != qv::reg::Status::ok ||
        reg->get_dword(kCurrentVersion, "CurrentMinorVersionNumber", minor) != qv::reg::Status::ok ||
        reg->get_string(kCurrentVersion, "CurrentBuildNumber", build) != qv::reg::Status::ok) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string servicePack;
    // A missing service pack is not an error; the text is then empty and the pack number stays 0.
    if (reg->get_string(kCurrentVersion, "CSDVersion", servicePack) != qv::reg::Status::ok)
        servicePack.clear();
    // Kept aside because the memset wipes the field, and it bounds the clearing to the record the
    // caller declared.
    DWORD size = info->dwOSVersionInfoSize;
    std::memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    // The registry holds the build as text: "7601" becomes 7601, and text that does not begin with
    // a number becomes 0.
    info->dwBuildNumber = static_cast<DWORD>(std::strtoul(build.c_str(), nullptr, 10));
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Text too long for the field is cut short but still terminated.
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", servicePack.c_str());
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto *ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
        unsigned pack = 0;
        // "Service Pack 2" gives 2; text of another form leaves the zero from the memset.
        if (std::sscanf(servicePack.c_str(), "Service Pack %u", &pack) == 1)
            ex->wServicePackMajor = static_cast<WORD>(pack);
        ex->wProductType = product_type(*reg);
    }
    return TRUE;
}

// The version arguments are ignored: the answer is the machine's own edition. An EditionID not in
// the table still returns TRUE, with PRODUCT_UNDEFINED as the type.
extern "C" BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, PDWORD type)
{
    if (!type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *type = PRODUCT_UNDEFINED;
    auto reg = machine_registry();
    std::string edition;
    if (!reg || reg->get_string(kCurrentVersion, "EditionID", edition) != qv::reg::Status::ok)
        return FALSE;
    for (const Edition &e : kEditions)
        if (strcasecmp(e.id, edition.c_str()) == 0)
            *type = e.product;
    return TRUE;
}
