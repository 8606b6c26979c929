// The exported tables as a client binds them: by name from the library file,
// each slot at byte 8 + 8n behind the header bytes, none of them null; the
// slots whose operations are not carried refuse as not supported.
#include "oxav_mpapi/mpapi_tables.h"

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvmp_perf.h"
#include "oxav_mpapi/qvmp_records.h"
#include "oxav_mpapi/qvmp_scsi.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <dlfcn.h>

namespace mpapi_tables_test
{

namespace
{

TEST(MpapiTables, BoundByNameTheyCarryTheHeaderTheSlotsAndThePolicyNames)
{
    void *library = dlopen(MPAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto *pub = static_cast<const uint8_t *>(dlsym(library, "qvmp_ExportedFuncs"));
    auto *pvt = static_cast<const uint8_t *>(dlsym(library, "qvmp_PvtExportedFuncs"));
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(pvt, nullptr);
    const uint8_t header[8] = {0, 0, 0, 0, 0x40, 0, 6, 0};
    EXPECT_EQ(memcmp(pub, header, 8), 0);
    EXPECT_EQ(memcmp(pvt, header, 8), 0);
    auto slot = [](const uint8_t *table, int n) {
        void *p;
        memcpy(&p, table + 8 + 8 * n, sizeof p);
        return p;
    };
    EXPECT_EQ(slot(pub, 0),
              dlsym(library, "_Z15qvmp_InitializejPK20MpapiSimulatorConfigP16qvmp_StatusMsg_t"));
    // A client that calls any slot lands in a function.
    for (int n = 0; n < 26; n++)
        EXPECT_NE(slot(pub, n), nullptr) << n;
    for (int n = 0; n < 9; n++)
        EXPECT_NE(slot(pvt, n), nullptr) << n;
    auto refused = reinterpret_cast<int (*)(void)>(slot(pvt, 5));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused(), -1);
    const char *names = reinterpret_cast<const char *>(pvt + 8 + 9 * 8);
    EXPECT_STREQ(names, "unknown");
    EXPECT_STREQ(names + 16 * 4, "RoundRobin");
    EXPECT_STREQ(names + 16 * 10, "ArrayOpt");
    dlclose(library);
}

TEST(MpapiTables, TheSmallSlotsAnswerAsTheyMust)
{
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp25(0, &s), 0);
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp25(1, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp22(0, 0, 0, 0, 0, 0, 0, &s), 0);
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp23(0, 0, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_CimOnlyOp(nullptr, 0, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

// Called through the table as a client calls it: slot 6 is the cooked
// performance request, which refuses a call without its records as every
// operation does, the rest of the status record as every call leaves it.
TEST(MpapiTables, TheCookedPerformanceSlotRefusesMissingRecords)
{
    using Op = int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                       PMIConsolidatedPerfData *, qvmp_StatusMsg_t *);
    auto cooked = reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtPerfGetCooked);
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    std::memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(cooked(nullptr, &id, nullptr, nullptr, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, (uint32_t)MPAPI_ERR_INVALID_ARG);
    EXPECT_EQ(s.version.build, 220);
    EXPECT_STREQ(s.operatingSystem, "WINDOWS");
    EXPECT_EQ(cooked(nullptr, &id, nullptr, nullptr, nullptr, nullptr), -1);
}

} // namespace
} // namespace mpapi_tables_test
