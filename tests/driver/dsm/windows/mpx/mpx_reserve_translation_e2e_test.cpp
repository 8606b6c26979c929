// SCSI-2 reservations between two booted machines: NODEA and NODEB share a
// logical unit of a generic array on one fabric, each through its own HBA
// port on two array ports. The generic module leaves RESERVE and RELEASE to
// the driver, which carries them out with persistent reservations under each
// host's own key; a third host's registration (the test speaks for NODEC on
// the fabric itself) stands for a cluster node that went away.
#include "reserve_machine.h"

#include "qv/san/client.h"

#include <algorithm>
#include <cinttypes>

namespace mpx_reserve_translation_e2e_test
{

namespace
{

using reservefix::PrState;

constexpr const char *kVendor = "ACME";
constexpr const char *kProduct = "SHARED";
constexpr uint64_t kStaleKey = 0xC0FFEEull;
constexpr uint8_t kReserve[6] = {0x16, 0, 0, 0, 0, 0};
constexpr uint8_t kRelease[6] = {0x17, 0, 0, 0, 0, 0};

const qv::san::Wwpn kArrayPorts[] = {0x500a51e000000010ull, 0x500a51e000000011ull};
struct Node {
    const char *name;
    qv::san::Wwpn port;
};
const Node kNodes[] = {
    {"NODEA", 0x21000051ac000000ull}, {"NODEB", 0x21000051ac000010ull}, {"NODEC", 0x21000051ac000020ull}};

// One generic array with a LUN that three hosts see, each on two paths.
qv::san::Topology SharedTopology(const std::string &)
{
    qv::san::Topology t;
    t.name = "shared";
    qv::san::ArrayConfig a;
    a.name = "gen1";
    a.family = "generic";
    a.serial = "GEN0001";
    a.vendor = kVendor;
    a.model = kProduct;
    a.microcode = "0100";
    a.ownership = qv::san::Ownership::ActiveActive;
    a.controllers = {{"CT0", {{"CT0-0", kArrayPorts[0]}, {"CT0-1", kArrayPorts[1]}}}};
    qv::san::LunConfig lun;
    lun.name = "shared0";
    lun.sizeBytes = 64ull << 20;
    lun.naa = qv::san::derive_naa(a, 0);
    lun.devnum = 0x0100;
    a.luns = {lun};
    for (const Node &node : kNodes) {
        a.masking.push_back({node.name, {0}});
        qv::san::HostConfig host;
        host.name = node.name;
        host.hbas = {{"hba0", "QV-FC8", {{std::string(node.name) + "-p0", node.port}}}};
        t.hosts.push_back(host);
        t.zones.push_back({std::string("zone-") + node.name, {node.port, kArrayPorts[0], kArrayPorts[1]}});
    }
    t.arrays = {a};
    return t;
}

// The generic module takes the array (as an administrator adds a device to
// it), MPIO claims it, pass-through RESERVE and RELEASE are translated, and
// the cluster lines (event 12) go to the debug log.
bool SharedRegistry(qv::reg::Registry &r)
{
    using qv::reg::Status;
    const std::string system = machinefix::kCurrentControlSet;
    const std::string device = std::string(kVendor) + std::string(8 - strlen(kVendor), ' ') + kProduct;
    auto append = [&](const std::string &key, const std::string &value, const std::string &entry) {
        std::vector<std::string> list;
        if (r.get_multi_string(key, value, list) != Status::ok)
            list.clear();
        list.push_back(entry);
        return r.create_key_path(key) == Status::ok && r.set_multi_string(key, value, list) == Status::ok;
    };
    const std::string generic = system + "\\Services\\oxavdsm\\Parameters\\generic";
    const std::string mpx = system + "\\Services\\OxavMpx\\Parameters";
    return append(system + "\\Control\\MPDEV", "MPIOSupportedDeviceList", device) &&
           append(system + "\\Control\\OxaQuorvanel", "SupportedDeviceList",
                  std::string(kVendor) + "\\" + kProduct + "\\\\5") &&
           append(generic, "SupportedDeviceList", device) &&
           r.set_dword(generic, "EnableLam", 1) == Status::ok && r.create_key_path(mpx) == Status::ok &&
           r.set_dword(mpx, "SupportSPT2ReserveTranslation", 1) == Status::ok &&
           r.set_dword(mpx, "SbLogMaskLow", 0x1 | 0x2 | 0x4 | 0x8) == Status::ok &&
           r.set_dword(mpx, "MbLogMaskIndex0Low", 1u << 12) == Status::ok;
}

class TranslationMachines : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        a_ = std::make_unique<e2e::Machine>();
        if (!a_->start({.host = kNodes[0].name,
                        .create = {"--mpio"},
                        .topology = SharedTopology,
                        .registry = SharedRegistry}))
            return;
        b_ = std::make_unique<e2e::Machine>();
        b_->start({.host = kNodes[1].name,
                   .create = {"--mpio"},
                   .joinFabric = a_->fabric,
                   .registry = SharedRegistry});
    }
    // The machine that joined goes first, then the fabric's owner.
    static void TearDownTestSuite()
    {
        b_.reset();
        a_.reset();
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the disks admit administrators only");
        ASSERT_TRUE(a_ && a_->running()) << "NODEA is not running";
        ASSERT_TRUE(b_ && b_->running()) << "NODEB is not running";
    }

