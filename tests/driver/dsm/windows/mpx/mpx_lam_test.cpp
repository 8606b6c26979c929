// The array-module registry: lookups, the registration walk, the claim walk
// (newest module first, registered-only modules never) and the
// supported-device lists.
#include "mpx_fixture.h"

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "scsi_status.h"

// Drives the registry with two small modules: "generic" claims whatever it is shown, "kald" only
// devices with its vendor text. SetUp installs the hooks and the test table, then MpxInitLams runs
// the registrations, which look up their descriptors by name and fill them in. The tests then
// change descriptor states and the INQUIRY answer, both read by MpxLamClaim, to decide who wins.
// TearDown frees the descriptors and puts the real table back.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_lam_test
{
namespace
{

using namespace mpxfix;

std::vector<std::string> order;
int32_t ClaimAll(DsmZarvoDev *, const uint8_t *, int32_t)
{
    return 1;
}
int32_t ClaimKld(DsmZarvoDev *, const uint8_t *inquiry, int32_t)
{
    // Standard INQUIRY data holds the vendor in bytes 8 to 15; comparing three characters ignores
    // the blank padding.
    return std::memcmp(inquiry + 8, "KLD", 3) == 0;
}
int32_t RegisterGeneric()
{
    order.push_back("generic");
    // The lookup also takes a reference, which counts in lamRefCount for as long as the module
    // stays registered.
    LamDescriptor *d = MpxLamDescriptorLookup("generic");
    d->lamVersion = 1;
    d->extensionClass = 2;
    d->claim = ClaimAll;
    d->lamState = MPX_LAM_STATE_ENABLED;
    return 0;
}
int32_t RegisterKald()
{
    order.push_back("kald");
    LamDescriptor *d = MpxLamDescriptorLookup("kald");
    d->lamVersion = 1;
    d->claim = ClaimKld;
    // Keeps kald out of the claim walk until a test raises its state to enabled.
    d->lamState = MPX_LAM_STATE_REGISTERED;
    return 0;
}
const MpxLamRegistrationFn testTable[] = {RegisterGeneric, RegisterKald, nullptr};

int afterRegistration = 0, afterRelease = 0;
std::vector<uint8_t> inquiryAnswer;
int32_t FakeInquiry(DsmZarvoDev *, uint8_t *inquiry, ZarvoSCSIStatus_t *)
{
    // An empty answer plays a failed INQUIRY, reported as nonzero.
    if (inquiryAnswer.empty())
        return 1;
    // Copies a fixed 255 bytes, so a nonempty answer and the caller's buffer must both be at least
    // that long.
    std::memcpy(inquiry, inquiryAnswer.data(), 255);
    return 0;
}

class LamTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        order.clear();
        afterRegistration = afterRelease = 0;
        mpxPlatformHooks = {};
        mpxPlatformHooks.inquiry = FakeInquiry;
        mpxPlatformHooks.afterRegistration = [] { afterRegistration++; };
        mpxPlatformHooks.afterRelease = [] { afterRelease++; };
        mpxLamRegistrations = testTable;
        // Comes last because it walks the table and calls the hooks set above.
        MpxInitLams();
    }
    void TearDown() override
    {
        MpxFreeLamDescriptors();
        EXPECT_EQ(mpxLamDescriptors, nullptr);
        mpxLamRegistrations = mpxLamRegistrationTable;
        mpxPlatformHooks = {};
        // MpxInitLams leaves the log module registered, so it is taken out here before the next
        // test.
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
};

TEST_F(LamTest, RegistrationRunsTheTableInOrderNewestFirstInTheRegistry)
{
    EXPECT_EQ(order, (std::vector<std::string>{"generic", "kald"}));
    EXPECT_EQ(afterRegistration, 1);
    EXPECT_EQ(afterRelease, 1);
    ASSERT_NE(mpxLamDescriptors, nullptr);
    EXPECT_STREQ(mpxLamDescriptors->lamName, "kald");
    EXPECT_STREQ(mpxLamDescriptors->next->lamName, "generic");
    EXPECT_EQ(MpxLamDescriptorFind("kald"), mpxLamDescriptors);
    // Names are matched with case.
    EXPECT_EQ(MpxLamDescriptorFind("Kald"), nullptr);
    ModuleLogSettings record{};
    std::strcpy(record.moduleName, "Mpx");
    EXPECT_EQ(ZxGetModuleLogSettings(&record, sizeof record), 0u);
}

TEST_F(LamTest, LookupsShareOneDescriptorAndResetThePerFamilyWords)
{
    // Set after registration, so the descriptor can only pick these values up from a later lookup:
    // the 5 written below becomes 30 again.
    mpxPathTestInterval = 30;
    mpxNoAutoPathTests = 1;
    mpxLamSetting408 = 1;
    LamDescriptor *first = MpxLamDescriptorLookup("generic");
    first->relaxedPortKey = 1;
    first->keepAltPosition = 0;
    first->rewritePathIdent = [](uint8_t *, const char *) {};
    first->pathTestInterval = 5;
    LamDescriptor *second = MpxLamDescriptorLookup("generic");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->lamRefCount, 3); // the registration's and these two
    EXPECT_EQ(second->pathTestInterval, 30u);
    EXPECT_EQ(second->noAutoPathTests, 1u);
    EXPECT_EQ(second->lamSetting408, 1u);
    EXPECT_EQ(second->relaxedPortKey, 0u);
    EXPECT_EQ(second->rewritePathIdent, nullptr);
    // This word resets to 1, where the other two family words go back to zero and null.
    EXPECT_EQ(second->keepAltPosition, 1u);
    mpxPathTestInterval = mpxNoAutoPathTests = mpxLamSetting408 = 0;
}

