// The core services the array modules call: the buffer dump and the
// trespass confirmation.
#include "mpx_fixture.h"

#include "mpx_hooks.h"
#include "mpx_lam.h"

// Dumps an 18-byte buffer and an empty one and searches the captured log for the resulting lines,
// then calls the trespass hook directly.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_lam_services_test
{
namespace
{

using namespace mpxfix;

TEST_F(MpxTest, LogDumpWritesSixteenBytesALine)
{
    mpxLogSettings.level = ZX_LOG_DEBUG;
    ZxRegisterModuleForLog(MPX_LOG_MODULE, MpxLogMask, nullptr);
    // 18 bytes make one full line and a second of two bytes, labelled with its hex offset 10.
    uint8_t bytes[18];
    for (int i = 0; i < 18; i++)
        bytes[i] = (uint8_t)(0xA0 + i);
    MpxLogDump(ZX_LOG_DEBUG, "PAYLOAD:", bytes, sizeof bytes);
    EXPECT_TRUE(LogHas("PAYLOAD:[00] a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"));
    EXPECT_TRUE(LogHas("PAYLOAD:[10] b0 b1"));
    // The check above would also match a line with a trailing blank, so this one rules it out.
    EXPECT_FALSE(LogHas("PAYLOAD:[10] b0 b1 "));
    EXPECT_EQ(LogCount("PAYLOAD:["), 2u);
    MpxLogDump(ZX_LOG_DEBUG, "EMPTY:", bytes, 0);
    EXPECT_FALSE(LogHas("EMPTY:"));
    ZxUnregisterModuleForLog(MPX_LOG_MODULE);
}

TEST_F(MpxTest, TrespassesAreConfirmedAtOnce)
{
    ASSERT_NE(MpxTrespassConfirmHook, nullptr);
    EXPECT_NE(MpxTrespassConfirmHook(nullptr), 0);
}

} // namespace
} // namespace mpx_lam_services_test
