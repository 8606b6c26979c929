/*
 * Checks the kernel stop path: the lookup from code to name, the text of the stop message and its
 * arrival in the machine's debug log. A bug check ends the process, so those tests run it in a
 * gtest death-test child and match what the child prints. The log test also shares a directory
 * between parent and child, passed through an environment variable.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "qv/machine.h"

namespace bugcheck_test
{

namespace
{

TEST(BugCheck, KnownCodesHaveNames)
{
    struct Case {
        ULONG code;
        const char *name;
    };
    const Case cases[] = {
        {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
        {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
        {KERNEL_SECURITY_CHECK_FAILURE, "KERNEL_SECURITY_CHECK_FAILURE"},
        {MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
        {0x12345678, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(QvkBugCheckName(c.code), c.name);
}

TEST(BugCheckDeathTest, StopMessageNamesTheCodeAndParameters)
{
    // The pattern is a regular expression, hence the escaped stars and brackets. The code is
    // printed with 8 hex digits and each parameter with 16.
    EXPECT_DEATH(KeBugCheckEx(BAD_POOL_CALLER, 7, 0x10, 0x20, 0x30),
                 "\\*\\*\\* STOP 0x000000C2 \\(BAD_POOL_CALLER\\) \\(0x0000000000000007, 0x0000000000000010, "
                 "0x0000000000000020, 0x0000000000000030\\)");
    EXPECT_DEATH(KeBugCheck(MANUALLY_INITIATED_CRASH), "STOP 0x000000E2 \\(MANUALLY_INITIATED_CRASH\\)");
}

TEST(BugCheckDeathTest, StopMessageReachesTheMachineDebugLog)
{
    // The death test's child runs this body again: it must find the same
    // directory, which it inherits through the environment.
    if (getenv("KEX_BUGCHECK_DIR") == nullptr) {
        char pattern[] = "/tmp/kex-bugcheck-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        setenv("KEX_BUGCHECK_DIR", pattern, 1);
    }
    std::filesystem::path dir = getenv("KEX_BUGCHECK_DIR");
    // The machine directory is set inside the statement, so the change happens in the child and
    // the parent's setting is untouched.
    EXPECT_DEATH(
        {
            qv::set_machine_dir(dir.string());
            QvkBugCheck(INVALID_KERNEL_HANDLE, "handle check", 1, 2, 3, 4);
        },
        "INVALID_KERNEL_HANDLE.*: handle check");
    // The child wrote this file before it died, and the parent reads it afterwards, so the message
    // must have reached the disk by then.
    std::ifstream in(dir / "debug.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("*** STOP 0x00000093 (INVALID_KERNEL_HANDLE)"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(": handle check\n"), std::string::npos);
    std::filesystem::remove_all(dir);
    // Without this a repeated run in the same process would pick up the directory just removed.
    unsetenv("KEX_BUGCHECK_DIR");
}

} // namespace
} // namespace bugcheck_test
