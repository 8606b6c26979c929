// The "Physical Disk" library on a booted node of the default fabric.
#include "../../sim/machine_harness.h"
#include "cluster_service.h"

#include "qv/cluster/daemon.h"
#include "qv/cluster/disks.h"
#include "qv/cluster/membership.h"
#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"

#include <chrono>
#include <thread>

namespace clusdisk_e2e_test
{

namespace
{

namespace cl = qv::cluster;

// Tests share one machine, started once for the suite, so what a test changes on NODEA outlives
// that test. The root check stands ahead of the base class's per-test setup.
class DiskNode : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = "NODEA", .create = {"--no-product"}}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the node's disks admit administrators only");
        SuiteMachine::SetUp();
    }
};

TEST_F(DiskNode, ComesOnlineWhereTheNodesDiskCarriesItsSignature)
{
    // Declared before the service: locals are destroyed in reverse order, so the service is
    // stopped while root, which holds its folder, still exists.
    TempDir root;
    std::string dir = root.path + "/CL", error, disk, shared;
    {
        // The inner scope destroys db before the service is started on the same folder.
        auto db = cl::ClusterDb::create(dir, error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->set_fabric(fabric_));
        cl::NodeRow node;
        ASSERT_TRUE(cl::join_machine(*db, machine_, node, error)) << error;
        uint32_t signature = 0;
        // The two rows differ in their number and last two flags. The checks below show the
        // effect: disk 1 is the quorum resource, and only disk 2 answers as a shared volume.
        ASSERT_TRUE(cl::add_disk(*db, {"Disks", "kald1", 0, false, true}, disk, signature, error)) << error;
        ASSERT_TRUE(cl::add_disk(*db, {"Disks", "kald1", 1, true, false}, shared, signature, error)) << error;
    }
    // The service goes down however the test ends.
    clusterfix::Service service{dir};
    ASSERT_TRUE(service.start(error)) << error;
    HCLUSTER c = OpenCluster(nullptr);
    ASSERT_NE(c, nullptr) << GetLastError();
    HGROUP g = OpenClusterGroup(c, u"Disks");
    HRESOURCE d1 = OpenClusterResource(c, u"Cluster Disk 1");
    HRESOURCE d2 = OpenClusterResource(c, u"Cluster Disk 2");
    ASSERT_TRUE(g && d1 && d2);
    WCHAR quorum[32];
    // cch counts characters, not bytes, and matches the length of quorum.
    DWORD cch = 32, device = 0;
    EXPECT_EQ(GetClusterQuorumResource(c, quorum, &cch, nullptr, &device, nullptr), 0u);
    EXPECT_EQ(std::u16string(quorum), u"Cluster Disk 1");

    // ERROR_IO_PENDING means the request was accepted but not finished, hence the polling below.
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CLUSTER_GROUP_STATE state;
    // The wait ends early on a failed group, since only Online could pass; state keeps the last
    // value seen for the check after the loop.
    while ((state = GetClusterGroupState(g, nullptr, nullptr)) != ClusterGroupOnline &&
           state != ClusterGroupFailed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state, ClusterGroupOnline) << read_file(machine_ + "/cluster.log");

    uint32_t info[4] = {};
    DWORD bytes = 0;
    // A buffer of 4 bytes is too small on purpose: the call must fail yet report the full size, 16
    // bytes for the four words of info.
    EXPECT_EQ(ClusterResourceControl(d1, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, info, 4,
                                     &bytes),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(bytes, sizeof info);
    ASSERT_EQ(ClusterResourceControl(d1, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, info,
                                     sizeof info, &bytes),
              0u);
    // The reply is a property value: its syntax, its length in bytes (4), then the disk number in
    // info[2]. A number of 1 gives the path \\.\PhysicalDrive1.
    EXPECT_EQ(info[0], static_cast<uint32_t>(CLUSPROP_SYNTAX_DISK_NUMBER));
    EXPECT_EQ(info[1], 4u);
    std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(info[2]);
    HANDLE h = CreateFileA(drive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null.
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << drive;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    uint8_t volume[64];
    // Disk 1 is online but is no shared volume, so the same query that succeeds for disk 2 is
    // refused here.
    EXPECT_EQ(ClusterResourceControl(d1, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO, nullptr, 0,
                                     volume, sizeof volume, &bytes),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(ClusterResourceControl(d2, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO, nullptr, 0,
                                     volume, sizeof volume, &bytes),
              0u);

    ASSERT_EQ(OfflineClusterGroup(g), static_cast<DWORD>(ERROR_IO_PENDING));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Only Offline ends this wait early; any other state runs to the 20 second deadline.
    while (GetClusterGroupState(g, nullptr, nullptr) != ClusterGroupOffline &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GetClusterGroupState(g, nullptr, nullptr), ClusterGroupOffline);
    CloseClusterResource(d1);
    CloseClusterResource(d2);
    CloseClusterGroup(g);
    CloseCluster(c);
}

} // namespace

} // namespace clusdisk_e2e_test
