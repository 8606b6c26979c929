// The cluster API against a real simclus serving two (not booted) member
// machines, NODEA (the caller's) and NODEB.
#include "qv/cluster/daemon.h"
#include "qv/cluster/membership.h"
#include "qv/cluster/registry.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace cl = qv::cluster;

// The suite shares one cluster directory and one simclus, while each test opens its own cluster
// handle. What a test creates stays in the database, so it has to delete its groups, resources and
// types: later tests reuse names such as "Test Type" and count what they find.
class ClusterApi : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const char *tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string. An empty TMPDIR
        // counts as unset.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-clusapi-XXXXXX";
        if (!::mkdtemp(templ.data()))
            return;
        root_ = templ;
        // mkdtemp makes the directory with mode 0700, which would keep out the uid 65534 child of
        // RefusesANonAdministratorsChange.
        chmod(root_.c_str(), 0755); // a non-administrator's process reads the machine too
        std::string error;
        auto db = cl::ClusterDb::create(root_ + "/CL", error);
        if (!db)
            return;
        // The order of joining matters: the tests expect NODEA to have the node id 1 and NODEB 2.
        // An early return here leaves ready_ false, which SetUp reports as a failure.
        for (const char *name : {"NODEA", "NODEB"}) {
            std::string dir = root_ + "/" + name;
            fs::create_directories(dir);
            // The stream is a temporary, so the file is closed and written out by the end of the
            // statement, before the registry of that directory is opened.
            std::ofstream(dir + "/machine.json") << "{\"name\": \"" << name << "\"}\n";
            std::shared_ptr<qv::reg::Registry> reg;
            cl::NodeRow node;
            if (qv::reg::Registry::open(dir, reg) != qv::reg::Status::ok ||
                reg->set_string(kComputerName, "ComputerName", name) != qv::reg::Status::ok ||
                !cl::join_machine(*db, dir, node, error))
                return;
        }
        ready_ = cl::start_simclus(root_ + "/CL", SIMCLUS_PATH, 10, error);
        // From here on this process acts as a program on NODEA, which is what a null cluster name
        // refers to in the tests.
        qv::set_machine_dir(root_ + "/NODEA");
    }
    static void TearDownTestSuite()
    {
        std::string error;
        // The service is stopped before its directory is removed, so it does not run on over
        // deleted files.
        cl::stop_simclus(root_ + "/CL", 10, error);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("changes to the cluster are an administrator's");
        ASSERT_TRUE(ready_) << "simclus did not start (" << root_ << "/CL/simclus.log)";
        cluster_ = OpenCluster(nullptr);
        ASSERT_NE(cluster_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, and then the handle may still be
        // null.
        if (cluster_)
            CloseCluster(cluster_);
    }
    // Calls a getter with room for 64 characters and returns the name. The string is built from
    // the count the getter hands back, so a comparison checks that count as well as the text:
    // "NODEB" must come with 5, without the terminator. A failure yields "(failed)", which matches
    // none of the expected names.
    static std::u16string name_of(std::function<DWORD(LPWSTR, LPDWORD)> get)
    {
        WCHAR buffer[64];
        DWORD cch = 64;
        return get(buffer, &cch) == ERROR_SUCCESS ? std::u16string(buffer, cch) : u"(failed)";
    }
    // A node is up while the pid its machine names runs; each node carries
    // the test library in its cluster folder.
    static void MarkUp(const std::string &node, pid_t pid)
    {
        fs::create_directories(root_ + "/" + node + "/run");
        fs::create_directories(root_ + "/" + node + "/fs/C/Windows/Cluster");
        // Opening the stream truncates the file, so a second call replaces the pid.
        std::ofstream(root_ + "/" + node + "/run/simhost.pid") << pid << "\n";
        std::error_code ec;
        // The error is dropped on purpose: several tests mark the same node up, and the link is
        // already there from the second call on.
        fs::create_symlink(QVTESTRES_PATH, root_ + "/" + node + "/fs/C/Windows/Cluster/qvtestres.so", ec);
    }
    static constexpr const char *kComputerName =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
    static inline std::string root_;
    static inline bool ready_ = false;
    HCLUSTER cluster_ = nullptr;
};

TEST_F(ClusterApi, NamesTheCallersNodeAndFindsOthersThroughTheHostsTable)
{
    DWORD state = 0;
    ASSERT_EQ(GetNodeClusterState(nullptr, &state), 0u);
    EXPECT_EQ(state, static_cast<DWORD>(ClusterStateRunning));
    EXPECT_EQ(name_of([](LPWSTR b, LPDWORD n) { return GetClusterNodeId(nullptr, b, n); }), u"1");
    // The lower case spelling must find NODEB, since node names are compared without regard to
    // case.
    HNODE b = OpenClusterNode(cluster_, u"nodeb");
    ASSERT_NE(b, nullptr) << GetLastError();
    EXPECT_EQ(name_of([&](LPWSTR buf, LPDWORD n) { return GetClusterNodeId(b, buf, n); }), u"2");
    EXPECT_EQ(GetClusterNodeState(b), ClusterNodeDown) << "NODEB's simhost does not run";
    CloseClusterNode(b);
    EXPECT_EQ(OpenClusterNode(cluster_, u"NODEX"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLUSTER_NODE_NOT_FOUND));
    HCLUSTER other = OpenCluster(u"NODEB");
    ASSERT_NE(other, nullptr) << GetLastError();
    CloseCluster(other);

    HCLUSENUM e = ClusterOpenEnum(cluster_, CLUSTER_ENUM_NODE);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ClusterGetEnumCount(e), 2u);
    // Three characters cannot hold "NODEA" and its terminator. The call then reports the length
    // needed in cch, 5, which leaves the terminator out.
    WCHAR small[3];
    DWORD cch = 3, type = 0;
    EXPECT_EQ(ClusterEnum(e, 0, &type, small, &cch), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cch, 5u);
    EXPECT_EQ(name_of([&](LPWSTR buf, LPDWORD n) { return ClusterEnum(e, 1, &type, buf, n); }), u"NODEB");
    EXPECT_EQ(type, static_cast<DWORD>(CLUSTER_ENUM_NODE));
    // The short call above left 5 in cch, so it is set back to the true size of the buffer. Index
    // 2 is one past the last of the two nodes.
    cch = 3;
    EXPECT_EQ(ClusterEnum(e, 2, &type, small, &cch), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    ClusterCloseEnum(e);
}

