// The library's string table as LoadStringW reads it from the library loaded
// by a machine path: the set names at their ids and each counter's name (at
// two ids) and help.
#include "pmi_sample.h"

#include "qvwin/windows.h"

namespace pmi_strings_test
{

namespace
{

// The fixture links the built library into the temporary machine's C drive and loads it by its
// machine path, so the strings are found the way a Windows program would find them. The test then
// compares fixed ids with literal texts and walks both counter tables to check the id formulas. It
// ends with LoadStringW's own rules for absent ids, short buffers and a zero length.
class StringTable : public pmisample::ProviderTest
{
protected:
    void SetUp() override
    {
        // The base setup has to run first, as it creates dir_ and makes it the machine directory
        // that the load below relies on.
        pmisample::ProviderTest::SetUp();
        std::filesystem::create_directories(dir_ + "/fs/C/lib");
        std::filesystem::create_symlink(PMI_LIBRARY_PATH, dir_ + "/fs/C/lib/OxavPerfmonPmiPrvdr.so");
        library_ = LoadLibraryA("C:\\lib\\OxavPerfmonPmiPrvdr.dll");
        ASSERT_NE(library_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        // The library is released before the base teardown deletes the directory that holds its
        // link.
        if (library_)
            FreeLibrary(library_);
        pmisample::ProviderTest::TearDown();
    }
    std::u16string Load(UINT id)
    {
        WCHAR text[512] = {};
        int length = LoadStringW(library_, id, text, 512);
        return std::u16string(text, length);
    }
    HMODULE library_ = nullptr;
};

TEST_F(StringTable, NamesBothSetsAndEveryCounter)
{
    EXPECT_EQ(Load(1), u"Quorvanel Volume PMI Data");
    EXPECT_EQ(Load(2), u"Quorvanel Volume PMI Data");
    EXPECT_EQ(Load(3), u"Displays performance metrics for Quorvanel devices");
    EXPECT_EQ(Load(5), u"Read bytes/s for bin size  1");
    EXPECT_EQ(Load(6), u"Read bytes/s for bin size  1");
    EXPECT_EQ(Load(7), u"Displays the bytes/second for read ios of 4KB or less");
    EXPECT_EQ(Load(4 * 36 + 1), u"Time Stamp");
    EXPECT_EQ(Load(149), u"Quorvanel Path PMI Data");
    EXPECT_EQ(Load(151), u"Displays Quorvanel performance metrics for paths");
    EXPECT_EQ(Load(149 + 4), u"Retry Delta");
    EXPECT_EQ(Load(151 + 4 * 14),
              u"Displays the number of read ios with latency greater than 100 milliseconds");
    // Volume counter c has its name at 4c+1 and 4c+2 and its help at 4c+3: counter 1 uses 5 to 7,
    // counter 36 uses 145 to 147.
    for (uint32_t c = 1; c <= PMI_VOLUME_COUNTERS; c++)
        EXPECT_EQ(Load(4 * c + 3), std::u16string(PmiVolumeCounters[c - 1].help)) << c;
    // Path counter c has its name at 149+4c and 150+4c and its help at 151+4c, so counter 14 has
    // its help at 207.
    for (uint32_t c = 1; c <= PMI_PATH_COUNTERS; c++)
        EXPECT_EQ(Load(150 + 4 * c), std::u16string(PmiPathCounters[c - 1].name)) << c;

    WCHAR text[8] = u"kept";
    EXPECT_EQ(LoadStringW(library_, 4, text, 8), 0) << "no string at 4";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // Eight characters of room hold seven of text and the terminator, and the return value leaves
    // the terminator out.
    EXPECT_EQ(LoadStringW(library_, 5, text, 8), 7) << "cut to the buffer";
    EXPECT_EQ(std::u16string(text), u"Read by");
    const WCHAR *own = nullptr;
    // With a length of 0, LoadStringW stores a pointer to the string inside the library instead of
    // copying. Such a string need not be null-terminated, so the returned length bounds the
    // comparison.
    EXPECT_EQ(LoadStringW(library_, 5, reinterpret_cast<LPWSTR>(&own), 0), 28);
    EXPECT_EQ(std::u16string(own, 28), u"Read bytes/s for bin size  1");
}

} // namespace

} // namespace pmi_strings_test
