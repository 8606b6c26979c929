// Every number of the multipath engine's command table, and the numbers its
// platform answers, sent through "\\.\OxavDsm" on a booted machine with a
// record of the right length and valid contents: each gets its own answer,
// none "not handled" (0x8120). The Kalderion array keeps array data
// (microcode above 5977), so its port data reach command 321.
#include "control_machine.h"

#include "oxav_mpapi/mpx_directed_io.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_perf_records.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvmp_records.h"

#include <functional>
#include <memory>

namespace mpx_iocmd_e2e_test
{

namespace
{

constexpr const char *kHost = "IOCMDHOST";

class IocmdMachine : public MpxControlMachine
{
protected:
    // The engine's command messages (event 13) and volume-setting messages
    // (event 18) are logged.
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = kHost,
             .create = {"--mpio"},
             .topology = [](const std::string &host) { return KalderionTopology(host, "5978.0100"); },
             .registry = [](qv::reg::Registry &r) { return MpxLogEvents(r, 1u << 13 | 1u << 18); }});
    }
    // A volume of the Kalderion array once MPIO has offered its four paths
    // and its disk has arrived.
    std::unique_ptr<MpxVolInfoByInstance> KalderionVolume()
    {
        auto v = std::make_unique<MpxVolInfoByInstance>();
        bool found = eventually([&] {
            for (uint64_t n = 0; n < 64; n++) {
                std::memset(v.get(), 0, sizeof *v);
                v->instance = n;
                v->extensionClass = MPX_EXT_CLASS_ANY;
                uint32_t answer = Cmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, v.get(), sizeof *v);
                if (answer == MP_STATUS_PATH_NOT_JOINED)
                    return false;
                // Its disk has arrived too: the pseudo path device has its number.
                if (answer == 0 && v->info.pathCount == 4 && v->info.pseudoUserDevice >= 0 &&
                    std::memcmp(v->info.paths[0].inquiry + 8, "OXA     ", 8) == 0)
                    return true;
            }
            return false;
        });
        return found ? std::move(v) : nullptr;
    }
};

// One command: its number, the length it takes, what fills a valid record,
// and its answer.
struct Case {
    uint32_t command;
    uint32_t length;
    uint32_t answer;
    std::function<void(uint8_t *)> fill;
};

template <typename T> std::function<void(uint8_t *)> As(std::function<void(T &)> fill)
{
    return [fill](uint8_t *record) { fill(*reinterpret_cast<T *>(record)); };
}

