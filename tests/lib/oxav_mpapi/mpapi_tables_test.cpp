// The exported tables as a client binds them: by name from the library file,
// each slot at byte 8 + 8n behind the header bytes.
#include "oxav_mpapi/mpapi_tables.h"

#include <gtest/gtest.h>

#include <cstring>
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
    for (int n : {0, 1, 2, 3, 15, 16, 17, 18, 20, 21, 22, 23, 25})
        EXPECT_NE(slot(pub, n), nullptr) << n;
    EXPECT_NE(slot(pvt, 1), nullptr);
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

} // namespace
} // namespace mpapi_tables_test
