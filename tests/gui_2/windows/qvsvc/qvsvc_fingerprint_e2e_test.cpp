// Application fingerprinting on a booted machine whose Kalderion array
// publishes a process-name table: the listed mount points of the array's
// disks are resolved through WMI and their volumes' extents, checked, and
// the single-partition one gets its application's index (which the array
// then sees on the disk's reads); the others are logged with their reasons.
// The runs are made in this process as the service's thread makes them,
// the last by the service itself at its start.
#include "../../../platform/sim/machine_harness.h"
#include "../../../platform/win32/volume_fixture.h"
#include "qvsvc_fingerprint.h"
#include "qvsvc_listener.h"
#include "service_log.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"
#include "qv/san/admin.h"

#include <algorithm>
#include <set>

namespace qvsvc_fingerprint_e2e_test
{

namespace
{

const std::string kKey = "\\REGISTRY\\MACHINE\\" QVSVC_FINGERPRINT_KEY;

// The machine is started once for the suite, and the disks found on it are kept in static members.
// The tests therefore share its registry and its log: list() rewrites all the values, and the log
// is read from a remembered position.
class FingerprintMachine : public e2e::SuiteMachine
{
protected:
    // The array's table: "simhost" has index 0, "Sqlservr_D" index 1.
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = "PRINTHOST", .create = {"--mpio"}, .topology = [](const std::string &host) {
                 qv::san::Topology t = qv::san::default_topology(host);
                 for (qv::san::ArrayConfig &array : t.arrays)
                     if (array.name == "kald1") {
                         array.microcode = "5978.0100";
                         // Only this array gets a table. The disks of the other one answer that
                         // they have no fingerprinting, which is how prepare() tells them apart.
                         array.pnt = {"simhost", "Sqlservr_D"};
                     }
                 return t;
             }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service's driver commands and disks are an administrator's");
        e2e::SuiteMachine::SetUp();
        // gtest makes a new fixture object for each test, so the static list shows whether the
        // disks were already prepared. A fatal assertion inside prepare() returns only from
        // prepare(), hence the checks that follow.
        if (kald_.empty())
            prepare();
        ASSERT_EQ(kald_.size(), 3u) << "the Kalderion array's disks";
        ASSERT_GE(other_, 0) << "a disk of the other array";
    }

    // Once: the disks of each array (the periodic pass reads the table
    // first), a boot record on four of them and their volumes.
    static void prepare()
    {
        ASSERT_TRUE(eventually(
            [] {
                // Each attempt starts again from nothing, otherwise disks found in an unfinished
                // pass would be listed twice.
                kald_.clear();
                other_ = -1;
                for (int32_t n = 0; n < 8; ++n) {
                    OxsDeviceIdInfo device{};
                    device.userDev = static_cast<uint32_t>(n);
                    uint32_t status = 0;
                    // A non-zero result means that this number has no device id to offer, so it is
                    // skipped.
                    if (QvsvcRealDriver.command("mpio", OXS_IOCMD_GET_DEVICE_ID, &device, sizeof device,
                                                &status))
                        continue;
                    MpxPntHeaderRequest header{};
                    header.identity = device.deviceId;
                    int result = QvsvcRealDriver.command("Mpx", MP_IOCMD_GET_ARRAY_PNT_HEADER, &header,
                                                         sizeof header, &status);
                    // A header that can be read marks a disk of the array with the table.
                    // QVSVC_STATUS_NO_APP_FP marks the other array, of which the first disk is
                    // enough. A disk with any other status goes in neither group, and the pass is
                    // repeated until the numbers are right.
                    if (result == 0)
                        kald_.push_back(n);
                    else if (status == QVSVC_STATUS_NO_APP_FP && other_ < 0)
                        other_ = n;
                }
                return kald_.size() == 3 && other_ >= 0;
            },
            std::chrono::seconds(60)));
        // One volume for each outcome: E can be tagged, F shares its disk with a second partition,
        // H is kept for an application missing from the table, and G lies on the other array. F's
        // second partition starts at 67584, which is 2048 + 65536, directly after the first.
        struct Volume {
            int32_t disk;
            const char *guid, *letter;
            std::vector<volumefix::Partition> partitions;
        } volumes[] = {
            {kald_[0], "F1A0-E", "E:", {{0x07, 2048, 65536}}},
            {kald_[1], "F1A0-F", "F:", {{0x07, 2048, 65536}, {0x07, 67584, 65536}}},
            {kald_[2], "F1A0-H", "H:", {{0x07, 2048, 65536}}},
            {other_, "F1A0-G", "G:", {{0x07, 2048, 65536}}},
        };
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        for (const Volume &v : volumes) {
            // The signature differs per disk, for example 0xF1A00003 for disk 3. It is written to
            // the boot record and repeated in the mount entry with the offset of the first
            // partition, 2048 * 512 = 1048576 bytes. The two must agree for the letter to lead to
            // this disk.
            uint32_t signature = 0xF1A00000u + static_cast<uint32_t>(v.disk);
            ASSERT_TRUE(volumefix::write_mbr(static_cast<uint32_t>(v.disk), signature, v.partitions));
            ASSERT_TRUE(volumefix::mount(*r, v.guid, v.letter, volumefix::basic_form(signature, 2048 * 512)));
        }
    }

