// Copies of files of drive paths; an administrative share is reached on a
// booted cluster (zarvomigcl's machine test).
#include "data_folder.h"

#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using CopyFile = DataFolder;

TEST_F(CopyFile, AnExistingTargetIsReplacedOnlyWhenAllowed)
{
    put("a", "first");
    // TRUE as the last argument means fail if the target exists; here there is none yet.
    ASSERT_TRUE(CopyFileW(u"C:\\Data\\a", u"C:\\Data\\b", TRUE));
    EXPECT_EQ(get("b"), "first");
    // The source changes so that the target's text shows whether the refused copy wrote anything.
    put("a", "second");
    EXPECT_FALSE(CopyFileW(u"C:\\Data\\a", u"C:\\Data\\b", TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(get("b"), "first");
    ASSERT_TRUE(CopyFileW(u"C:\\Data\\a", u"C:\\Data\\b", FALSE));
    EXPECT_EQ(get("b"), "second");
}

// Only davo.so is in the folder, so the copy of davo.dll has to take its bytes. The target keeps
// the .dll name it was given.
TEST_F(CopyFile, ALibraryIsItsSharedObjectWhenNoFileHasItsName)
{
    put("davo.so", "image");
    ASSERT_TRUE(CopyFileW(u"C:\\Data\\davo.dll", u"C:\\Data\\copy.dll", TRUE));
    EXPECT_EQ(get("copy.dll"), "image");
}

TEST_F(CopyFile, BadNamesFailWithTheirErrors)
{
    // The source exists, so the second and third rows can fail only for their targets. The last
    // row names a source with no drive.
    put("a", "x");
    struct Case {
        const char16_t *from, *to;
        DWORD error;
    } cases[] = {{u"C:\\Data\\missing", u"C:\\Data\\b", ERROR_FILE_NOT_FOUND},
                 {u"C:\\Data\\a", u"C:\\NoFolder\\b", ERROR_PATH_NOT_FOUND},
                 {u"C:\\Data\\a", u"\\\\NODE\\C$\\b", ERROR_BAD_NETPATH},
                 {u"Data\\a", u"C:\\Data\\b", ERROR_INVALID_NAME}};
    for (const Case &c : cases) {
        EXPECT_FALSE(CopyFileW(c.from, c.to, TRUE));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

} // namespace
