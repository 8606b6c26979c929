// The array modules' rules on crafted INQUIRY records and pages, in process:
// the registration table run, the "Mpx" log module at its most verbose,
// and builders of records and designators.
#pragma once

#include "mpx_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "lam_ops.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"

namespace lamrec
{

using namespace mpxfix;

class LamRecordTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        mpxLamRegistrations = mpxLamRegistrationTable;
        MpxObjectsInit();
        MpxInitLams();
        mpxLogSettings.level = ZX_LOG_DEBUG;
        mpxLogSettings.logMask = ~0ull;
        mpxLogSettings.multiBitLogMask = ~0ull;
    }
    void TearDown() override
    {
        MpxObjectsFini();
        MpxFreeLamDescriptors();
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
    LamDescriptor *Module(const char *name) { return MpxLamDescriptorFind(name); }
};

// A 256-byte record: zeros, then vendor, product and revision blank-padded.
inline std::vector<uint8_t> Record(const char *vendor, const char *product, const char *revision = "")
{
    std::vector<uint8_t> r(256, 0);
    r[4] = 250;
    std::memset(r.data() + 8, ' ', 28);
    std::memcpy(r.data() + 8, vendor, std::strlen(vendor));
    std::memcpy(r.data() + 16, product, std::strlen(product));
    std::memcpy(r.data() + 32, revision, std::strlen(revision));
    return r;
}

// A designator: code set, association and type, and its bytes.
inline std::vector<uint8_t> Designator(uint8_t codeSet, uint8_t association, uint8_t type,
                                       std::vector<uint8_t> bytes)
{
    std::vector<uint8_t> d = {codeSet, (uint8_t)(association << 4 | type), 0, (uint8_t)bytes.size()};
    d.insert(d.end(), bytes.begin(), bytes.end());
    return d;
}

inline std::vector<uint8_t> Text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A VPD 0x83 page of designators.
inline std::vector<uint8_t> Page83(const std::vector<std::vector<uint8_t>> &designators)
{
    std::vector<uint8_t> p = {0, 0x83, 0, 0};
    for (const auto &d : designators)
        p.insert(p.end(), d.begin(), d.end());
    p[2] = (uint8_t)((p.size() - 4) >> 8);
    p[3] = (uint8_t)(p.size() - 4);
    return p;
}

inline std::string Display(const MpxPortKey &key)
{
    return std::string(key.portName, strnlen(key.portName, sizeof key.portName));
}

inline std::string Field(const char *text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

} // namespace lamrec
