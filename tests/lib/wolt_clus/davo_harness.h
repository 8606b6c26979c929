// DAVO driven without a cluster: a temporary machine (for "PriorityMutex")
// and cluster registry (each resource's Parameters key), and cluster calls
// that record what the library asks: the resources whose properties it
// reads, the DWORD properties it writes, the log lines and the states it
// reports.
#pragma once

#include "davo.h"
#include "qv/cluster/registry.h"
#include "qv/machine.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace davo_harness
{

// What the fake calls saw and what they should answer. The one lock guards every field, because
// callbacks may run on the library's worker while a test reads.
struct Recorded {
    std::mutex lock;
    std::vector<std::u16string> visits;                   // resources read, in order
    std::set<std::u16string> unreadable;                  // reads that fail
    std::vector<std::pair<std::u16string, DWORD>> writes; // property, value
    DWORD writeAnswer = ERROR_RESOURCE_PROPERTIES_STORED;
    std::vector<std::u16string> lines; // log formats
    std::vector<RESOURCE_STATUS> states;
};

// The static local of an inline function is a single object for the whole program, so the
// callbacks and the tests share it, and SetUp has to clear it between tests.
inline Recorded &recorded()
{
    static Recorded r;
    return r;
}

inline DWORD openParameters(HKEY resourceKey, HKEY *parameters)
{
    // The tests hand the Parameters key itself to Open.
    *parameters = resourceKey;
    // A null key is reported as not found, in the way a missing Parameters key would be.
    return resourceKey ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_FILE_NOT_FOUND);
}
// This is the key the fixture's Open created, since openParameters passes it on unchanged; the
// fixture has no close of its own.
inline void closeKey(HKEY key)
{
    ClusterRegCloseKey(key);
}
// The cluster and resource handles are only nonzero markers with nothing behind them, which is why
// their close functions are empty.
inline HCLUSTER openCluster()
{
    return reinterpret_cast<HCLUSTER>(1);
}
inline void closeCluster(HCLUSTER) {}
inline HRESOURCE openResource(HCLUSTER, LPCWSTR)
{
    return reinterpret_cast<HRESOURCE>(2);
}
inline void closeResource(HRESOURCE) {}
// Makes the local node 2 in every test; the exclusion masks and mig_node_id values in the tests
// depend on it. The count leaves out the terminator.
inline DWORD localNodeId(LPWSTR text, LPDWORD cch)
{
    text[0] = u'2';
    text[1] = 0;
    *cch = 1;
    return ERROR_SUCCESS;
}
inline DWORD readProps(DavoResourceEntry *entry, DavoPrivateProps *block)
{
    {
        std::lock_guard hold(recorded().lock);
        // Recorded before the failure check, so a read that is made to fail still counts as a
        // visit.
        recorded().visits.push_back(entry->name);
        if (recorded().unreadable.count(entry->name))
            return ERROR_FILE_NOT_FOUND;
    }
    LPWSTR missing = nullptr;
    DWORD status = ResUtilGetPropertiesToParameterBlock(entry->parameters, DavoPropertyTable(),
                                                        reinterpret_cast<LPBYTE>(block), TRUE, &missing);
    // The name of a missing required property is allocated by the call and belongs to the caller;
    // LocalFree accepts null when there is none.
    LocalFree(missing);
    return status;
}
// Only records the write. The registry key keeps its old value, so a later read of the properties
// does not see it.
inline DWORD setDwordProp(LPCWSTR, LPCWSTR property, DWORD value)
{
    std::lock_guard hold(recorded().lock);
    recorded().writes.emplace_back(property, value);
    return recorded().writeAnswer;
}

// Filled by position, so the order must follow the fields of DavoClusterOps. It has static
// lifetime because the library is given its address.
inline const DavoClusterOps kOps = {openParameters, closeKey,    openCluster, closeCluster, openResource,
                                    closeResource,  localNodeId, readProps,   setDwordProp};