    static void list(const std::map<std::string, std::vector<std::string>> &values)
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_EQ(r->create_key_path(kKey), qv::reg::Status::ok);
        // All four values are written, empty where the test names none, so that mount points of an
        // earlier test are not processed again.
        for (const char *name : {"Sqlservr_D", "Sqlservr_L", "Exc_Wrk_D", "Exc_Wrk_L"}) {
            auto it = values.find(name);
            ASSERT_EQ(
                r->set_multi_string(kKey, name, it == values.end() ? std::vector<std::string>{} : it->second),
                qv::reg::Status::ok);
        }
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }

    // The service's "App Fingerprint" texts logged so far.
    static std::vector<std::string> logged() { return servicelog::texts(machine_, 4); }

    // The texts one in-process run adds, in any order.
    static std::multiset<std::string> run()
    {
        // Earlier runs have left their texts in the log, so only those after this position are
        // returned. The multiset drops the order but still counts a text that was logged twice.
        size_t before = logged().size();
        QvsvcRunAppFingerprint();
        std::vector<std::string> all = logged();
        return std::multiset<std::string>(all.begin() + static_cast<long>(before), all.end());
    }

    // Starts with a blank so that it can follow a volume name. Texts that begin with the disk drop
    // it by substr(1).
    static std::string harddisk(int32_t n) { return " harddisk" + std::to_string(n); }

    static inline std::vector<int32_t> kald_;
    static inline int32_t other_ = -1;
};

// Whether a READ(10) the array saw lately carried `tag` in its group number.
bool array_saw_tag(const std::string &fabric, uint8_t tag)
{
    // The array's three disks are its units 0 to 2. Any of them will do, since the caller knows
    // only the disk number.
    for (uint32_t lun = 0; lun < 3; lun++) {
        std::vector<std::vector<uint8_t>> cdbs;
        if (!qv::san::recent_cdbs(fabric, "kald1", lun, &cdbs, nullptr))
            continue;
        // The opcode 0x28 is READ(10), and the group number is the low five bits of byte 6, so the
        // upper three are masked off before the comparison.
        for (const std::vector<uint8_t> &cdb : cdbs)
            if (cdb.size() == 10 && cdb[0] == 0x28 && (cdb[6] & 0x1F) == tag)
                return true;
    }
    return false;
}

