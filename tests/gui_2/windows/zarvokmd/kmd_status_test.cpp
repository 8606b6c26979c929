// The error printer's texts by status and detail, and the version text from
// the product key's full version.
#include "zarvokmd.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kmd_status_test
{

namespace
{

// The status picks the family of texts and the detail picks the text within it, so the same detail
// reads differently: 5 under status 101 is the pending migrations text, under -1 it is system
// error 0x5.
TEST(KmdFormatError, EachStatusItsText)
{
    struct Case {
        int32_t status;
        uint32_t detail;
        const char *text;
    };
    // Status 101 shows its detail in decimal, the KMDCLI_QV statuses in hex without leading zeros.
    // Statuses without a family, here -15 and 2, get the fallback text, the only one that carries
    // its own line end.
    const Case cases[] = {
        {101, 3, "KMDCLI error(3): Device not found"},
        {101, 4, "KMDCLI error(4): Device is alive"},
        {101, 5, "KMDCLI error(5): Migration(s) is(are) pending. Cannot proceed."},
        {101, 9, "KMDCLI error(9): Unknown error"},
        {1, 0x0EBAD002, "KMDCLI_QV error(0xebad002): File or directory not found."},
        {-2, 0x0EBAD003, "KMDCLI_QV error(0xebad003): Out of memory."},
        {-1, 5, "KMDCLI_QV error(0x5): System error (0x5)."},
        {-3, 0x8170, "KMDCLI_QV error(0x8170): Device not found."},
        {-3, 0x8111, "KMDCLI_QV error(0x8111): Device I/O is already suspended."},
        {-3, 0x8999, "KMDCLI_QV error(0x8999): Unknown error (0x8999)."},
        {-4, 0x12, "KMDCLI_QV error(0x12): Driver extension error (0x12)."},
        {-14, 0x1, "KMDCLI_QV error(0x1): Unknown error (0x1)."},
        {-15, 7, "Unknown return code -15; unknown error code 7\n"},
        {2, 7, "Unknown return code 2; unknown error code 7\n"},
    };
    for (const Case &c : cases) {
        char text[512];
        KmdFormatError(c.status, c.detail, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.status;
    }
    // Status 0 must print nothing even with a detail of 5: the one captured error text belongs to
    // the second call, which puts a line end before and after the formatted text.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    KmdPrintError(0, 5);
    KmdPrintError(101, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nKMDCLI error(4): Device is alive\n");
}

TEST(KmdVersionText, PartsAppearWhenAboveZero)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-kmd-ver-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    qv::set_machine_dir(dir);
    struct Case {
        const char *full; // null: no value
        const char *text;
    };
    // The case without a value has to come first, because all cases share one machine directory
    // and a FullVersion once written stays there. In "7.1.2.3.4.500" the third to fifth numbers
    // become SP 2, P 03 and HF 04, and the sixth the build; a zero leaves its part out.
    const Case cases[] = {
        {nullptr, "6.4 (build 220)"},
        {"6.4.0.0.0.220", "6.4 (build 220)"},
        {"7.1.2.3.4.500", "7.1 SP 2 P 03 HF 04 (build 500)"},
        {"6.4.0.0.5.221", "6.4 HF 05 (build 221)"},
    };
    const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
    for (const Case &c : cases) {
        if (c.full) {
            // The registry lives only in this block, so its changes are flushed and this reference
            // is gone before the version is read.
            std::shared_ptr<qv::reg::Registry> r;
            ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
            ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
            ASSERT_EQ(r->set_string(key, "FullVersion", c.full), qv::reg::Status::ok);
            ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        }
        char *text = KmdVersionText();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << (c.full ? c.full : "none");
        // The caller owns the returned text and releases it with free.
        free(text);
    }
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

} // namespace

} // namespace kmd_status_test
