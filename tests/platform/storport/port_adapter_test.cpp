// The adapter: one per HBA, its LUN PDOs from REPORT LUNS per target port,
// and rescans.
#include "storport_fixture.h"

#include <map>
#include <set>

namespace sptest
{
namespace
{

using AdapterTest = StorportTest;

// Checks which adapters and disks appear after boot, after a second boot and after bus rescans.
// The disk count is the common measure: six LUNs with four paths each give 24 disks, and each test
// compares disks() with that number or a change to it. The rescan tests first alter the fabric, by
// saving and reloading its topology or by injecting a link fault, then send IOCTL_SCSI_RESCAN_BUS
// to an adapter and wait for PnP to settle before they count.
TEST_F(AdapterTest, ShowsTwoAdaptersAndEveryLunOncePerPath)
{
    Device scsi0("\\DosDevices\\Scsi0:"), scsi1("\\DosDevices\\Scsi1:"), scsi2("\\DosDevices\\Scsi2:");
    EXPECT_TRUE(scsi0.ok());
    EXPECT_TRUE(scsi1.ok());
    // That a third name does not open shows that there are two adapters and no more.
    EXPECT_FALSE(scsi2.ok());
    std::vector<int> found = disks();
    ASSERT_EQ(found.size(), 24u);
    // Each LUN (by its NAA) once per path: four disks, two per adapter, at
    // distinct addresses.
    std::map<std::string, std::vector<DiskInfo>> byLun;
    for (int n : found) {
        DiskInfo info = disk_info(n);
        byLun[info.Naa].push_back(info);
    }
    ASSERT_EQ(byLun.size(), 6u);
    for (const auto &[naa, paths] : byLun) {
        EXPECT_EQ(naa.size(), 32u);
        ASSERT_EQ(paths.size(), 4u) << naa;
        // The set drops duplicates, so a size of four further down proves that no two paths share
        // an address.
        std::set<std::tuple<int, int, int, int>> addresses;
        int onPort0 = 0;
        for (const auto &p : paths) {
            addresses.insert({p.Address.PortNumber, p.Address.PathId, p.Address.TargetId, p.Address.Lun});
            onPort0 += p.Address.PortNumber == 0;
        }
        EXPECT_EQ(addresses.size(), 4u);
        EXPECT_EQ(onPort0, 2);
    }
    EXPECT_EQ(byLun.count(naa_of("kald1", 1)), 1u);
    EXPECT_EQ(byLun[naa_of("kald1", 1)][0].Vendor, "OXA     ");
}

TEST_F(AdapterTest, AdapterInstancesAreRecordedOncePerHba)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::local(r), qv::reg::Status::ok);
    std::set<std::string> hbas;
    for (const char *instance : {"0000", "0001"}) {
        std::string value;
        EXPECT_EQ(r->get_string(kSystem + "\\Enum\\Root\\SCSIADAPTER\\" + instance + "\\Device Parameters",
                                "HbaName", value),
                  qv::reg::Status::ok);
        // Collecting the names in a set leaves open which instance belongs to which HBA; a name
        // recorded twice would still show, as the set would then be too small.
        hbas.insert(value);
    }
    EXPECT_EQ(hbas, (std::set<std::string>{"hba0", "hba1"}));
    // A second boot finds them and adds none.
    shutdown();
    boot();
    qv::reg::Key key;
    ASSERT_EQ(r->open_key(kSystem + "\\Enum\\Root\\SCSIADAPTER\\0002", key), qv::reg::Status::not_found);
    EXPECT_EQ(disks().size(), 24u);
}

TEST_F(AdapterTest, RescanShowsAddedLunOncePerPathAndDropsRemovedOne)
{
    qv::san::Topology t;
    std::string error, reply;
    ASSERT_TRUE(qv::san::load_topology(fabric_, t, error)) << error;
    // This is a reference into t, so the edits below are what save_topology writes.
    qv::san::ArrayConfig &kald = t.arrays[0];
    qv::san::LunConfig added = kald.luns[0];
    // The copy takes over the remaining settings of an existing LUN; number, name, NAA and device
    // number must differ, or the new unit would pass for the old one.
    added.lun = 7;
    added.name = "kald-vol7";
    added.naa = qv::san::derive_naa(kald, 7);
    added.devnum = 0x107;
    kald.luns.push_back(added);
    // Defining the LUN is not enough: masking decides which LUNs an initiator gets to see, so 7
    // has to be listed there as well.
    kald.masking[0].luns.push_back(7);
    ASSERT_TRUE(qv::san::save_topology(fabric_, t, error)) << error;
    ASSERT_TRUE(qv::san::reload_fabric(fabric_, &reply, &error)) << error;
    for (const char *port : {"\\DosDevices\\Scsi0:", "\\DosDevices\\Scsi1:"}) {
        Device adapter(port);
        ASSERT_TRUE(adapter.ok());
        EXPECT_EQ(ioctl(adapter.Top, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    }
    // Disks come and go asynchronously after a rescan, hence the polling. One LUN on four paths
    // raises 24 to 28.
    ASSERT_TRUE(eventually([&] { return QvkPnpWaitIdle(1000) == STATUS_SUCCESS && disks().size() == 28; }));
    std::string naa = naa_of("kald1", 7);
    int paths = 0;
    for (int n : disks())
        paths += disk_info(n).Naa == naa;
    EXPECT_EQ(paths, 4);

    // The new LUN was appended last to both lists, so removing the last entries restores the first
    // topology.
    kald.luns.pop_back();
    kald.masking[0].luns.pop_back();
    ASSERT_TRUE(qv::san::save_topology(fabric_, t, error)) << error;
    ASSERT_TRUE(qv::san::reload_fabric(fabric_, &reply, &error)) << error;
    for (const char *port : {"\\DosDevices\\Scsi0:", "\\DosDevices\\Scsi1:"}) {
        Device adapter(port);
        EXPECT_EQ(ioctl(adapter.Top, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    }
    EXPECT_TRUE(eventually([&] { return QvkPnpWaitIdle(1000) == STATUS_SUCCESS && disks().size() == 24; }));
}

TEST_F(AdapterTest, KeepsTheLunsOfATargetThatDoesNotAnswer)
{
    // This cuts one initiator port off from one target port, while the LUNs behind that target
    // stay configured.
    fault("{\"kind\":\"link\",\"initiator\":\"hba0-p0\",\"target\":\"FA-1A-0\"}");
    Device adapter("\\DosDevices\\Scsi0:");
    ASSERT_TRUE(adapter.ok());
    EXPECT_EQ(ioctl(adapter.Top, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    // The count means something only once PnP is idle; taken earlier, it could still be 24 with
    // removals pending.
    ASSERT_EQ(QvkPnpWaitIdle(20000), STATUS_SUCCESS);
    // Silence from a target does not count as removal, unlike the LUN taken out of the topology in
    // the rescan test.
    EXPECT_EQ(disks().size(), 24u);
}

} // namespace
} // namespace sptest