    // A six-byte command through the shared disk of `m`: the SCSI status,
    // or -1.
    static int Scsi2(e2e::Machine &m, const uint8_t (&cdb)[6])
    {
        m.bind();
        HANDLE disk = reservefix::FindDisk("ACME    ");
        if (disk == INVALID_HANDLE_VALUE)
            return -1;
        int status = reservefix::PassThrough(disk, cdb, 6, nullptr, 0, false);
        CloseHandle(disk);
        return status;
    }
    // What `m`'s debug log gained since `mark` (a size of it).
    static std::string LogSince(const e2e::Machine &m, size_t mark)
    {
        std::string log = m.debug_log();
        return log.substr(std::min(mark, log.size()));
    }
    static PrState Pr() { return reservefix::ReadPrState(a_->fabric, "gen1"); }
    // The key registered for an initiator port (0 when none).
    static uint64_t KeyOf(const PrState &pr, qv::san::Wwpn initiator)
    {
        for (const reservefix::Registration &r : pr.registrations)
            if (r.initiator == initiator)
                return r.key;
        return 0;
    }
    static bool Registered(const PrState &pr, uint64_t key)
    {
        return std::any_of(pr.registrations.begin(), pr.registrations.end(),
                           [&](const reservefix::Registration &r) { return r.key == key; });
    }
    static std::string Hex(uint64_t v)
    {
        char text[24];
        snprintf(text, sizeof text, "%" PRIx64, v);
        return text;
    }

    static inline std::unique_ptr<e2e::Machine> a_, b_;
};