TEST_F(IocmdMachine, EveryCommandOfTheTableIsReachedThroughTheControlDevice)
{
    auto found = KalderionVolume();
    ASSERT_NE(found, nullptr) << debug_log();
    const uint64_t instance = found->instance;
    const uint32_t extensionClass = found->extensionClass;
    const MpxVolInfo &volume = found->info;
    const MpxPathInfo &path = volume.paths[1];
    const uint32_t pathNumber = (uint32_t)path.userDevice;

    // The volume's array module, as the module commands name it.
    MpxLamInfoBlock module{};
    module.extensionClass = extensionClass;
    ASSERT_EQ(Cmd(MP_IOCMD_GET_LAM_INFO, &module, sizeof module), 0u);
    const std::string lamName(module.lamName);
    // The host-registration block as stored now, written back unchanged.
    std::vector<uint8_t> hostReg(QVMP_HOST_REG_BYTES, 0);
    ASSERT_EQ(Cmd(MP_IOCMD_GET_HOST_REG_INFO, hostReg.data(), (uint32_t)hostReg.size()), 0u);
    uint8_t inquiry[96] = {};
    char serial[MP_IOTAG_SERIAL_BYTES] = {};

    const auto addPath = As<MpxAddPathBlock>([&](auto &r) {
        r.identity = path.devId;
        std::memcpy(r.inquiry, path.inquiry, sizeof path.inquiry);
    });
    // The commands of any length get a word.
    const uint32_t anyLength = 4;
    const Case cases[] = {
        {1, sizeof(MpxVolInfoByInstance), 0, As<MpxVolInfoByInstance>([&](auto &r) {
             r.instance = instance;
             r.extensionClass = MPX_EXT_CLASS_ANY;
         })},
        {2, sizeof(MpxVolInfoByPath), 0, As<MpxVolInfoByPath>([&](auto &r) { r.userDevice = pathNumber; })},
        {3, sizeof(MpxVolInfoById), 0, As<MpxVolInfoById>([&](auto &r) { r.identity = volume.identity; })},
        {4, sizeof(MpxPathInfo), 0, As<MpxPathInfo>([&](auto &r) { r.userDevice = path.userDevice; })},
        {5, sizeof(MpxVolMode), 0, As<MpxVolMode>([&](auto &r) {
             r.identity = volume.identity;
             r.mode = volume.mode;
         })},
        {6, sizeof(MpxPathMode), 0, As<MpxPathMode>([&](auto &r) { r.userDevice = pathNumber; })},
        {7, sizeof(MpxVolInfo), 0, As<MpxVolInfo>([&](auto &r) { r.pseudoUserDevice = volume.pseudoUserDevice; })},
        {8, sizeof(MpxRestorePath), 0, As<MpxRestorePath>([&](auto &r) { r.userDevice = pathNumber; })},
        {11, sizeof(MpxResurrectVol), 0, As<MpxResurrectVol>([&](auto &r) { r.identity = volume.identity; })},
        {12, sizeof(MpxExtModeInfo), 0, nullptr},
        // The driver's defaults written back (no module has the empty name).
        {13, sizeof(MpxExtModeInfo), 0, [&](uint8_t *r) {
             ASSERT_EQ(Cmd(MP_IOCMD_GET_EXT_MODE, r, sizeof(MpxExtModeInfo)), 0u);
         }},
        {15, sizeof(DirectedIoRequest), 0, As<DirectedIoRequest>([&](auto &r) {
             r.pathId = pathNumber;
             r.cdbLength = 6;
             r.cdb[0] = 0x12;
             r.cdb[4] = sizeof inquiry;
             r.dataLength = sizeof inquiry;
             r.data = (uint64_t)(uintptr_t)inquiry;
             r.direction = MPX_DIRECTED_IO_FROM_DEVICE;
         })},
        {17, MP_IOCMD_OBSOLETE_17_BYTES, OXS_STATUS_OBSOLETE, nullptr},
        // The path MPIO gave is taken as added by command, once.
        {20, sizeof(MpxAddPathBlock), 0, addPath},
        {20, sizeof(MpxAddPathBlock), MP_STATUS_PATH_EXISTS, addPath},
        // An identity of no path: nothing is removed.
        {21, sizeof(MpxDeletePathBlock), OXS_STATUS_NOT_FOUND, nullptr},
        // The platform's commands: suspend and resume the volume's I/O, and
        // the numbers it refuses.
        {31, 4, 0, [&](uint8_t *r) { std::memcpy(r, &pathNumber, 4); }},
        {32, 4, 0, [&](uint8_t *r) { std::memcpy(r, &pathNumber, 4); }},
        {50, sizeof(MpxPortMode), 0, nullptr},
        {51, sizeof(MpxPortMode), 0, nullptr},
        {55, sizeof(MpxPortMode), OXS_STATUS_NO_SUCH_PORT, nullptr},
        {60, sizeof(MpxLamStateBlock), 0, As<MpxLamStateBlock>([&](auto &r) {
             r.lamState = module.lamState;
             std::memcpy(r.lamName, module.lamName, sizeof r.lamName);
         })},
        {61, sizeof(MpxLamInfoBlock), 0,
         As<MpxLamInfoBlock>([&](auto &r) { r.extensionClass = extensionClass; })},
        // Removing a pair the module does not list changes nothing.
        {62, sizeof(MpxLamDeviceBlock), 0, As<MpxLamDeviceBlock>([&](auto &r) {
             std::memcpy(r.lamName, module.lamName, sizeof r.lamName);
             std::memcpy(r.vendor, "NOVENDOR", 8);
         })},
        {63, sizeof(MpxLamDeviceByIndex), 0, As<MpxLamDeviceByIndex>([&](auto &r) {
             std::memcpy(r.lamName, module.lamName, sizeof r.lamName);
         })},
        {64, sizeof(MpxLamSettingBlock), 0, As<MpxLamSettingBlock>([&](auto &r) {
             std::memcpy(r.lamName, module.lamName, sizeof r.lamName);
         })},
        {70, sizeof(MpxExcludedDeviceBlock), 0, As<MpxExcludedDeviceBlock>([&](auto &r) {
             r.operation = 1; // removes an entry that is not listed
             r.identity = volume.identity;
         })},
        {71, sizeof(MpxExcludedDeviceBlock), OXS_STATUS_NOT_FOUND, nullptr},
        {80, anyLength, 0, nullptr},
        {90, 4, OXS_STATUS_NOT_ALLOWED, nullptr},
        {100, sizeof(MpxVolInfoById), 0, As<MpxVolInfoById>([&](auto &r) { r.identity = path.devId; })},
        {101, sizeof(MpxVidPidById), 0, As<MpxVidPidById>([&](auto &r) { r.identity = volume.identity; })},
        {107, anyLength, 0, nullptr},
        {109, sizeof(MpxPathInfo), 0, As<MpxPathInfo>([&](auto &r) { r.devId = path.devId; })},
        {110, sizeof(MpxPathModeById), 0, As<MpxPathModeById>([&](auto &r) { r.identity = path.devId; })},
        {111, sizeof(MpxRestorePathById), 0,
         As<MpxRestorePathById>([&](auto &r) { r.identity = path.devId; })},
        {114, sizeof(MpxProxAutoStandby), 0,
         As<MpxProxAutoStandby>([&](auto &r) { r.operation = MP_PROX_RESET_MIN_LATENCY; })},
        {115, sizeof(MpxPrKeyById), 0, As<MpxPrKeyById>([&](auto &r) { r.identity = volume.identity; })},
        // The module's volumes keep the policy they have.
        {116, sizeof(MpxLamPolicyBlock), 0, As<MpxLamPolicyBlock>([&](auto &r) {
             std::memcpy(r.lamName, module.lamName, sizeof r.lamName);
             r.policy = volume.mode.policy;
         })},
        {259, sizeof(MpxVolArrayInfo), 0, As<MpxVolArrayInfo>([&](auto &r) { r.identity = volume.identity; })},
        {260, sizeof(MpxVortPathInfo), 0, As<MpxVortPathInfo>([&](auto &r) { r.userDevice = pathNumber; })},
        {261, anyLength, 0, nullptr},
        {262, sizeof(MpxVolArrayInfo), 0, As<MpxVolArrayInfo>([&](auto &r) { r.identity = volume.identity; })},
        {265, 4, OXS_STATUS_NOT_ALLOWED, nullptr},
        {272, 4, OXS_STATUS_NOT_ALLOWED, nullptr},
        {274, QVMP_HOST_REG_BYTES, 0, [&](uint8_t *r) { std::memcpy(r, hostReg.data(), hostReg.size()); }},
        {275, QVMP_HOST_REG_BYTES, 0, nullptr},
        {278, anyLength, 0, nullptr},
        {301, sizeof(MpxPrivateOption), 0, nullptr},
        {311, sizeof(MpxPerfSvcRecord), 0, nullptr},
        // Monitoring stays off.
        {312, sizeof(MpxPerfSvcRecord), 0, nullptr},
        {313, sizeof(MpxRawPerfData), 0, As<MpxRawPerfData>([&](auto &r) { r.volInstance = (uint32_t)instance; })},
        {321, sizeof(MpxArrayPortData), 0, As<MpxArrayPortData>([&](auto &r) { r.identity = volume.identity; })},
        // The array publishes no process-name table, so it has no finger
        // printing: the tagging commands find no array.
        {324, sizeof(MpxPntHeaderRequest), OXS_STATUS_BAD_VALUE,
         As<MpxPntHeaderRequest>([&](auto &r) { r.identity = volume.identity; })},
        {325, sizeof(MpxPntDataRequest), OXS_STATUS_BAD_VALUE,
         As<MpxPntDataRequest>([&](auto &r) { r.identity = volume.identity; })},
        {326, sizeof(MpxLookupTableRequest), 0, nullptr},
        {328, 4, 0, [](uint8_t *r) {
             uint32_t seconds = 86400;
             std::memcpy(r, &seconds, 4);
         }},
        {329, sizeof(MpxIoTaggingState), 0, nullptr},
        {330, sizeof(MpxSetIoTagIndex), OXS_STATUS_NOT_ALLOWED, As<MpxSetIoTagIndex>([&](auto &r) {
             r.identity = volume.identity;
             r.tagIndex = 5;
         })},
        {331, sizeof(MpxAppFpSupport), 0, nullptr},
        {332, sizeof(MpxClearIoTags), 0, As<MpxClearIoTags>([](auto &r) { r.value = 1; })},
        {333, sizeof(MpxIoTagArraysRequest), OXS_STATUS_BAD_VALUE, As<MpxIoTagArraysRequest>([&](auto &r) {
             r.count = 1;
             r.buffer = (uint64_t)(uintptr_t)serial;
         })},
    };
    std::vector<uint8_t> record;
    for (const Case &c : cases) {
        record.assign(c.length, 0);
        if (c.fill)
            c.fill(record.data());
        uint32_t answer = Cmd(c.command, record.data(), c.length);
        EXPECT_NE(answer, OXS_STATUS_UNKNOWN_COMMAND) << "command " << c.command << " is not reached";
        EXPECT_EQ(answer, c.answer) << "command " << c.command;
    }
    record.assign(8, 0);
    EXPECT_EQ(Cmd(999, record.data(), 8), OXS_STATUS_UNKNOWN_COMMAND);

    // The module's policy reaches each of its volumes through the volume-mode
    // command, whose checks refuse a number they do not name.
    MpxLamPolicyBlock byName{};
    std::memcpy(byName.lamName, module.lamName, sizeof byName.lamName);
    byName.policy = 12;
    EXPECT_EQ(Cmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &byName, sizeof byName), 0u);
    EXPECT_TRUE(eventually([&] {
        std::string log = debug_log();
        return log.find("MpxIocmdSetVolMode Vol ") != std::string::npos &&
               log.find(" Policy to 12") != std::string::npos;
    })) << debug_log();
    byName.policy = volume.mode.policy;
    EXPECT_EQ(Cmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &byName, sizeof byName), 0u);

    // The module's periodic pass reads the array's port data; command 321
    // hands them on.
    MpxArrayPortData port{};
    port.identity = volume.identity;
    EXPECT_TRUE(eventually(
        [&] {
            if (Cmd(MP_IOCMD_GET_ARRAY_PORT_DATA, &port, sizeof port) != 0)
                return false;
            for (uint8_t b : port.portData)
                if (b != 0)
                    return true;
            return false;
        },
        std::chrono::seconds(60)))
        << debug_log();
}

} // namespace

} // namespace mpx_iocmd_e2e_test
