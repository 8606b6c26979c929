// I/O tags on a booted machine whose Kalderion array publishes a
// process-name table: once the periodic pass has read it, an
// administrator's program tags the array's volumes with 5, reads through
// the disks, and the array sees 5 in the group number of its READ(10)s.
#include "control_machine.h"

#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"
#include "qv/san/admin.h"

#include <memory>

namespace mpx_iotag_e2e_test
{

namespace
{

constexpr const char *kHost = "IOTAGHOST";

class IoTagMachine : public MpxControlMachine
{
protected:
    // A Kalderion microcode that keeps array data, and a table.
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio"}, .topology = [](const std::string &host) {
                                  qv::san::Topology t = qv::san::default_topology(host);
                                  for (qv::san::ArrayConfig &array : t.arrays)
                                      if (array.name == "kald1") {
                                          array.microcode = "5978.0100";
                                          array.pnt = {"simhost", "sqlservr"};
                                      }
                                  return t;
                              }});
    }
};

// Whether a recent READ(10) of one of the array's LUNs carried the tag.
bool ArraySawTag(const std::string &fabric, uint8_t tag)
{
    for (uint32_t lun = 0; lun < 3; lun++) {
        std::vector<std::vector<uint8_t>> cdbs;
        if (!qv::san::recent_cdbs(fabric, "kald1", lun, &cdbs, nullptr))
            continue;
        for (const std::vector<uint8_t> &cdb : cdbs)
            if (cdb.size() == 10 && cdb[0] == 0x28 && (cdb[6] & 0x1F) == tag)
                return true;
    }
    return false;
}

TEST_F(IoTagMachine, TaggedVolumesReadsReachTheArrayWithTheTag)
{
    // The periodic pass reads the array's table and switch first.
    MpxAppFpSupport support{};
    ASSERT_TRUE(eventually(
        [&] {
            support = {};
            return Cmd(MP_IOCMD_GET_APP_FP_SUPPORT, &support, sizeof support) == 0 &&
                   support.mghait_numOfArrays == 1;
        },
        std::chrono::seconds(60)))
        << support.mghait_bQvEnabled << " " << support.mghait_numOfArrays << debug_log();
    MpxPntHeaderRequest header{};
    std::memcpy(header.serial, "nothing", 7);
    EXPECT_EQ(Cmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, &header, sizeof header), OXS_STATUS_BAD_VALUE);

    // Every volume of the array gets tag 5.
    auto volume = std::make_unique<MpxVolInfoByInstance>();
    int tagged = 0;
    for (uint64_t instance = 0; instance < 64; instance++) {
        std::memset(volume.get(), 0, sizeof *volume);
        volume->instance = instance;
        volume->extensionClass = MPX_EXT_CLASS_ANY;
        uint32_t answer = Cmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, volume.get(), sizeof *volume);
        if (answer == MP_STATUS_PATH_NOT_JOINED)
            break;
        if (answer != 0 || volume->info.pathCount == 0 ||
            std::memcmp(volume->info.paths[0].inquiry + 8, "OXA     ", 8) != 0)
            continue;
        MpxSetIoTagIndex tag{};
        tag.identity = volume->info.identity;
        tag.tagIndex = 5;
        EXPECT_EQ(Cmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, &tag, sizeof tag), 0u) << instance;
        tagged++;
    }
    ASSERT_GT(tagged, 0);

    // Reads through every disk; those of the array's volumes carry the tag.
    EXPECT_TRUE(eventually(
        [&] {
            for (int n = 0; n < 16; n++) {
                std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
                HANDLE disk = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
                if (disk == INVALID_HANDLE_VALUE)
                    continue;
                std::vector<uint8_t> sector(4096);
                DWORD got = 0;
                ReadFile(disk, sector.data(), (DWORD)sector.size(), &got, nullptr);
                CloseHandle(disk);
            }
            return ArraySawTag(fabric_, 5);
        },
        std::chrono::seconds(30)))
        << debug_log();
}

} // namespace

} // namespace mpx_iotag_e2e_test