TEST_F(FingerprintMachine, TheSinglePartitionVolumeIsTaggedTheOthersSayWhyNot)
{
    // Each entry meets a different check. "1:\x" fails on its form, F on its layout, H because the
    // table has no Sqlservr_L, and G because its array has no table. H and G each log two texts,
    // one from the disk step and one naming the mount point, so five entries give seven texts.
    list({{"Sqlservr_D", {"E:", "1:\\x", "F:"}}, {"Sqlservr_L", {"H:"}}, {"Exc_Wrk_D", {"G:\\"}}});
    const std::string e = harddisk(kald_[0]), f = harddisk(kald_[1]), h = harddisk(kald_[2]),
                      g = harddisk(other_);
    EXPECT_EQ(run(), (std::multiset<std::string>{
                         "Sqlservr_D: Mount point \"1:\\x\" name is invalid.",
                         "Sqlservr_D: Mount point: \"E:\"  Volume: \\\\?\\Volume{F1A0-E}" + e +
                             " app fingerprint succeeded.",
                         "Sqlservr_D: Mount point: \"F:\" Volume: \\\\?\\Volume{F1A0-F}" + f +
                             " is either not a basic disk or is a multi-partition basic disk.",
                         h.substr(1) + " does not support fingerprinting for Sqlservr_L",
                         "Sqlservr_L: Mount point: \"H:\"  Volume: \\\\?\\Volume{F1A0-H}" + h +
                             " app fingerprint failed.",
                         g.substr(1) + " does not support app fingerprinting ",
                         "Exc_Wrk_D: Mount point: \"G:\\\"  Volume: \\\\?\\Volume{F1A0-G}" + g +
                             " app fingerprint failed.",
                     }));
    // Command 330 reached the driver: the array sees index 1 on E's reads.
    EXPECT_TRUE(eventually(
        [&] {
            // Every attempt makes a fresh read, because the array reports only recent commands and
            // the tag shows only on reads sent after it was set. If the disk cannot be opened, the
            // next attempt tries again.
            std::string name = "\\\\.\\PhysicalDrive" + std::to_string(kald_[0]);
            HANDLE disk = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            std::vector<uint8_t> sector(4096);
            DWORD got = 0;
            if (disk != INVALID_HANDLE_VALUE) {
                ReadFile(disk, sector.data(), static_cast<DWORD>(sector.size()), &got, nullptr);
                CloseHandle(disk);
            }
            // 1 is the position of "Sqlservr_D" in the array's table, counted from 0.
            return array_saw_tag(fabric_, 1);
        },
        std::chrono::seconds(30)));
}

TEST_F(FingerprintMachine, AMountPointListedTwiceIsTaggedForNoApplication)
{
    // The two spellings differ in case and in the trailing backslash but name the same mount
    // point. The duplicate also cancels the first listing: no success text for Sqlservr_D appears,
    // only the one warning, which quotes the later spelling.
    list({{"Sqlservr_D", {"E:"}}, {"Exc_Wrk_L", {"e:\\"}}});
    EXPECT_EQ(run(),
              (std::multiset<std::string>{"Exc_Wrk_L: Multiple entries found for mount point: \"e:\\\". "
                                          "Skipping this mount point for all applications."}));
}

// The Kalderion module's word 192 (finger printing enabled) off: the host
// has no feature, and the run ends quietly.
TEST_F(FingerprintMachine, WithTheFeatureOffNothingIsLogged)
{
    // The malformed "1:\x" would be logged if the run got as far as checking mount points, so an
    // empty log proves that it ended at the feature check.
    list({{"Sqlservr_D", {"E:", "1:\\x"}}});
    MpxExtModeInfo mode{};
    // The module name selects whose settings are read. The record is then changed in one field and
    // written back whole, so the other settings keep their values.
    std::strcpy(mode.moduleName, "kald");
    uint32_t status = 0;
    ASSERT_EQ(QvsvcRealDriver.command("Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode, &status), 0);
    ASSERT_EQ(mode.appFpEnabled, 1u);
    mode.appFpEnabled = 0;
    ASSERT_EQ(QvsvcRealDriver.command("Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, &status), 0);
    EXPECT_TRUE(run().empty());
    // The other tests use the same machine and need the feature on. The check before this line is
    // not fatal, so the setting is restored even when it fails.
    mode.appFpEnabled = 1;
    ASSERT_EQ(QvsvcRealDriver.command("Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, &status), 0);
}

// The service's own thread runs once at its start.
TEST_F(FingerprintMachine, TheServiceFingerprintsAtItsStart)
{
    list({{"Sqlservr_D", {"E:"}}});
    const std::string done = "Sqlservr_D: Mount point: \"E:\"  Volume: \\\\?\\Volume{F1A0-E}" +
                             harddisk(kald_[0]) + " app fingerprint succeeded.";
    std::vector<std::string> texts = logged();
    // An earlier test may have logged this same text, so its presence proves nothing. The test
    // counts it before the start and waits for the number to rise.
    size_t before = static_cast<size_t>(std::count(texts.begin(), texts.end(), done));
    SimctlRun start = run_simctl({"service", "start", "OxaZarSrv", machine_});
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    EXPECT_TRUE(eventually(
        [&] {
            texts = logged();
            return static_cast<size_t>(std::count(texts.begin(), texts.end(), done)) > before;
        },
        std::chrono::seconds(30)));
    // Stopped again so that the service does not keep running on the shared machine after this
    // test.
    SimctlRun stop = run_simctl({"service", "stop", "OxaZarSrv", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
}

} // namespace

} // namespace qvsvc_fingerprint_e2e_test