inline DWORD setStatus(RESOURCE_HANDLE, PRESOURCE_STATUS status)
{
    std::lock_guard hold(recorded().lock);
    // Stores a copy of the struct, so the record does not depend on how long the caller keeps its
    // own.
    recorded().states.push_back(*status);
    return 0;
}
inline VOID logEvent(RESOURCE_HANDLE, LOG_LEVEL, LPCWSTR format, ...)
{
    std::lock_guard hold(recorded().lock);
    // Keeps the format without its arguments, so Logged must be given the raw text, placeholders
    // such as %1!u! included.
    recorded().lines.push_back(format);
}

// Gives each test its own machine directory and an emptied recorder, and closes whatever entries
// the test leaves open.
class Davo : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-davo-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern becomes the directory's name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        PCLRES_FUNCTION_TABLE table = nullptr;
        ASSERT_EQ(Startup(u"davo", 0x100, 0x100, setStatus, logEvent, &table), 0u);
        DavoSetClusterOps(&kOps);
        Recorded &r = recorded();
        // Clearing comes last, so nothing recorded during Startup shows up in a test.
        std::lock_guard hold(r.lock);
        r.visits.clear();
        r.unreadable.clear();
        r.writes.clear();
        r.writeAnswer = ERROR_RESOURCE_PROPERTIES_STORED;
        r.lines.clear();
        r.states.clear();
    }
    void TearDown() override
    {
        // Entries are closed, newest first, while the fake calls and the directory are still
        // there; only then are both taken away.
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            DavoClose(*it);
        DavoSetClusterOps(nullptr);
        qv::set_machine_dir("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A resource with mig_type 1, a source and the given mig_state, opened.
    DavoResourceEntry *Open(const std::u16string &name, DWORD migState = 0)
    {
        HKEY key = nullptr;
        // Narrows character by character, which is correct for ASCII names only.
        std::string narrow(name.begin(), name.end());
        EXPECT_EQ(qv::cluster::open_registry_key(dir_, "Resources\\" + narrow + "\\Parameters", true, &key),
                  0);
        DWORD one = 1;
        ClusterRegSetValue(key, u"mig_type", REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4);
        ClusterRegSetValue(key, u"mig_state", REG_DWORD, reinterpret_cast<const BYTE *>(&migState), 4);
        static const char16_t source[] = u"00";
        ClusterRegSetValue(key, u"source_id", REG_SZ, reinterpret_cast<const BYTE *>(source), sizeof source);
        // The fixture's address serves as the resource handle; setStatus and logEvent ignore it.
        auto *entry = static_cast<DavoResourceEntry *>(DavoOpen(name.c_str(), key, this));
        if (entry)
            open_.push_back(entry);
        return entry;
    }
    void Close(DavoResourceEntry *entry)
    {
        // Taken off the list first, so TearDown does not close the entry a second time.
        std::erase(open_, entry);
        DavoClose(entry);
    }

    // Writes a property into the resource's key and re-reads the block, so
    // that the worker's re-reads find the same values.
    static void SetText(DavoResourceEntry *e, const char16_t *name, const std::u16string &value)
    {
        // The size is in bytes and includes the terminator: "2" takes (1 + 1) * 2 = 4.
        ClusterRegSetValue(e->parameters, name, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                           DWORD((value.size() + 1) * 2));
        EXPECT_EQ(DavoReadProps(e), 0u);
    }
    static void SetDword(DavoResourceEntry *e, const char16_t *name, DWORD value)
    {
        ClusterRegSetValue(e->parameters, name, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4);
        EXPECT_EQ(DavoReadProps(e), 0u);
    }

    // Polls `done` until it holds or two seconds pass.
    template <typename F> static bool Eventually(F done)
    {
        // The limit is five seconds, measured on the steady clock so that a change of the system
        // time cannot shorten or stretch it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static bool Logged(const std::u16string &format)
    {
        std::lock_guard hold(recorded().lock);
        for (const auto &l : recorded().lines)
            if (l == format)
                return true;
        return false;
    }

    std::string dir_;
    std::vector<DavoResourceEntry *> open_;
};

} // namespace davo_harness