TEST_F(ClusterApi, BuildsGroupsOfDependentResources)
{
    ASSERT_EQ(CreateClusterResourceType(cluster_, u"Test Type", u"Test", u"qvtestres.dll", 500, 5000), 0u);
    HGROUP g = CreateClusterGroup(cluster_, u"Disks");
    ASSERT_NE(g, nullptr) << GetLastError();
    WCHAR owner[3];
    DWORD cch = 3;
    // The function returns a state and no error code, so an owner name that does not fit shows up
    // as the unknown state, with the reason in GetLastError and the length in cch.
    EXPECT_EQ(GetClusterGroupState(g, owner, &cch), ClusterGroupStateUnknown);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cch, 5u);
    WCHAR full[8];
    cch = 8;
    EXPECT_EQ(GetClusterGroupState(g, full, &cch), ClusterGroupOffline);
    EXPECT_EQ(std::u16string(full), u"NODEA");
    HRESOURCE t = CreateClusterResource(g, u"T", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    HRESOURCE disk = CreateClusterResource(g, u"Cluster Disk 1", u"Physical Disk", 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(disk, nullptr);
    // The disk depends on T. The same link is read from both ends below: the disk's "depends" list
    // names T, and T's "provides" list names the disk.
    ASSERT_EQ(AddClusterResourceDependency(disk, t), 0u);
    EXPECT_EQ(GetClusterResourceState(t, nullptr, nullptr, nullptr, nullptr), ClusterResourceOffline);
    HRESENUM depends = ClusterResourceOpenEnum(disk, CLUSTER_RESOURCE_ENUM_DEPENDS);
    HRESENUM provides = ClusterResourceOpenEnum(t, CLUSTER_RESOURCE_ENUM_PROVIDES);
    HGROUPENUM contains = ClusterGroupOpenEnum(g, CLUSTER_GROUP_ENUM_CONTAINS);
    DWORD type = 0;
    EXPECT_EQ(name_of([&](LPWSTR b, LPDWORD n) { return ClusterResourceEnum(depends, 0, &type, b, n); }),
              u"T");
    EXPECT_EQ(name_of([&](LPWSTR b, LPDWORD n) { return ClusterResourceEnum(provides, 0, &type, b, n); }),
              u"Cluster Disk 1");
    EXPECT_EQ(ClusterGroupGetEnumCount(contains), 2u);
    ClusterResourceCloseEnum(depends);
    ClusterResourceCloseEnum(provides);
    ClusterGroupCloseEnum(contains);

    // The refusals, each changing nothing.
    HGROUP missingGroup = nullptr;
    // A call that must fail and the error it must give. Keeping them in a table lets the
    // enumeration after the loop check once that no refused call left anything behind.
    struct Refusal {
        const char *name;
        std::function<DWORD()> call;
        DWORD want;
    };
    // Turns a handle-returning call into an error code. The argument is evaluated before the body
    // runs, so GetLastError is read right after the call. A handle that was made after all gives
    // 0, which matches no wanted code.
    auto lastError = [](bool failed) { return failed ? GetLastError() : DWORD{0}; };
    // The taken names differ from the existing ones in case alone, "disks" against "Disks" and "t"
    // against "T", so these rows also show that names are unique without regard to case. The type
    // and the group cannot be deleted here because T and the disk still use them.
    const Refusal refusals[] = {
        {"taken group name", [&] { return lastError(!CreateClusterGroup(cluster_, u"disks")); },
         ERROR_OBJECT_ALREADY_EXISTS},
        {"taken resource name", [&] { return lastError(!CreateClusterResource(g, u"t", u"Test Type", 0)); },
         ERROR_OBJECT_ALREADY_EXISTS},
        {"unknown type", [&] { return lastError(!CreateClusterResource(g, u"U", u"None", 0)); },
         ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND},
        {"unknown group", [&] { return lastError(!(missingGroup = OpenClusterGroup(cluster_, u"None"))); },
         ERROR_GROUP_NOT_FOUND},
        {"unknown resource", [&] { return lastError(!OpenClusterResource(cluster_, u"None")); },
         ERROR_RESOURCE_NOT_FOUND},
        {"existing type",
         [&] { return CreateClusterResourceType(cluster_, u"test type", u"", u"x.dll", 1, 1); },
         ERROR_ALREADY_EXISTS},
        {"type still used", [&] { return DeleteClusterResourceType(cluster_, u"Test Type"); },
         ERROR_DIR_NOT_EMPTY},
        {"group not empty", [&] { return DeleteClusterGroup(g); }, ERROR_DIR_NOT_EMPTY},
        {"unknown code",
         [&] { return ClusterResourceControl(disk, nullptr, 0x0100FFFF, nullptr, 0, nullptr, 0, nullptr); },
         ERROR_INVALID_FUNCTION},
        {"malformed list",
         [&] {
             // The list announces one property, then ends after two bytes of the next four-byte
             // word. The parser has to notice the end of the buffer and refuse it.
             uint8_t bad[6] = {1, 0, 0, 0, 3, 0};
             return ClusterResourceControl(disk, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, bad,
                                           sizeof bad, nullptr, 0, nullptr);
         },
         ERROR_INVALID_DATA},
        {"a library that does not load",
         [&] {
             // T's type names qvtestres.dll, but this test never calls MarkUp, which is what links
             // the library into a node's cluster folder. The tests that do so for NODEA stand
             // further down and have to run after this one.
             return ClusterResourceControl(t, nullptr, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0,
                                           nullptr);
         },
         ERROR_MOD_NOT_FOUND},
        {"no quorum resource",
         [&] {
             DWORD a = 0, b = 0;
             return GetClusterQuorumResource(cluster_, nullptr, &a, nullptr, &b, nullptr);
         },
         ERROR_RESOURCE_NOT_FOUND},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.call(), r.want) << r.name;
    // Both kinds are asked for in one enumeration. The count covers the whole cluster, so it holds
    // only if earlier tests removed their groups and resources.
    HCLUSENUM all = ClusterOpenEnum(cluster_, CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE);
    EXPECT_EQ(ClusterGetEnumCount(all), 3u) << "one group, two resources";
    ClusterCloseEnum(all);

    // The order follows the refusals above: the group cannot go while it holds resources, nor the
    // type while a resource uses it. The handles outlive the deletions and are closed afterwards.
    EXPECT_EQ(RemoveClusterResourceDependency(disk, t), 0u);
    EXPECT_EQ(DeleteClusterResource(disk), 0u);
    EXPECT_EQ(DeleteClusterResource(t), 0u);
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    EXPECT_EQ(DeleteClusterResourceType(cluster_, u"Test Type"), 0u);
    for (HRESOURCE r : {t, disk})
        CloseClusterResource(r);
    CloseClusterGroup(g);
}

TEST_F(ClusterApi, KeepsPrivatePropertiesAnyNodeReads)
{
    HGROUP g = CreateClusterGroup(cluster_, u"Props");
    ASSERT_NE(g, nullptr) << GetLastError();
    HRESOURCE disk = CreateClusterResource(g, u"Disk P", u"Physical Disk", 0);
    ASSERT_NE(disk, nullptr);
    DWORD state = 3;
    // The sizes in order: the count of properties (4), the name's syntax and length (8), the name
    // (20), the value's syntax and length (8), the value (4) and the end mark (4), 48 bytes in
    // all. "mig_state" is 9 characters plus a terminator, 10 * 2 = 20 bytes, a multiple of four,
    // so it needs no padding.
    std::vector<uint8_t> list(4 + 8 + 20 + 8 + 4 + 4);
    {
        // {"mig_state", DWORD 3}
        uint32_t words[] = {1, CLUSPROP_SYNTAX_NAME, 20};
        std::memcpy(list.data(), words, 12);
        std::memcpy(list.data() + 12, u"mig_state", 20);
        // Starts at 12 + 20 = 32 and fills the remaining 16 bytes; the final 0 is the end mark.
        uint32_t value[] = {CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 4, state, 0};
        std::memcpy(list.data() + 32, value, 16);
    }
    ASSERT_EQ(ClusterResourceControl(disk, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                     static_cast<DWORD>(list.size()), nullptr, 0, nullptr),
              0u);

    // A second connection, opened through the other node, has to see what was stored through the
    // first.
    HCLUSTER fromB = OpenCluster(u"NODEB");
    ASSERT_NE(fromB, nullptr);
    HRESOURCE seen = OpenClusterResource(fromB, u"Disk P");
    HNODE b = OpenClusterNode(fromB, u"NODEB");
    DWORD bytes = 0;
    // With no buffer the call fails but reports the size needed, which is then used to allocate
    // the buffer for the second call.
    EXPECT_EQ(ClusterResourceControl(seen, b, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, nullptr, 0,
                                     &bytes),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(bytes, list.size());
    std::vector<uint8_t> got(bytes);
    ASSERT_EQ(ClusterResourceControl(seen, b, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, got.data(),
                                     bytes, &bytes),
              0u);
    // The whole list must come back byte for byte, end mark included, and not just the value.
    EXPECT_EQ(got, list);
    DWORD value = 0;
    EXPECT_EQ(ResUtilFindDwordProperty(got.data(), bytes, u"mig_state", &value), 0u);
    EXPECT_EQ(value, state);
    WCHAR type[32];
    ASSERT_EQ(ClusterResourceControl(seen, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type,
                                     sizeof type, &bytes),
              0u);
    EXPECT_EQ(std::u16string(type), u"Physical Disk");
    HKEY key = GetClusterResourceKey(seen, KEY_READ);
    ASSERT_NE(key, nullptr);
    HKEY params = nullptr;
    // Private properties are kept as values of the resource's Parameters key, so they can be read
    // through the cluster registry too.
    ASSERT_EQ(ClusterRegOpenKey(key, u"Parameters", KEY_READ, &params), 0);
    DWORD size = 4, regType = 0;
    // Cleared so that the 3 left by the lookup above cannot make the next check pass.
    value = 0;
    EXPECT_EQ(ClusterRegQueryValue(params, u"mig_state", &regType, reinterpret_cast<BYTE *>(&value), &size),
              0);
    EXPECT_EQ(value, state);
    ClusterRegCloseKey(params);
    ClusterRegCloseKey(key);
    CloseClusterNode(b);
    CloseClusterResource(seen);
    CloseCluster(fromB);

    // A deleted resource's keys go with it: one made again under its name
    // starts with no properties.
    EXPECT_EQ(DeleteClusterResource(disk), 0u);
    CloseClusterResource(disk);
    HKEY gone = nullptr;
    // Looks in the cluster's registry directly, since the resource handle is closed and could no
    // longer show whether the key is gone.
    EXPECT_EQ(cl::open_registry_key(root_ + "/CL", "Resources\\Disk P", false, &gone), ERROR_FILE_NOT_FOUND);
    disk = CreateClusterResource(g, u"Disk P", u"Physical Disk", 0);
    ASSERT_NE(disk, nullptr) << GetLastError();
    // Filled with 0xEE so that a call that reports success without writing the list would not look
    // like an empty one.
    got.assign(64, 0xEE);
    ASSERT_EQ(ClusterResourceControl(disk, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                     got.data(), static_cast<DWORD>(got.size()), &bytes),
              0u);
    EXPECT_EQ(bytes, 4u) << "an empty list: its count";
    EXPECT_EQ(ResUtilFindDwordProperty(got.data(), bytes, u"mig_state", &value),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(DeleteClusterResource(disk), 0u);
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    CloseClusterResource(disk);
    CloseClusterGroup(g);
}

TEST_F(ClusterApi, ComparesAResourcesTypeWithoutRegardToCase)
{
    HGROUP g = CreateClusterGroup(cluster_, u"Typed");
    ASSERT_NE(g, nullptr) << GetLastError();
    HRESOURCE disk = CreateClusterResource(g, u"Disk Q", u"Physical Disk", 0);
    ASSERT_NE(disk, nullptr);
    // One comparison and its expected outcome. The whole name counts: a trailing space or a mere
    // prefix is unequal. A null name or a null resource gives FALSE and must not crash.
    struct Case {
        const char16_t *type;
        HRESOURCE resource;
        BOOL equal;
    } cases[] = {
        {u"Physical Disk", disk, TRUE},
        {u"PHYSICAL disk", disk, TRUE},
        {u"Physical Disk ", disk, FALSE},
        {u"Physical", disk, FALSE},
        {u"", disk, FALSE},
        {nullptr, disk, FALSE},
        {u"Physical Disk", nullptr, FALSE},
    };
    // The name is narrowed to char for the failure message, which works because these names are
    // plain ASCII. The null row needs its own text, as taking the length of a null string is
    // undefined.
    for (const Case &c : cases)
        EXPECT_EQ(ResUtilResourceTypesEqual(c.type, c.resource), c.equal)
            << (c.type ? std::string(c.type, c.type + std::char_traits<char16_t>::length(c.type)) : "(null)");
    EXPECT_EQ(DeleteClusterResource(disk), 0u);
    CloseClusterResource(disk);
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    CloseClusterGroup(g);
}

TEST_F(ClusterApi, AsksTheTypesLibraryFirstAndAnswersWhatItLeaves)
{
    // Only NODEB carries the library: the control goes to NODEB's monitor.
    MarkUp("NODEB", getpid());
    ASSERT_EQ(CreateClusterResourceType(cluster_, u"Typed Test", u"Test", u"qvtestres.dll", 100, 1000), 0u);
    HNODE b = OpenClusterNode(cluster_, u"NODEB");
    ASSERT_NE(b, nullptr);
    std::string log = root_ + "/NODEB/cluster.log";
    // Reads the log anew on each call, because the monitor, another process, goes on appending to
    // it. It matches any part of the text, so one check must not use words that an earlier step
    // already logged.
    auto logged = [&](const std::string &text) {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    };

    // The library answers ENUM_PRIVATE_PROPERTIES, a short buffer with its size.
    DWORD bytes = 0;
    EXPECT_EQ(ClusterResourceTypeControl(cluster_, u"Typed Test", b,
                                         CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, nullptr,
                                         0, &bytes),
              static_cast<DWORD>(ERROR_MORE_DATA));
    // The names form a list that ends in an empty string. The literal holds 11 letters, the
    // written \0 and the compiler's own terminator, 13 characters or 26 bytes.
    EXPECT_EQ(bytes, sizeof u"NeverOnline\0");
    char16_t names[16] = {};
    ASSERT_EQ(ClusterResourceTypeControl(cluster_, u"Typed Test", b,
                                         CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, names,
                                         sizeof names, &bytes),
              0u);
    // The length is given as 13 because a string built from the bare pointer would stop at the
    // first terminator and lose the second from the comparison.
    EXPECT_EQ(std::u16string(names, bytes / 2), std::u16string(u"NeverOnline\0\0", 13));
    EXPECT_TRUE(logged("ResourceTypeControl 2000079"));

    // What it declines the service answers, or refuses as unknown.
    EXPECT_EQ(ClusterResourceTypeControl(cluster_, u"Typed Test", b, CLUSCTL_RESOURCE_TYPE_UNKNOWN, nullptr,
                                         0, nullptr, 0, &bytes),
              0u);
    EXPECT_TRUE(logged("ResourceTypeControl 2000000"));
    // The library logs this code and declines it, and the service does not know it either. The log
    // line shows that the library was asked before the refusal. Codes are logged in hex without
    // the leading zero, so 0x02000999 appears as 2000999.
    EXPECT_EQ(
        ClusterResourceTypeControl(cluster_, u"Typed Test", b, 0x02000999, nullptr, 0, nullptr, 0, &bytes),
        static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(logged("ResourceTypeControl 2000999"));
    EXPECT_EQ(ClusterResourceTypeControl(cluster_, u"No Such Type", b, CLUSCTL_RESOURCE_TYPE_UNKNOWN, nullptr,
                                         0, nullptr, 0, &bytes),
              static_cast<DWORD>(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND));

    CloseClusterNode(b);
    EXPECT_EQ(DeleteClusterResourceType(cluster_, u"Typed Test"), 0u);
    // Without the pid file NODEB counts as down again, which is how other tests expect to find it.
    fs::remove(root_ + "/NODEB/run/simhost.pid");
}

TEST_F(ClusterApi, MovesAnOfflineGroupToAnUpNode)
{
    // This process stands in for NODEB's simhost: a node is up while the pid
    // its machine names runs.
    std::string pidFile = root_ + "/NODEB/run/simhost.pid";
    fs::create_directories(root_ + "/NODEB/run");
    std::ofstream(pidFile) << getpid() << "\n";
    HGROUP g = CreateClusterGroup(cluster_, u"Moving");
    ASSERT_NE(g, nullptr) << GetLastError();
    HNODE a = OpenClusterNode(cluster_, u"NODEA");
    // With no target named the service picks a node, and NODEB is the only one up. Moving an
    // offline group is done when the call returns, so the result is 0; an online group gives
    // ERROR_IO_PENDING instead.
    EXPECT_EQ(MoveClusterGroup(g, nullptr), 0u);
    // GetClusterGroupState returns a state, while name_of expects 0 for success. The lambda
    // converts it, so the name is taken only if the group is still offline after the move.
    EXPECT_EQ(name_of([&](LPWSTR b, LPDWORD n) {
                  return GetClusterGroupState(g, b, n) == ClusterGroupOffline ? DWORD{0} : GetLastError();
              }),
              u"NODEB");
    EXPECT_EQ(MoveClusterGroup(g, a), static_cast<DWORD>(ERROR_HOST_NODE_NOT_AVAILABLE)) << "NODEA is down";
    // The group is already on NODEB, the only node that is up, so the service has no other node to
    // choose.
    EXPECT_EQ(MoveClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_HOST_NODE_NOT_AVAILABLE))
        << "no other node is up";
    fs::remove(pidFile);
    CloseClusterNode(a);
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    CloseClusterGroup(g);
}

// Polls `done` every 20 ms until it holds or 10 s have passed.
bool Eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so it is checked at least once, and a check that
    // succeeds late still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Polls the group's state every 20 ms until it is `want` or 10 s have passed.
CLUSTER_GROUP_STATE WaitForGroup(HGROUP g, CLUSTER_GROUP_STATE want)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CLUSTER_GROUP_STATE state;
    // Returns the last state seen even when time runs out, so a failed EXPECT_EQ shows where the
    // group got stuck.
    while ((state = GetClusterGroupState(g, nullptr, nullptr)) != want &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return state;
}

// Returns the texts logged for one resource, in log order and without the leading fields. A file
// that does not exist gives an empty list, and lines without a text are left out.
std::vector<std::string> LogLines(const std::string &path, const std::string &resource)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // "time pid level resource text"
        std::istringstream fields(line);
        // The stream operator splits at blanks and getline takes the rest. For a line ending in "T
        // Online 129" the name is "T", the rest is " Online 129", and "Online 129" is kept. A
        // resource name with a blank in it would never match, so the tests that read the log use
        // names of one word.
        std::string when, pid, level, name;
        fields >> when >> pid >> level >> name;
        std::string text;
        std::getline(fields, text);
        size_t start = text.find_first_not_of(' ');
        if (name == resource && start != std::string::npos)
            out.push_back(text.substr(start));
    }
    return out;
}

TEST_F(ClusterApi, BringsAGroupOnlineProvidersFirstThroughTheNodesMonitors)
{
    // NODEA is up (this process stands in for its simhost) and carries the
    // test library in its cluster folder.
    MarkUp("NODEA", getpid());
    ASSERT_EQ(CreateClusterResourceType(cluster_, u"Test Type", u"Test", u"qvtestres.dll", 100, 1000), 0u);
    HGROUP g = CreateClusterGroup(cluster_, u"Online");
    ASSERT_NE(g, nullptr);
    HRESOURCE t = CreateClusterResource(g, u"T", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    HRESOURCE u = CreateClusterResource(g, u"U", u"Test Type", 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(AddClusterResourceDependency(u, t), 0u);

    // ERROR_IO_PENDING means the request was accepted and goes on in the background, so the
    // outcome has to be polled for.
    EXPECT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOnline), ClusterGroupOnline);
    EXPECT_EQ(GetClusterResourceState(u, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
    std::string log = root_ + "/NODEA/cluster.log";
    // The whole list is compared, so a second open or an extra call would fail here. It also
    // requires that no earlier test had a resource named T or U opened on NODEA, since the log
    // lasts for the whole suite.
    EXPECT_EQ(LogLines(log, "T"), (std::vector<std::string>{"Open T", "Online 129", "Online 2"}));
    EXPECT_EQ(LogLines(log, "U"), (std::vector<std::string>{"Open U", "Online 129", "Online 2"}));

    // A node that joins, then leaves: every open resource hears of it, and
    // every type library started on a node, each with the node's name.
    {
        std::string dir = root_ + "/NODEC", error;
        fs::create_directories(dir);
        std::ofstream(dir + "/machine.json") << "{\"name\": \"NODEC\"}\n";
        std::shared_ptr<qv::reg::Registry> reg;
        ASSERT_EQ(qv::reg::Registry::open(dir, reg), qv::reg::Status::ok);
        ASSERT_EQ(reg->set_string(kComputerName, "ComputerName", "NODEC"), qv::reg::Status::ok);
        auto db = cl::ClusterDb::open(root_ + "/CL", error);
        cl::NodeRow c;
        // The node joins straight through the database while simclus is running, so the service
        // has to notice the change by itself and tell the monitors.
        ASSERT_TRUE(db && cl::join_machine(*db, dir, c, error)) << error;
        // Waits up to 10 s for an exact line logged for U, which is online and so open in a
        // monitor.
        auto heard = [&](const std::string &line) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                std::vector<std::string> lines = LogLines(log, "U");
                if (std::find(lines.begin(), lines.end(), line) != lines.end())
                    return true;
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        // Lines about a type belong to no resource, so LogLines cannot pick them out; the whole
        // log is searched instead.
        auto typeHeard = [&](const std::string &text) {
            return Eventually([&] {
                std::ifstream in(log);
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return all.find(text) != std::string::npos;
            });
        };
        EXPECT_TRUE(heard("ResourceControl 150000a NODEC"));
        EXPECT_TRUE(typeHeard("ResourceTypeControl 250000a NODEC"));
        // Besides setting off the second notice, this brings the cluster back to the two nodes
        // that other tests count on.
        ASSERT_TRUE(cl::evict_node(*db, "NODEC", error)) << error;
        EXPECT_TRUE(heard("ResourceControl 150000e NODEC"));
        EXPECT_TRUE(typeHeard("ResourceTypeControl 250000e NODEC"));
    }

    // A control through NODEB: its monitor opens T there (not online), then
    // the library declines the property code and the service answers.
    MarkUp("NODEB", getpid());
    HNODE b = OpenClusterNode(cluster_, u"NODEB");
    std::vector<uint8_t> list(64);
    DWORD bytes = 0;
    EXPECT_EQ(ClusterResourceControl(t, b, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, list.data(),
                                     static_cast<DWORD>(list.size()), &bytes),
              0u);
    EXPECT_EQ(bytes, 4u) << "an empty list: its count";
    // T is opened in NODEB's monitor without any "Online" line: answering a control there does not
    // start the resource on a second node.
    EXPECT_EQ(LogLines(root_ + "/NODEB/cluster.log", "T"),
              (std::vector<std::string>{"Open T", "ResourceControl 1000081"}));
    uint8_t set[48] = {};
    {
        uint32_t head[] = {1, CLUSPROP_SYNTAX_NAME, 10};
        std::memcpy(set, head, 12);
        // "mode" and its terminator take 10 bytes and would end at 22. The value has to start at a
        // multiple of four, so two zero bytes of padding follow and it begins at 24. The list then
        // ends at 24 + 16 = 40, the size passed below, not the 48 of the array.
        std::memcpy(set + 12, u"mode", 10);
        uint32_t value[] = {CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 4, 7, 0};
        std::memcpy(set + 24, value, 16);
    }
    // This code is not a failure. The value is saved, but it may take effect only when the
    // resource next comes online. The read below confirms that it was stored.
    EXPECT_EQ(
        ClusterResourceControl(t, b, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, set, 40, nullptr, 0, nullptr),
        static_cast<DWORD>(ERROR_RESOURCE_PROPERTIES_STORED))
        << "stored while online";
    // This time no node is named, so the value written through NODEB must also be visible without
    // going through NODEB.
    ASSERT_EQ(ClusterResourceControl(t, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                     list.data(), static_cast<DWORD>(list.size()), &bytes),
              0u);
    DWORD mode = 0;
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), bytes, u"mode", &mode), 0u);
    EXPECT_EQ(mode, 7u);
    CloseClusterNode(b);
    // NODEA is now the only node up, so the steps below run there and its log is the one to read.
    fs::remove(root_ + "/NODEB/run/simhost.pid");

    EXPECT_EQ(OfflineClusterGroup(g), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOffline), ClusterGroupOffline);
    EXPECT_EQ(LogLines(log, "U").back(), "Offline");
    EXPECT_EQ(LogLines(log, "T").back(), "Offline");

    // One resource: what it depends on comes online first; offline, what
    // depends on it goes first.
    ASSERT_EQ(OnlineClusterResource(u), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOnline), ClusterGroupOnline);
    // Only T is named, but U depends on it and cannot stay online without it. The group becomes
    // fully offline only if U was taken down as well.
    ASSERT_EQ(OfflineClusterResource(t), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOffline), ClusterGroupOffline);
    std::vector<std::string> tLines = LogLines(log, "T"), uLines = LogLines(log, "U");
    EXPECT_EQ(tLines.back(), "Offline");
    EXPECT_EQ(uLines.back(), "Offline");

    // A resource that never comes online is terminated after the pending time-out.
    {
        std::string error;
        auto db = cl::ClusterDb::open(root_ + "/CL", error);
        ASSERT_TRUE(db) << error;
        // The setting belongs to the cluster and is not put back, so it stays in force for the
        // tests after this one. Their resources have to come online within it.
        db->set_setting(cl::kPendingTimeoutSetting, 500);
    }
    // A library reads its parameters when it opens the resource.
    HRESOURCE v = CreateClusterResource(g, u"V", u"Test Type", 0);
    ASSERT_NE(v, nullptr);
    {
        // The parameter has to be in place before the group goes online below, because that is
        // when the library first opens V.
        HKEY key = GetClusterResourceKey(v, KEY_ALL_ACCESS), params = nullptr;
        ASSERT_EQ(ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &params, nullptr), 0);
        DWORD never = 1;
        ClusterRegSetValue(params, u"NeverOnline", REG_DWORD, reinterpret_cast<BYTE *>(&never), 4);
        ClusterRegCloseKey(params);
        ClusterRegCloseKey(key);
    }
    // V has no dependency on T or U, so its failure marks the group as failed without stopping T
    // from coming online. The refused deletion below shows that T did.
    EXPECT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupFailed), ClusterGroupFailed);
    EXPECT_EQ(GetClusterResourceState(v, nullptr, nullptr, nullptr, nullptr), ClusterResourceFailed);
    EXPECT_EQ(LogLines(log, "V").back(), "Terminate");
    EXPECT_EQ(DeleteClusterResource(t), static_cast<DWORD>(ERROR_RESOURCE_ONLINE)) << "T came online";

    // A failed group can still hold online resources, and those cannot be deleted, so it is taken
    // offline first.
    EXPECT_EQ(OfflineClusterGroup(g), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOffline), ClusterGroupOffline);
    // U goes before T because it depends on T, and the dependency between them was not removed
    // beforehand.
    for (HRESOURCE r : {v, u, t}) {
        EXPECT_EQ(DeleteClusterResource(r), 0u);
        CloseClusterResource(r);
    }
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    CloseClusterGroup(g);
    EXPECT_EQ(DeleteClusterResourceType(cluster_, u"Test Type"), 0u);
    fs::remove(root_ + "/NODEA/run/simhost.pid");
}