TEST_F(LamTest, NewestClaimantWinsAndARegisteredOnlyModuleNeverClaims)
{
    uint8_t inquiry[255];
    LamDescriptor *claimed = nullptr;
    inquiryAnswer = DiskInquiry("KLD", "SYMMETRIX");
    // kald (newest) would claim but is in state 3: generic, asked last, takes it.
    ASSERT_EQ(MpxLamClaim(nullptr, inquiry, &claimed, nullptr), 0);
    EXPECT_STREQ(claimed->lamName, "generic");
    MpxLamDescriptorFind("kald")->lamState = MPX_LAM_STATE_ENABLED;
    ASSERT_EQ(MpxLamClaim(nullptr, inquiry, &claimed, nullptr), 0);
    EXPECT_STREQ(claimed->lamName, "kald");
    // Now kald is enabled but refuses vendor QRT, and generic would accept it but may not claim,
    // so the walk ends with 1.
    MpxLamDescriptorFind("generic")->lamState = MPX_LAM_STATE_REGISTERED;
    inquiryAnswer = DiskInquiry("QRT", "RAID 5");
    EXPECT_EQ(MpxLamClaim(nullptr, inquiry, &claimed, nullptr), 1);
    inquiryAnswer.clear(); // the INQUIRY fails
    EXPECT_EQ(MpxLamClaim(nullptr, inquiry, &claimed, nullptr), 1);
}

TEST_F(LamTest, SupportedDeviceAddedTwiceIsOneEntry)
{
    LamDescriptor *d = MpxLamDescriptorFind("generic");
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, "QRT", "RAID 5"), 0);
    // A duplicate is refused with 1, as are null strings, so five calls leave two entries.
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, "QRT", "RAID 5"), 1);
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, "QRT", "RAID 10"), 0);
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, nullptr, "X"), 1);
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, "X", nullptr), 1);
    int count = 0;
    for (MpxSupportedDevice *e = d->supportedDevices; e != nullptr; e = e->next) {
        EXPECT_EQ(e->inUse, 1u);
        count++;
    }
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(d->supportedDevices->product, "RAID 10"); // newest at the head
    EXPECT_NE(MpxFindSupportedDevice(d->supportedDevices, "QRT", "RAID 5"), nullptr);
    // Products compare on their 16 significant characters.
    EXPECT_EQ(MpxAddSupportedDevice(&d->supportedDevices, "QRT", "RAID 0123456789ABCDEF"), 0);
    // The two names share their first 18 characters and differ only from the 19th, past the 16
    // compared, so the lookup finds the entry.
    EXPECT_NE(MpxFindSupportedDevice(d->supportedDevices, "QRT", "RAID 0123456789ABCXYZ"), nullptr);
    EXPECT_EQ(MpxFindSupportedDevice(d->supportedDevices, "QRT", "RAID 6"), nullptr);
}

} // namespace
} // namespace mpx_lam_test
