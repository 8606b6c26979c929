// Installation of the generic extension: the levels it registers at from its
// defaults and the KMD records, which it deletes; its start callout taking
// the registry's log settings; its unload giving everything back.
#include "gpx_fixture.h"

#include "kmd_records.h"

namespace gpx_install_test
{
namespace
{

// No environment: each case installs the driver itself, before the core
// closes registration (it never does here).
class GpxInstallTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { kernel_.Start(); }
    static void TearDownTestSuite() { kernel_.Stop(); }
    static void AddRecord(const char *property, const char *value)
    {
        KmdField field = {property, value};
        KmdFieldList list = {1, &field};
        ZxKmdAddRecord(property, &list);
    }
    // Levels of the registry's chains that hold a "GPX" descriptor.
    static uint32_t RegisteredWithTheBase()
    {
        uint32_t levels = 0;
        for (int32_t level = 0; level < ZARVO_EXTENSION_LEVELS; level++) {
            ZarvoLe *head = zarvoExtensionLevels[level];
            for (ZarvoLe *le = head; le;) {
                auto *reg = CONTAINING_RECORD(le, ExtensionRegistration, links);
                if (strcmp(reg->descriptor->name, "GPX") == 0)
                    levels |= 1u << level;
                le = le->next;
                if (le == head)
                    break;
            }
        }
        return levels;
    }
    static inline gpxfix::CoreKernel kernel_;
};

TEST_F(GpxInstallTest, LevelsComeFromTheDefaultsAndTheKmdRecords)
{
    struct Case {
        const char *mask;
        const char *maskNot;
        uint32_t levels;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1u << 9},
        {"8", nullptr, 1u << 9}, // level 3 stays excluded
        {"8", "0", (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9)},
        {"7FF", "0", 0x7FFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mask ? c.mask : "-") + " " + (c.maskNot ? c.maskNot : "-"));
        if (c.mask)
            AddRecord("gpx_levels_mask", c.mask);
        if (c.maskNot)
            AddRecord("gpx_levels_mask_not", c.maskNot);
        ASSERT_EQ(GpxInstall(), 0);
        EXPECT_EQ(gpxRegisteredLevels, c.levels);
        EXPECT_EQ(RegisteredWithTheBase(), c.levels);
        for (int32_t level = 0; level < GPX_LEVELS; level++)
            EXPECT_EQ(gpxInstances[level] != nullptr, (c.levels >> level) & 1) << level;
        EXPECT_EQ(ZxKmdLookupRecord("gpx_levels_mask", nullptr), nullptr);
        EXPECT_EQ(ZxKmdLookupRecord("gpx_levels_mask_not", nullptr), nullptr);

        // Unload asks the base to stop every level, and then nothing is left.
        EXPECT_EQ(GpxUnload(), 0);
        EXPECT_EQ(RegisteredWithTheBase(), 0u);
        EXPECT_EQ(gpxRegisteredLevels, 0u);
    }
}

TEST_F(GpxInstallTest, TheFirstStartCalloutTakesTheRegistryLogSettings)
{
    ASSERT_EQ(GpxInstall(), 0);
    // Until the base starts the extension: level 3, every event bit.
    EXPECT_EQ(GpxTemplateLog()->level, ZX_LOG_INFO);
    EXPECT_EQ(GpxTemplateLog()->logMask, ~0ull);
    EXPECT_EQ(GpxInit(), 0);
    // No Parameters key here: the defaults, level 4 and no event bit.
    EXPECT_EQ(GpxTemplateLog()->level, ZX_LOG_DEBUG);
    EXPECT_EQ(GpxTemplateLog()->logMask, 0ull);
    GpxTemplateLog()->logMask = 1;
    EXPECT_EQ(GpxInit(), 0);
    EXPECT_EQ(GpxTemplateLog()->logMask, 1ull);
    EXPECT_EQ(GpxUnload(), 0);
}

} // namespace
} // namespace gpx_install_test
