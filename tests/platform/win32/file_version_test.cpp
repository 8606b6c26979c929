// The version record an image carries.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

QV_STAMP_FILE_VERSION(6, 4, 220, 3, VS_FF_DEBUG);

namespace
{

TEST(FileVersion, AStampedImageGivesItsRecordAndAnotherFileNone)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-filever-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::filesystem::create_directories(dir + "/fs/C/d");
    {
        std::ofstream out(dir + "/fs/C/d/x.sys", std::ios::binary);
        out.write("abcd", 4); // the record lies on a 4-byte boundary of the image
        // Four filler bytes and the raw record make up the whole file, so the record is found
        // without any image headers.
        out.write(reinterpret_cast<const char *>(&qvFileVersionRecord), sizeof qvFileVersionRecord);
        std::ofstream(dir + "/fs/C/d/plain.sys") << "no record here";
    }
    qv::set_machine_dir(dir);
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeA("C:\\d\\x.sys", &handle);
    ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(handle, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA("C:\\d\\x.sys", 0, size, block.data()));
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    // The name "\\" asks for the fixed record; info then points into block, which must outlive its
    // use.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID *>(&info), &length));
    EXPECT_EQ(length, sizeof *info);
    // Each half packs two numbers of 16 bits: 6 and 4 give 0x00060004, while 220 (0xDC) and 3 give
    // 0x00DC0003.
    EXPECT_EQ(info->dwFileVersionMS, 0x00060004u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00DC0003u);
    EXPECT_EQ(info->dwFileFlags, VS_FF_DEBUG);
    EXPECT_FALSE(
        VerQueryValueA(block.data(), "\\StringFileInfo", reinterpret_cast<LPVOID *>(&info), &length));
    // A file without a record and a missing file both give size 0; only the last error tells them
    // apart.
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\d\\plain.sys", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\d\\none.sys", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

} // namespace
