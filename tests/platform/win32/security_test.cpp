// The administrator test through a SID and the token: root is a member of
// the built-in Administrators group, another user is not, and no other group
// is held.
#include "qvwin/errhandlingapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"

#include "../unprivileged.h"

#include <gtest/gtest.h>

namespace security_test
{
namespace
{

// -1 when the check itself failed, else the answer.
int member(BYTE count, DWORD sub0, DWORD sub1)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&nt, count, sub0, sub1, 0, 0, 0, 0, 0, 0, &sid))
        return -1;
    BOOL yes = FALSE;
    BOOL ok = CheckTokenMembership(nullptr, sid, &yes);
    FreeSid(sid);
    return ok ? (yes ? 1 : 0) : -1;
}

TEST(CheckTokenMembership, AdministratorsHoldRootOnly)
{
    QV_REQUIRE_OTHER_USER();
    struct Case {
        BYTE count;
        DWORD sub0, sub1;
        int root;
    } cases[] = {
        {2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 1},
        {2, SECURITY_BUILTIN_DOMAIN_RID, 545, 0}, // Users
        {1, SECURITY_BUILTIN_DOMAIN_RID, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(member(c.count, c.sub0, c.sub1), c.root) << c.sub1;
        EXPECT_EQ(unprivileged::run([&] { return member(c.count, c.sub0, c.sub1); }), 0) << c.sub1;
    }
}

TEST(AllocateAndInitializeSid, RefusesBadArguments)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid));
    BOOL yes = TRUE;
    EXPECT_FALSE(CheckTokenMembership(reinterpret_cast<HANDLE>(1), sid, &yes));
    EXPECT_EQ(FreeSid(sid), nullptr);
}

} // namespace
} // namespace security_test