// The pid of the monitor process of `key` ("" the shared one), or 0.
pid_t MonitorOf(const std::string &clusterDir, const std::string &key)
{
    // Entries of /proc that are not processes do no harm: their cmdline cannot be opened, the text
    // stays empty and nothing matches.
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Linux puts a zero byte after each argument in cmdline, so the wanted text is the program
        // name, the directory and the key joined by zero bytes. It is searched for instead of
        // compared from the start, since the program may be named with its full path.
        std::string want = "simresmon" + std::string(1, '\0') + clusterDir + std::string(1, '\0') + key;
        size_t at = cmdline.find(want);
        // The extra 1 is the zero byte after the last argument, so the key must end the command
        // line. Without this check the key "T" would also match the monitor of "T2", and the empty
        // key would match any monitor of this cluster.
        if (at != std::string::npos && cmdline.size() == at + want.size() + 1)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

TEST_F(ClusterApi, ADeadMonitorFailsItsResourcesAndADownOwnerItsGroups)
{
    MarkUp("NODEA", getpid());
    // NODEB's stand-in simhost: a child that waits to be killed.
    pid_t nodeb = fork();
    ASSERT_GE(nodeb, 0);
    // The child leaves through _exit, so it never runs the rest of the tests or the parent's exit
    // handlers.
    if (nodeb == 0) {
        pause();
        _exit(0);
    }
    // NODEB gets a pid of its own here, unlike in the tests that use getpid, so that it can be
    // killed without ending the test.
    MarkUp("NODEB", nodeb);
    ASSERT_EQ(CreateClusterResourceType(cluster_, u"Test Type", u"Test", u"qvtestres.dll", 100, 1000), 0u);
    HGROUP g = CreateClusterGroup(cluster_, u"Pair");
    ASSERT_NE(g, nullptr);
    // Both resources ask for a separate monitor. With a shared one, killing T2's process would
    // take W2 down too and the checks below could not tell them apart.
    HRESOURCE t = CreateClusterResource(g, u"T2", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    HRESOURCE w = CreateClusterResource(g, u"W2", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(WaitForGroup(g, ClusterGroupOnline), ClusterGroupOnline);
    pid_t monitorT = MonitorOf(root_ + "/CL", "T2"), monitorW = MonitorOf(root_ + "/CL", "W2");
    ASSERT_NE(monitorT, 0);
    ASSERT_NE(monitorW, 0);
    EXPECT_NE(monitorT, monitorW) << "one process a separate-monitor resource";
    kill(monitorT, SIGKILL);
    // One failed resource is enough to make the group failed, even though W2 is still online in
    // its own process.
    EXPECT_EQ(WaitForGroup(g, ClusterGroupFailed), ClusterGroupFailed);
    EXPECT_EQ(GetClusterResourceState(t, nullptr, nullptr, nullptr, nullptr), ClusterResourceFailed);
    EXPECT_EQ(GetClusterResourceState(w, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);

    // On NODEB, then NODEB goes down: the group comes back online on NODEA.
    ASSERT_EQ(OfflineClusterGroup(g), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(WaitForGroup(g, ClusterGroupOffline), ClusterGroupOffline);
    HNODE b = OpenClusterNode(cluster_, u"NODEB");
    // The group is offline at this point, so the move is complete when the call returns and the
    // group can be brought online at once.
    ASSERT_EQ(MoveClusterGroup(g, b), 0u);
    CloseClusterNode(b);
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(WaitForGroup(g, ClusterGroupOnline), ClusterGroupOnline);
    // Gives success only while the group is online, so one call checks both the owner and the
    // state.
    EXPECT_EQ(name_of([&](LPWSTR buf, LPDWORD n) {
                  return GetClusterGroupState(g, buf, n) == ClusterGroupOnline ? DWORD{0} : DWORD{1};
              }),
              u"NODEB");
    // An online group moves: offline on NODEB, online on NODEA, and back.
    HNODE a = OpenClusterNode(cluster_, u"NODEA");
    ASSERT_EQ(MoveClusterGroup(g, a), static_cast<DWORD>(ERROR_IO_PENDING));
    CloseClusterNode(a);
    // Waits until the group is online on the wanted node. During the move name_of gives
    // "(failed)", which simply counts as not there yet. The last answer is returned, so a timeout
    // shows it in the failure message.
    auto ownerIs = [&](const std::u16string &want) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::u16string now;
        while ((now = name_of([&](LPWSTR buf, LPDWORD n) {
                    return GetClusterGroupState(g, buf, n) == ClusterGroupOnline ? DWORD{0} : DWORD{1};
                })) != want &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return now;
    };
    EXPECT_EQ(ownerIs(u"NODEA"), u"NODEA");
    // W2 must have been stopped on the old owner and not just started on the new one.
    EXPECT_EQ(LogLines(root_ + "/NODEB/cluster.log", "W2").back(), "Offline");
    // No target is named, and the service must pass over the current owner, which leaves NODEB.
    ASSERT_EQ(MoveClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(ownerIs(u"NODEB"), u"NODEB");

    kill(nodeb, SIGKILL);
    // A killed child keeps its pid until its parent collects it, so without this call NODEB's pid
    // would still exist and the node could go on counting as up.
    waitpid(nodeb, nullptr, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::u16string owner;
    // No call asks for this move. The service has to notice by itself that the owner is gone and
    // bring the group online on NODEA, so the test can only poll.
    while ((owner = name_of([&](LPWSTR buf, LPDWORD n) {
                return GetClusterGroupState(g, buf, n) == ClusterGroupOnline ? DWORD{0} : DWORD{1};
            })) != u"NODEA" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(owner, u"NODEA");

    ASSERT_EQ(OfflineClusterGroup(g), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForGroup(g, ClusterGroupOffline), ClusterGroupOffline);
    for (HRESOURCE r : {t, w}) {
        EXPECT_EQ(DeleteClusterResource(r), 0u);
        CloseClusterResource(r);
    }
    EXPECT_EQ(DeleteClusterGroup(g), 0u);
    CloseClusterGroup(g);
    EXPECT_EQ(DeleteClusterResourceType(cluster_, u"Test Type"), 0u);
    fs::remove(root_ + "/NODEA/run/simhost.pid");
    // This file names a process that has ended. The system may give that pid to another process,
    // and NODEB would then seem to be up.
    fs::remove(root_ + "/NODEB/run/simhost.pid");
}

TEST_F(ClusterApi, RefusesANonAdministratorsChange)
{
    // Giving up root cannot be undone within a process, so it is done in a child and the tests
    // that follow keep their rights.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        HCLUSTER c = OpenCluster(nullptr);
        if (!c)
            _exit(101);
        // The child reports through its exit status, as its test assertions would not reach the
        // parent: 0 for access denied, 100 if it could not drop its rights, 101 if the cluster did
        // not open, 102 if the group was created, 103 for any other error.
        _exit(CreateClusterGroup(c, u"Mine") ? 102 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 103);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked again as administrator, to show that the refused call left no group behind.
    EXPECT_EQ(OpenClusterGroup(cluster_, u"Mine"), nullptr);
}

TEST_F(ClusterApi, WithoutTheServiceCallsFail)
{
    std::string error;
    ASSERT_TRUE(cl::stop_simclus(root_ + "/CL", 10, error)) << error;
    // The handle comes from SetUp and is older than the stop, so this shows that an open handle
    // fails like a new OpenCluster does.
    EXPECT_EQ(OpenClusterGroup(cluster_, u"Disks"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(OpenCluster(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    DWORD state = 0;
    // This call succeeds without the service, because telling whether it runs is its purpose.
    EXPECT_EQ(GetNodeClusterState(nullptr, &state), 0u);
    EXPECT_EQ(state, static_cast<DWORD>(ClusterStateNotRunning));
    // Starts the service again for tests that run after this one. The result goes into ready_, so
    // if the restart fails their SetUp says so.
    ready_ = cl::start_simclus(root_ + "/CL", SIMCLUS_PATH, 10, error);
    EXPECT_TRUE(ready_) << error;
}

} // namespace
