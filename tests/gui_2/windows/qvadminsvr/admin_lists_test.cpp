// The list methods over caches filled here (no machine: the instance's
// worker ends at once, its library not found): the line formats, the
// frame-id rule, the ByInstance filters and the empty and ended cases.
#include "admin_cache.h"
#include "zarvo_admin.h"

#include <gtest/gtest.h>

#include "qv/machine.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace admin_lists_test
{

namespace
{

using namespace qvadmin;

// Reads a list of VARIANTs into strings and destroys it, so the caller must not touch the array
// afterwards. A slot that holds no BSTR becomes "<empty>", which lets the tests tell an unfilled
// slot from an empty text.
std::vector<std::string> texts(SAFEARRAY *list)
{
    std::vector<std::string> out;
    // These starting bounds describe an empty range, so the loop body is skipped unless the calls
    // below report elements.
    int32_t low = 0, high = -1;
    SafeArrayGetLBound(list, 1, &low);
    SafeArrayGetUBound(list, 1, &high);
    EXPECT_EQ(low, 0);
    for (int32_t i = low; i <= high; ++i) {
        VARIANT v;
        VariantInit(&v);
        SafeArrayGetElement(list, &i, &v);
        // Each UTF-16 unit is cut down to one char, which is enough for the ASCII lines compared
        // here.
        out.push_back(v.vt == VT_BSTR ? std::string(v.bstrVal, v.bstrVal + SysStringLen(v.bstrVal))
                                      : "<empty>");
        VariantClear(&v);
    }
    SafeArrayDestroy(list);
    return out;
}

class Lists : public testing::Test
{
protected:
    // The order matters: the machine directory and the TextLog value have to exist before
    // create(), because the instance starts its worker and logs from then on.
    void SetUp() override
    {
        // A machine without the library, whose text log is on.
        machine_dir = (std::filesystem::temp_directory_path() / "qv-adminlists-XXXXXX").string();
        // mkdtemp replaces the X's in place, so from here on machine_dir holds the real directory
        // name.
        ASSERT_NE(mkdtemp(machine_dir.data()), nullptr);
        std::filesystem::create_directories(machine_dir + "/fs/C");
        qv::set_machine_dir(machine_dir);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        DWORD one = 1;
        RegSetValueExA(key, "TextLog", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
        RegCloseKey(key);
        ASSERT_EQ(CZarvoAdmin::create(module, nullptr, &object), S_OK);
        // The tests fill the shared caches by hand, so they wait until the worker is gone and
        // can't change them at the same time. The ten seconds only bound a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!worker_ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A failed assertion here skips the test body but TearDown still runs, which is why it
        // checks object for null.
        ASSERT_TRUE(worker_ended());
    }
    void TearDown() override
    {
        // The caches belong to the process and not to the fixture, so records left behind would
        // show up in the next test's lists.
        caches().clear();
        if (object != nullptr)
            object->Release();
        qv::set_machine_dir("");
        std::error_code ec;
        std::filesystem::remove_all(machine_dir, ec);
    }
    void add_path(const char *name, const char *volume, const char *frame, int32_t classId)
    {
        auto p = std::make_unique<PathCacheRecord>();
        // Zeroing makes the texts not set below empty strings and the numbers 0, so a test sees
        // only the values it chose.
        std::memset(p.get(), 0, sizeof *p);
        std::strcpy(p->nativeName, name);
        std::strcpy(p->volumeIdText, volume);
        // The sum is stored beside its text and has to match it, since the by-instance lines print
        // it: "V1" gives 86 + 49 = 135.
        p->volumeIdSum = ByteSum(volume);
        std::strcpy(p->busIdText, "0");
        p->busIdSum = ByteSum("0");
        std::strcpy(p->pathState, "1");
        std::strcpy(p->frameIdText, frame);
        p->classId = classId;
        // The native name is the key, so adding the same name again replaces the earlier record.
        caches().paths[name] = std::move(p);
    }
    void add_class(int32_t id, int32_t kind, const char *module)
    {
        auto c = std::make_unique<ArrayClassRecord>();
        std::memset(c.get(), 0, sizeof *c);
        c->classId = id;
        c->kind = kind;
        std::strcpy(c->moduleName, module);
        caches().classes[id] = std::move(c);
    }
    std::string machine_dir;
    qvcom::ComModule module;
    CZarvoAdmin *object = nullptr;
};

TEST_F(Lists, EmptyCachesLeaveTheListUntouched)
{
    IZarvoAdmin *admin = object;
    // A made-up non-null pointer works as a marker: it is only compared, and any write by the list
    // methods would change it.
    SAFEARRAY *kept = reinterpret_cast<SAFEARRAY *>(8);
    EXPECT_EQ(admin->GetPathList(&kept), S_FALSE);
    EXPECT_EQ(admin->GetVolumeList(&kept), S_FALSE);
    EXPECT_EQ(admin->GetAdapterList(&kept), S_FALSE);
    EXPECT_EQ(static_cast<IZarvoAdminArray *>(object)->GetArrayClassList(&kept), S_FALSE);
    EXPECT_EQ(kept, reinterpret_cast<SAFEARRAY *>(8));
    BSTR name = SysAllocString(u"x");
    // Either null argument gives E_POINTER, even with empty caches, where valid arguments to the
    // plain list methods give S_FALSE.
    EXPECT_EQ(admin->GetPathListByVolumeInstance(nullptr, &kept), E_POINTER);
    EXPECT_EQ(admin->GetPathListByVolumeInstance(name, nullptr), E_POINTER);
    SysFreeString(name);
    std::stringstream log;
    log << std::ifstream(machine_dir + "/fs/C/qvadminsvr.log").rdbuf();
    EXPECT_NE(
        log.str().find("CZarvoAdmin::GetPathListByVolumeInstance() Invalid pointer passed to function."),
        std::string::npos)
        << log.str();
}

TEST_F(Lists, APathListOfAnEndedWorkerIsRefusedAndTheOthersServed)
{
    IZarvoAdmin *admin = object;
    // Class 4 is what the paths' classId refers to.
    add_class(4, 2, "hpxp");
    add_path("c0t0d0", "V1", "1A", 4);
    add_path("c0t1d0", "V1", "1A", 4);
    add_path("c0t2d0", "W2", "1A", 4);
    SAFEARRAY *list = nullptr;
    // With paths cached, the ended worker makes the full path list fail and leaves the out pointer
    // null, while the by-instance form below still answers.
    EXPECT_EQ(admin->GetPathList(&list), E_ABORT);
    EXPECT_EQ(list, nullptr);
    // The lower-case id must find the volume stored as "V1", so the match ignores case.
    BSTR id = SysAllocString(u"v1");
    ASSERT_EQ(admin->GetPathListByVolumeInstance(id, &list), S_OK);
    SysFreeString(id);
    std::vector<std::string> lines = texts(list);
    // The array has one slot for each cached path, not for each match: three paths of which two
    // are on V1, so one slot stays empty.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "<empty>");
    // The instance forms show the frame id as stored, the numbers with "%ul".
    EXPECT_NE(lines[0].find(" 1A "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), " 135l 48l") << lines[0]; // the sums of "V1" and "0"
    id = SysAllocString(u"nosuch");
    // An id without a match is still S_OK, with three empty slots; S_FALSE is kept for an empty
    // cache.
    ASSERT_EQ(admin->GetPathListByVolumeInstance(id, &list), S_OK);
    SysFreeString(id);
    EXPECT_EQ(texts(list), std::vector<std::string>(3, "<empty>"));
}

TEST_F(Lists, AVolumeLineShowsTheFrameOfItsClassAndItsShortIdsTails)
{
    add_class(4, 2, "hpxp");
    auto v = std::make_unique<VolumeCacheRecord>();
    std::memset(v.get(), 0, sizeof *v);
    std::strcpy(v->volumeIdText, "V1");
    std::strcpy(v->frameIdList, "1A");
    v->classId = 4;
    // The key joins frame and volume with a colon.
    caches().volumes["1A:V1"] = std::move(v);
    SAFEARRAY *list = nullptr;
    ASSERT_EQ(static_cast<IZarvoAdmin *>(object)->GetVolumeList(&list), S_OK);
    std::vector<std::string> lines = texts(list);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("V1   ", 0), 0u) << lines[0]; // two empty tails
    // The stored frame "1A" appears as 26, its value read as hexadecimal (1 * 16 + 10), unlike the
    // by-instance path lines, which show the text itself.
    EXPECT_NE(lines[0].find(" 26 "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), " 0l 0l") << lines[0];
}

TEST_F(Lists, TheLastUnloadEmptiesEveryList)
{
    IZarvoAdmin *admin = object;
    add_class(0, 0, "kald");
    add_path("c0t0d0", "V1", "F", 0);
    // One load and one unload bring the client count back to 0, and that last unload is what
    // empties the caches, although it returns E_FAIL.
    ASSERT_EQ(admin->OnLoad(), S_OK);
    int32_t left = -1;
    EXPECT_EQ(admin->OnUnload(&left), E_FAIL);
    EXPECT_EQ(left, 0);
    SAFEARRAY *kept = nullptr;
    // S_FALSE and not E_ABORT: an empty cache is reported as such even though the worker has
    // ended.
    EXPECT_EQ(admin->GetPathList(&kept), S_FALSE);
    EXPECT_EQ(static_cast<IZarvoAdminArray *>(object)->GetArrayClassList(&kept), S_FALSE);
    EXPECT_EQ(kept, nullptr);
}

} // namespace
} // namespace admin_lists_test
