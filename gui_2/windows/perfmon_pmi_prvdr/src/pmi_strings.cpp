// The library's string table (language 1033): the names and help texts of
// both counter sets and their counters, under the ids the counter manifest
// gives them. Volume set: name at 1 (again at 2), description at 3; volume
// counter c at 4c+1 (again 4c+2), help at 4c+3. Path set: name at 149 (again
// 150), description at 151; path counter c at 149+4c (again 150+4c), help at
// 151+4c.
#include "perfmon_pmi_prvdr/pmi_counters.h"

#include "qvwin/libloaderapi.h"

namespace
{

const uint32_t kPathBase = 148;
const uint32_t kEntries = 3 + 3 * PMI_VOLUME_COUNTERS + 3 + 3 * PMI_PATH_COUNTERS + 1;

struct Builder {
    QvStringTableEntry *at;
    void set(uint32_t base, const char16_t *name, const char16_t *description)
    {
        *at++ = {base + 1, name};
        *at++ = {base + 2, name};
        *at++ = {base + 3, description};
    }
};

} // namespace

extern "C" {
__attribute__((visibility("default"))) QvStringTableEntry QvStringTable[kEntries];
}

namespace
{

// Filled when the library loads, before any caller can look it up.
__attribute__((constructor)) void fill_table()
{
    Builder b{QvStringTable};
    b.set(0, u"Quorvanel Volume PMI Data", u"Displays performance metrics for Quorvanel devices");
    for (const PmiCounter &c : PmiVolumeCounters)
        b.set(4 * c.id, c.name, c.help);
    b.set(kPathBase, u"Quorvanel Path PMI Data", u"Displays Quorvanel performance metrics for paths");
    for (const PmiCounter &c : PmiPathCounters)
        b.set(kPathBase + 4 * c.id, c.name, c.help);
    *b.at = {0, nullptr};
}

} // namespace
