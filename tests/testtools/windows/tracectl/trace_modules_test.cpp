// The module table and the mask-name tables: lookups by display or module
// name in any case, the persistent value names, and each table's rows.
#include "tracectl.h"

#include <gtest/gtest.h>

#include <string>

namespace trace_modules_test
{
namespace
{

TEST(TraceModuleTable, ModulesAreFoundByEitherNameInAnyCase)
{
    struct Case {
        const char *given;
        const char *module; // null: not supported
        const char *service;
    } cases[] = {{"Default", "", nullptr},    {"oxavbase", "oxav", "OxavBase"}, {"OXAV", "oxav", "OxavBase"},
                 {"mpio", "mpio", "OxavMpx"}, {"OxavMpx", "Mpx", "OxavMpx"},    {"gpx", "GPX", "OxavBase"},
                 {"OxavDm", "DM", "OxavDm"},  {"dm", "DM", "OxavDm"},           {"nosuch", nullptr, nullptr}};
    for (const Case &c : cases) {
        const TraceModule *m = TraceFindModule(c.given);
        if (!c.module) {
            EXPECT_EQ(m, nullptr) << c.given;
            continue;
        }
        ASSERT_NE(m, nullptr) << c.given;
        EXPECT_STREQ(m->moduleName, c.module);
        EXPECT_STREQ(m->service, c.service);
    }
    EXPECT_STREQ(TraceFindModule("Mpx")->maskValue, "*SbLogMask");
    EXPECT_STREQ(TraceFindModule("Mpx")->multiBitValue, "MbLogMask");
    EXPECT_STREQ(TraceFindModule("GPX")->levelValue, "GpxLogLevel");
}

TEST(TraceMaskTable, EveryTableHasItsRows)
{
    struct Case {
        const char *name;
        int rows;
        uint64_t last;
    } cases[] = {{"oxav", 3, 0x4},       {"oxavmodule", 10, 0x400},   {"oxavplatform", 18, 0x40000},
                 {"mpio", 21, 0x400000}, {"mpx", 56, 0x400000000},    {"dm", 9, 0x80},
                 {"GPX", 8, 0x80},       {"mpxolder", 31, 0x80000000}};
    for (const Case &c : cases) {
        const TraceMaskTable *t = TraceFindMaskTable(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        int n = 0;
        while (t->rows[n].name[0])
            ++n;
        EXPECT_EQ(n, c.rows) << c.name;
        EXPECT_EQ(t->rows[n - 1].value, c.last) << c.name;
    }
    // A value that is not a single bit names a bit of the multi-bit mask.
    EXPECT_STREQ(TraceFindMaskTable("mpx")->rows[1].name, "OXAV_EVENT_MP_VOL_STATE_CHANGE");
    EXPECT_EQ(TraceFindMaskTable("mpx")->rows[1].value, 3u);
    EXPECT_EQ(TraceFindMaskTable("Default"), nullptr);
}

} // namespace
} // namespace trace_modules_test
