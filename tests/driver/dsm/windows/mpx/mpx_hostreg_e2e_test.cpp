// Host registration on a booted default machine whose Kalderion array runs
// microcode above 5977 with its host-registration switch on: nothing is sent
// before an administrator's program stores the host information (command
// 274); then every bus port of the array gets the LOG SELECT 0x3D payload,
// which the fabric's state.db keeps per I_T nexus, and command 275 returns
// what was stored.
#include "control_machine.h"

#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvmp_records.h"

#include <memory>
#include <set>
#include <sqlite3.h>
#include <vector>

namespace mpx_hostreg_e2e_test
{

namespace
{

constexpr const char *kHost = "HOSTREGHOST";
constexpr const char *kHostName = "hostreg.example.com";
constexpr size_t kBusPorts = 4;
constexpr const char *kUuid = "00112233-4455-6677-8899-aabbccddeeff";

// The CRC-32 the array checks the payload with.
uint32_t Crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1u) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

struct Kept {
    int64_t initiator, target, count;
    std::vector<uint8_t> payload;
};

class HostRegMachine : public MpxControlMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio"}, .topology = [](const std::string &host) {
                                  qv::san::Topology t = qv::san::default_topology(host);
                                  for (qv::san::ArrayConfig &a : t.arrays)
                                      if (a.family == "kalderion") {
                                          a.microcode = "5978.0691";
                                          a.switches = 7;
                                      }
                                  return t;
                              }});
    }
    // What the fabric's state holds of one page (0x3D the Kalderion
    // payloads, 0xEE the QRT register commands).
    static std::vector<Kept> Payloads(int page = 0x3D)
    {
        std::vector<Kept> out;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2((fabric_ + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT initiator, target, payload, count FROM host_data WHERE page = ?",
                                   -1, &s, nullptr) == SQLITE_OK) {
                sqlite3_bind_int(s, 1, page);
                while (sqlite3_step(s) == SQLITE_ROW) {
                    const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(s, 2));
                    int n = sqlite3_column_bytes(s, 2);
                    out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                                   sqlite3_column_int64(s, 3), std::vector<uint8_t>(p, p + n)});
                }
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }
};

TEST_F(HostRegMachine, EveryBusPortGetsThePayloadOnceTheInformationIsStored)
{
    // The array's port data were read (the paths are up and tested), yet
    // nothing is registered without host information.
    ASSERT_TRUE(machinefix::Eventually([] {
        return debug_log().find("Initiator Group name on array") != std::string::npos;
    })) << debug_log();
    EXPECT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0), 0u);
    EXPECT_TRUE(Payloads().empty());

    auto info = std::make_unique<qvmp_pvtHostRegInfo_t>();
    std::memset(info.get(), 0, sizeof *info);
    std::strcpy(info->hostName, kHostName);
    std::strcpy(info->hostUUID, kUuid);
    std::strcpy(info->osVersion, "6.3");
    ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_SET_HOST_REG_INFO, info.get(), sizeof *info), 0u);
    auto back = std::make_unique<qvmp_pvtHostRegInfo_t>();
    ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_GET_HOST_REG_INFO, back.get(), sizeof *back), 0u);
    EXPECT_EQ(std::memcmp(back.get(), info.get(), sizeof *info), 0);

    // One registration per bus port (the Kalderion volume's four paths,
    // each its own I_T nexus): the periodic pass sends them.
    std::vector<Kept> kept;
    ASSERT_TRUE(machinefix::Eventually([&] {
        kept = Payloads();
        return kept.size() == kBusPorts;
    })) << debug_log();
    std::set<std::pair<int64_t, int64_t>> nexuses;
    for (Kept &k : kept) {
        nexuses.insert({k.initiator, k.target});
        EXPECT_EQ(k.count, 1);
        ASSERT_EQ(k.payload.size(), 7792u);
        EXPECT_EQ(std::string((const char *)k.payload.data() + 4), kHostName);
        EXPECT_EQ(std::string((const char *)k.payload.data() + 260, 36), kUuid);
        uint32_t crc =
            (uint32_t)k.payload[7780] << 24 | k.payload[7781] << 16 | k.payload[7782] << 8 | k.payload[7783];
        k.payload[3] = 0;
        std::fill(k.payload.begin() + 296, k.payload.begin() + 300, 0);
        std::fill(k.payload.begin() + 7780, k.payload.begin() + 7784, 0);
        EXPECT_EQ(Crc32(k.payload), crc);
    }
    EXPECT_EQ(nexuses.size(), kept.size());
    EXPECT_NE(debug_log().find("Quorvanel Auto Host Registration to "), std::string::npos);
    EXPECT_NE(debug_log().find("is successfully done on Bus "), std::string::npos);
}

// Runs after the information was stored: the QRT module registers once the
// extended mode switches its host registration on, by AAQ and an AAS whose
// register command carries the device string and the host name.
TEST_F(HostRegMachine, QrtArraysGetTheRegisterCommandOnceSwitchedOn)
{
    EXPECT_TRUE(Payloads(0xEE).empty());
    MpxExtModeInfo mode{};
    std::strcpy(mode.moduleName, "vortagen");
    ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), 0u);
    ASSERT_EQ(mode.hostRegSupported, 1u);
    mode.hostRegEnabled = 1;
    ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), 0u);
    std::vector<Kept> sets;
    ASSERT_TRUE(machinefix::Eventually([&] {
        sets = Payloads(0xEE);
        return !sets.empty();
    })) << debug_log();
    EXPECT_FALSE(Payloads(0xEF).empty());
    const std::vector<uint8_t> &set = sets[0].payload;
    ASSERT_GE(set.size(), 3u);
    EXPECT_EQ(set[0] & 0x20, 0x20); // nested
    EXPECT_EQ(set[1], 0x19);
    std::string text(set.begin(), set.end());
    EXPECT_NE(text.find("Zelk:"), std::string::npos);
    EXPECT_NE(text.find(kHostName), std::string::npos);
}

} // namespace

} // namespace mpx_hostreg_e2e_test
