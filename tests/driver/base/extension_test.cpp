// The extension registry, initialisation of the extensions and the core's
// shutdown check. The tests run in file order: registrations first, then the
// start of initialisation, which closes registration, and the shutdown check
// last.
#include <gtest/gtest.h>

#include "core_fixture.h"

namespace extension_test
{

using namespace corefix;

namespace
{

// The descriptor starts zeroed, so version is 0 and the init and recognize entries are null until
// a test sets them. strncpy stops at the size of the name field, so a name that fills the field
// has no terminating zero.
ExtensionDescriptor Descriptor(const char *name, int32_t level, int32_t privateSize = 0)
{
    ExtensionDescriptor d{};
    strncpy(d.name, name, sizeof d.name);
    d.level = level;
    d.privateSize = privateSize;
    return d;
}

class ExtensionTest : public ::testing::Test
{
protected:
    // The core starts once for the suite, so registrations, sizes and the started flag carry over
    // from test to test. Only the log is cleared in between, which lets LogHas speak for the
    // current test alone.
    static void SetUpTestSuite() { StartCore(); }
    void SetUp() override { QvkDebugLogClear(); }
};

struct BadCase {
    uint32_t version;
    int32_t level;
    int32_t privateSize;
};

TEST_F(ExtensionTest, BadDescriptorsAreRefusedWithoutAWarning)
{
    // Each row breaks one rule: version 1, level 3 with a bad size, or a level outside the range
    // at either end. The last size is positive but rounds up to 0x80000000, which no longer fits
    // an int32_t.
    const BadCase cases[] = {{0, 11, 0}, {0, -1, 0}, {1, 3, 0}, {0, 3, -8}, {0, 3, 0x7FFFFFFF}};
    // Kept to show that a refused descriptor adds nothing to the per-request size.
    uint32_t pirpSize = zarvoPirpSize;
    for (const BadCase &c : cases) {
        ExtensionDescriptor d = Descriptor("BAD", c.level, c.privateSize);
        d.version = c.version;
        EXPECT_EQ(ZarvoRegisterExtension(&d), 1) << c.version << " " << c.level << " " << c.privateSize;
        EXPECT_EQ(d.registration, nullptr);
    }
    EXPECT_EQ(ZarvoRegisterExtension(nullptr), 1);
    EXPECT_EQ(zarvoPirpSize, pirpSize);
    EXPECT_FALSE(LogHas("Attempt to register"));
}

// These live at namespace scope because a registration keeps the address of its descriptor, and
// later tests still read small.registration.
ExtensionDescriptor small = Descriptor("SMALL", 5, 10);
ExtensionDescriptor large = Descriptor("LARGE", 5, 40);
ExtensionDescriptor middle = Descriptor("MIDDLE", 5, 33);

TEST_F(ExtensionTest, ALevelTakesItsLargestPrivateSizeRoundedUpTo32)
{
    // The sums below need a level nobody has used. Size 10 reserves 32, size 40 raises that to 64,
    // and 33 also rounds to 64 and changes nothing. The total grows by the level's maximum, 64,
    // and not by the sum 32 + 64 + 64.
    ASSERT_EQ(zarvoLevelSizes[5], 0u);
    uint32_t pirpSize = zarvoPirpSize;
    EXPECT_EQ(ZarvoRegisterExtension(&small), 0);
    EXPECT_EQ(zarvoLevelSizes[5], 32u);
    EXPECT_EQ(ZarvoRegisterExtension(&large), 0);
    EXPECT_EQ(zarvoLevelSizes[5], 64u);
    EXPECT_EQ(ZarvoRegisterExtension(&middle), 0);
    EXPECT_EQ(zarvoLevelSizes[5], 64u);
    EXPECT_EQ(zarvoPirpSize, pirpSize + 64);

    // The level's list keeps registration order, and each descriptor knows
    // its registration.
    ZarvoLe *head = zarvoExtensionLevels[5];
    // The list is circular without a separate head element: the level points at the links of its
    // first registration, and the third one's next leads back there.
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(CONTAINING_RECORD(head, ExtensionRegistration, links)->descriptor, &small);
    EXPECT_EQ(CONTAINING_RECORD(head->next, ExtensionRegistration, links)->descriptor, &large);
    EXPECT_EQ(CONTAINING_RECORD(head->next->next, ExtensionRegistration, links)->descriptor, &middle);
    EXPECT_EQ(head->next->next->next, head);
    EXPECT_EQ(small.registration->descriptor, &small);
}

int readyCalls;
int failingCalls;
int32_t ReadyInit()
{
    // Counts the call and answers 0, which is success; FailingInit answers 1 in the same way,
    // which marks its extension as failed.
    return readyCalls++, 0;
}
int32_t FailingInit()
{
    return failingCalls++, 1;
}
ExtensionDescriptor ready = Descriptor("READY", 0);
ExtensionDescriptor failing = Descriptor("FAILING", 0);
ExtensionDescriptor plain = Descriptor("PLAIN", 9);

// The failing extension would claim every device it is offered.
ZarvoDev *GreedyRecognize(ZarvoDev *lower)
{
    // Claims without looking at the lower device, so a single offer would be enough to put a
    // device of this extension into the column.
    return ZarvoExportDevice(ZarvoCreateDevice(lower->idState, &failing));
}

TEST_F(ExtensionTest, InitEntriesRunOnceAtTheStartOfInitialisation)
{
    ready.init = ReadyInit;
    failing.init = FailingInit;
    failing.recognize = GreedyRecognize;
    ASSERT_EQ(ZarvoRegisterExtension(&ready), 0);
    ASSERT_EQ(ZarvoRegisterExtension(&failing), 0);
    ASSERT_EQ(ZarvoRegisterExtension(&plain), 0);
    // Registration alone does not call the init entry.
    EXPECT_EQ(readyCalls, 0);

    ZarvoInitExtensions();
    EXPECT_EQ(zarvoInitStarted, 1);
    EXPECT_EQ(readyCalls, 1);
    EXPECT_EQ(failingCalls, 1); // tried once, not again and again
    EXPECT_EQ(ready.registration->initOk, 1);
    EXPECT_EQ(failing.registration->initOk, 0);
    EXPECT_EQ(plain.registration->initOk, 1); // no init entry
    EXPECT_EQ(small.registration->initOk, 1);
    EXPECT_EQ(ZxBaseDriver.commandCalls, 0);

    // A second start repeats nothing, neither the init that succeeded nor the one that failed.
    ZarvoInitExtensions();
    EXPECT_EQ(readyCalls, 1);
    EXPECT_EQ(failingCalls, 1);
}

TEST_F(ExtensionTest, AnExtensionWhoseInitFailedIsNotOfferedDevices)
{
    // Relies on the previous test having registered "FAILING" and run its init. The column ends up
    // without a device of that extension, and its registration is held by none.
    Column column(0x401, 0);
    EXPECT_EQ(column.Levels(), (std::vector<int>{-1}));
    EXPECT_EQ(failing.registration->held, 0);
}

TEST_F(ExtensionTest, RegistrationAfterInitialisationStartedLogsAWarning)
{
    // A local descriptor will do here: it is refused, so the registry keeps no pointer to it.
    ExtensionDescriptor late = Descriptor("TOOLATE", 2);
    EXPECT_EQ(ZarvoRegisterExtension(&late), 1);
    EXPECT_TRUE(
        LogHas("ZX-oxav Warning:Attempt to register extension TOOLATE after initialization started."));

    // A name that fills all 16 characters is printed whole and no further.
    ExtensionDescriptor full = Descriptor("", 2);
    // memcpy leaves the name without a terminator. The X in the label would show up in the text if
    // printing ran on from the name into the label.
    memcpy(full.name, "SIXTEENCHARSNAME", 16);
    full.label[0] = 'X';
    EXPECT_EQ(ZarvoRegisterExtension(&full), 1);
    EXPECT_TRUE(LogHas("extension SIXTEENCHARSNAME after initialization started."));
}

int shutdownAnswer;
int platformAnswer;
int postFiniAnswer;
int32_t BaseShutdown()
{
    return shutdownAnswer;
}
int32_t PlatformShutdown()
{
    return platformAnswer;
}
int32_t PostFini()
{
    return postFiniAnswer;
}

// Shutdown, platform and postFini must all answer 0 before ZarvoFini returns 0. The test turns
// them to 0 one after the other and has to be the suite's last, since success ends the core the
// other tests use.
TEST_F(ExtensionTest, FiniFinishesOnlyWhenShutdownAndPlatformAreReady)
{
    zarvoBaseShutdownHook = BaseShutdown;
    ZxBaseDriver.platformShutdown = PlatformShutdown;
    zarvoPlatformHooks.postFini = PostFini;

    shutdownAnswer = -1;
    EXPECT_EQ(ZarvoFini(), 1);
    EXPECT_TRUE(LogHas("ZX-oxav Debug:ZarvoFini."));
    shutdownAnswer = 0;
    platformAnswer = 1;
    EXPECT_EQ(ZarvoFini(), 1);
    platformAnswer = 0;

    // A device state left in the tree is reported.
    FakeWinDev win{0x402, 1};
    ZarvoDevState *state = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
    // The other two hooks answer 0 by now, so this 1 keeps the core from finishing while the state
    // is still open, and ZarvoFini can be called again below.
    postFiniAnswer = 1;
    QvkDebugLogClear();
    EXPECT_EQ(ZarvoFini(), 1);
    EXPECT_TRUE(LogHas("ZX-oxav Debug:ZarvoFini: pZarvoDevTreeRoot is not NULL."));
    ZarvoDevStateClose(state);
    ZarvoDevStateClose(state);

    postFiniAnswer = 0;
    EXPECT_EQ(ZarvoFini(), 0);
    // The emptied lock name shows that the final teardown has run.
    EXPECT_EQ(zarvoLock.name[0], '\0');
    EXPECT_EQ(ZarvoFini(), 0); // finished already
}

} // namespace
} // namespace extension_test