TEST_F(TranslationMachines, ReserveAndReleaseBetweenTwoHostsActAsScsi2Reservations)
{
    // NODEC, gone from the cluster, left its key on the logical unit.
    std::string error;
    auto nodeC = qv::san::Client::connect(a_->fabric, kNodes[2].name, &error);
    ASSERT_NE(nodeC, nullptr) << error;
    uint8_t params[24] = {};
    for (int i = 0; i < 8; i++)
        params[8 + i] = (uint8_t)(kStaleKey >> (56 - 8 * i));
    const uint8_t registerCdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    qv::san::Reply reply;
    for (int attempt = 0; attempt < 3; attempt++) {
        // The first command of a nexus meets the power-on unit attention.
        reply = nodeC->execute({.initiator = kNodes[2].port,
                                .target = kArrayPorts[0],
                                .lun = 0,
                                .cdb = registerCdb,
                                .direction = qv::san::DataDirection::Out,
                                .dataOut = params,
                                .dataIn = {},
                                .timeoutMs = 10000});
        if (reply.transport == qv::san::Transport::Delivered && reply.scsiStatus == qv::san::kGood)
            break;
    }
    ASSERT_EQ(reply.scsiStatus, qv::san::kGood);
    ASSERT_TRUE(Registered(Pr(), kStaleKey));

    // A's RESERVE registers its key, reserves and preempts the others.
    size_t markA = a_->debug_log().size();
    ASSERT_EQ(Scsi2(*a_, kReserve), 0) << LogSince(*a_, markA);
    PrState pr = Pr();
    const uint64_t keyA = KeyOf(pr, kNodes[0].port);
    ASSERT_NE(keyA, 0u);
    EXPECT_TRUE(pr.reserved);
    EXPECT_EQ(pr.type, 6u);
    EXPECT_EQ(pr.holder, kNodes[0].port);
    EXPECT_FALSE(Registered(pr, kStaleKey));
    std::string log = LogSince(*a_, markA);
    for (const char *step :
         {"MpxPro: sending CDB 5f 6 6", "MpxPro: sending CDB 5f 1 6", "MpxPro: sending CDB 5f 4 6"})
        EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
    EXPECT_NE(log.find("PREMPTING otherKey " + Hex(kStaleKey) + " ourkey " + Hex(keyA)), std::string::npos)
        << log;

    // B is not registered: its RESERVE meets a reservation conflict.
    size_t markB = b_->debug_log().size();
    EXPECT_EQ(Scsi2(*b_, kReserve), 0x18) << LogSince(*b_, markB);
    EXPECT_NE(LogSince(*b_, markB).find("SCSI-2 reservation failed with  SCSI status 0x18\n"),
              std::string::npos)
        << LogSince(*b_, markB);
    pr = Pr();
    EXPECT_EQ(KeyOf(pr, kNodes[1].port), 0u);
    EXPECT_EQ(pr.holder, kNodes[0].port);

    // A's RESERVE again, well within the re-registration interval: the
    // reservation and the keys are only read.
    markA = a_->debug_log().size();
    const int64_t generation = pr.generation;
    EXPECT_EQ(Scsi2(*a_, kReserve), 0);
    log = LogSince(*a_, markA);
    EXPECT_NE(log.find("MpxPro: sending CDB 5e 1 0 0 0 0 0 0 18 0"), std::string::npos) << log;
    EXPECT_NE(log.find("MpxPriInKeys: key 0 is 0x" + Hex(keyA)), std::string::npos) << log;
    EXPECT_EQ(log.find("MpxPro: sending CDB 5f"), std::string::npos) << log;
    EXPECT_EQ(Pr().generation, generation);

    // B breaks the reservation: the reset registers B's key, and A's
    // persistent reservation outlives the reset.
    markB = b_->debug_log().size();
    b_->bind();
    HANDLE disk = reservefix::FindDisk("ACME    ");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    STORAGE_BREAK_RESERVATION_REQUEST request{};
    request.Length = sizeof request;
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_BREAK_RESERVATION, &request, sizeof request, nullptr, 0,
                                &got, nullptr))
        << GetLastError() << "\n"
        << LogSince(*b_, markB);
    CloseHandle(disk);
    pr = Pr();
    const uint64_t keyB = KeyOf(pr, kNodes[1].port);
    EXPECT_NE(keyB, 0u);
    EXPECT_NE(keyB, keyA);
    // Both hosts' keys carry the driver's marker in their top 16 bits.
    EXPECT_EQ(keyB >> 48, keyA >> 48);
    EXPECT_EQ(pr.holder, kNodes[0].port);

    // B's RELEASE: B does not hold the reservation, so nothing is released.
    markB = b_->debug_log().size();
    EXPECT_EQ(Scsi2(*b_, kRelease), 0);
    EXPECT_EQ(LogSince(*b_, markB).find("MpxPro: sending CDB 5f"), std::string::npos) << LogSince(*b_, markB);
    pr = Pr();
    EXPECT_TRUE(pr.reserved);
    EXPECT_EQ(pr.holder, kNodes[0].port);
    EXPECT_EQ(KeyOf(pr, kNodes[0].port), keyA);

    // A's RELEASE clears the logical unit; B's RESERVE then succeeds.
    EXPECT_EQ(Scsi2(*a_, kRelease), 0);
    pr = Pr();
    EXPECT_FALSE(pr.reserved);
    EXPECT_TRUE(pr.registrations.empty());
    EXPECT_EQ(Scsi2(*b_, kReserve), 0);
    pr = Pr();
    EXPECT_TRUE(pr.reserved);
    EXPECT_EQ(pr.holder, kNodes[1].port);
    EXPECT_EQ(KeyOf(pr, kNodes[1].port), keyB);
    EXPECT_EQ(Scsi2(*b_, kRelease), 0);
}

} // namespace

} // namespace mpx_reserve_translation_e2e_test
