#include "qvflap/machine_setup.h"

#include <string>

namespace qvflap
{
namespace
{

const std::string kMpxParameters =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavMpx\\Parameters";
// The "Mpx" module's path, volume, bus, trespass and restore events.
constexpr uint32_t kPathEvents = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x400 | 0x1000 | 0x4000;
// The platform's registration, claim, path and I/O error messages.
constexpr uint32_t kPlatformMask = 0x2 | 0x8 | 0x1000 | 0x2000;

} // namespace

bool log_path_events(qv::reg::Registry &r)
{
    auto set = [&](const char *name, uint32_t value) {
        return r.set_dword(kMpxParameters, name, value) == qv::reg::Status::ok;
    };
    return r.create_key_path(kMpxParameters) == qv::reg::Status::ok && set("MaximumLogLevel", 4) &&
           set("PlatformLogMask", kPlatformMask) && set("SbLogMaskLow", kPathEvents) &&
           set("MbLogMaskIndex0Low", 1u << 5 | 1u << 6);
}

bool logs_path_events(qv::reg::Registry &r)
{
    uint32_t mask = 0;
    return r.get_dword(kMpxParameters, "SbLogMaskLow", mask) == qv::reg::Status::ok && (mask & 0x1) != 0;
}

} // namespace qvflap
