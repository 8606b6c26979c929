// Host registration of one bus port: the stored information (274, 275), the
// Kalderion payload and its table-overflow handshake stepped by 278, the QRT
// query and set commands, and the rewrite of a caller's AAS command.
#include "hostreg_fixture.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_directed_io.h"

// Runs host registration on a single test path and judges it by what reaches a scripted device.
// Most tests first store the host information with Store, since nothing is sent without it, then
// start a pass with MpxPeriodicHostRegistration or the update request. The answers come from the
// global scripted::script, which also records each command, so Seen can count commands by
// operation code and Parse can take apart the data sent. State is checked through BusState, the
// stsys registration fields and the debug log. path->vol->arrayType decides which of the two
// protocols a test exercises.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_hostreg_test
{
namespace
{

using namespace hostregfix;

// Puts together four big-endian bytes, the order in which the payload holds its stamp and
// checksum. The cast comes before the shift because a plain uint8_t is promoted to int, and a top
// byte of 0x80 or more would shift into the sign bit.
uint32_t Be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// ---- stored information ----------------------------------------------------------------------------

TEST_F(HostRegTest, StoresAndReturnsTextsThatFillTheirFields)
{
    std::string host(257, 'h'); // no NUL inside its 257 bytes
    auto info = HostInfo(host);
    std::memset(info->hwVendor, 'v', sizeof info->hwVendor);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_HOST_REG_INFO, info.get(), sizeof *info), OXS_STATUS_SUCCESS);
    auto back = HostInfo("");
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_HOST_REG_INFO, back.get(), sizeof *back), OXS_STATUS_SUCCESS);
    // The whole structure is compared, so a terminator forced into the full name or vendor field
    // on the way in or out would show here.
    EXPECT_EQ(std::memcmp(back.get(), info.get(), sizeof *info), 0);
    // The size has to match exactly: one byte short is refused on set, one byte over on get.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_HOST_REG_INFO, info.get(), sizeof *info - 1), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_HOST_REG_INFO, back.get(), sizeof *back + 1), OXS_STATUS_BAD_SIZE);

    // The payload takes 256 bytes of the name, the log prints within them.
    std::vector<uint8_t> data(MPX_HOSTREG_DATA_BYTES), payload(MPX_HOSTREG_PAYLOAD_BYTES);
    ASSERT_EQ(MpxGetHostRegData(path, data.data()), 1);
    uint8_t overflow = 9;
    MpxBuildHostRegPayload(path, payload.data(), data.data(), &overflow);
    // The name occupies payload bytes 4 to 259. Byte 260 is the first digit of the host ID, so
    // finding '0' there shows that the 257th 'h' did not spill over.
    EXPECT_EQ(std::string((const char *)payload.data() + 4, 256), host.substr(0, 256));
    EXPECT_EQ(payload[260], '0');
    EXPECT_TRUE(LogHas("Quorvanel Host Registration payload: Hostname=hhhh"));
    EXPECT_TRUE(LogHas("Quorvanel Host Registration payload: HW Vendor=vvvvvvvvvvvvvvvv"));
    // The line above finds 16 letters and this one rules out a 17th, which would mean that
    // printing ran past the unterminated vendor field.
    EXPECT_FALSE(LogHas("HW Vendor=vvvvvvvvvvvvvvvvv"));
}

// A finished registration carried the old information, so storing makes the bus port due again.
// One in progress keeps its state, because the pass that is running still has to settle it;
// InformationStoredDuringARegistrationIsSentAgain shows how that ends.
TEST_F(HostRegTest, StoringSetsEveryBusPortButOneInProgressBackToZero)
{
    path->bus->registered = MPX_BUSPORT_REGISTERED;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(BusState(), MPX_BUSPORT_UNREGISTERED);
    path->bus->registered = MPX_BUSPORT_REGISTERING;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(BusState(), MPX_BUSPORT_REGISTERING);
}

TEST_F(HostRegTest, NothingIsSentBeforeInformationIsStored)
{
    path->vol->arrayType = 0;
    MpxPeriodicHostRegistration(path);
    // The update request reports success even though there is nothing to send, so the status alone
    // does not tell a caller that a registration took place.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0), OXS_STATUS_SUCCESS);
    EXPECT_EQ(scripted::script.Count(), 0u);
    EXPECT_EQ(BusState(), MPX_BUSPORT_UNREGISTERED);
}

TEST_F(HostRegTest, DeviceStringNamesTheArrayFamily)
{
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    std::vector<uint8_t> data(MPX_HOSTREG_DATA_BYTES);
    for (int32_t type : {0, 1, 12, 16, 2}) {
        path->vol->arrayType = type;
        ASSERT_EQ(MpxGetHostRegData(path, data.data()), 1);
        // Types 1, 12 and 16 get the "Zelk:" prefix in front of the path name; 0 and 2 get the
        // bare name. The loop reuses one buffer, so a prefix left over from the type before would
        // fail the comparison.
        bool qrt = type == 1 || type == 12 || type == 16;
        EXPECT_EQ(std::string((const char *)data.data()), (qrt ? "Zelk:" : "") + std::string(name)) << type;
        EXPECT_EQ(std::string((const char *)data.data() + MPX_HOSTREG_HOSTNAME), "host1.example.com");
    }
}

// ---- the Kalderion payload -------------------------------------------------------------------------------

TEST_F(HostRegTest, PayloadLayoutAndChecksum)
{
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    std::vector<uint8_t> data(MPX_HOSTREG_DATA_BYTES);
    ASSERT_EQ(MpxGetHostRegData(path, data.data()), 1);
    // These are the three values the handshake goes through: 0 for a plain payload, 1 for the
    // overflow indication and 0xFF for the end of the overflow. The builder has to copy the state
    // into byte 3 and also hand it back through its last argument.
    for (uint8_t state : {0, 1, 0xFF}) {
        MpxStsysRegistration &r = path->stsys->registration;
        r.state = state;
        // The flags are cleared in each round so that the three payloads are built from the same
        // starting point.
        r.sentFlags[0] = r.sentFlags[1] = 0;
        // The 0xEE fill exposes bytes the builder leaves unwritten; the unused tail, for one, has
        // to come out as zeros.
        std::vector<uint8_t> p(MPX_HOSTREG_PAYLOAD_BYTES, 0xEE);
        // 9 is none of the three states, so the check below can pass only if the builder wrote the
        // variable.
        uint8_t overflow = 9;
        MpxBuildHostRegPayload(path, p.data(), data.data(), &overflow);
        EXPECT_EQ(overflow, state);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[2], 1);
        EXPECT_EQ(p[3], state);
        EXPECT_EQ(std::string((const char *)p.data() + 4), "host1.example.com");
        // The host ID fills its 36 bytes, 260 to 295, without a terminator, and the stamp follows
        // at 296. The length is therefore given here, while the other texts are read up to their
        // NUL.
        EXPECT_EQ(std::string((const char *)p.data() + 260, 36), "0123456789abcdef0123456789abcdef0123");
        EXPECT_EQ(std::string((const char *)p.data() + 300), "6.3");
        EXPECT_EQ(std::string((const char *)p.data() + 316), "9600");
        EXPECT_EQ(std::string((const char *)p.data() + 380), "HWCO");
        EXPECT_EQ(std::string((const char *)p.data() + 396), "9.1");
        EXPECT_EQ(std::string((const char *)p.data() + 412), "patch-3");
        EXPECT_EQ(std::string((const char *)p.data() + 476), "vmdata");
        EXPECT_EQ(std::string((const char *)p.data() + 7652), "clus");
        uint32_t stamp = Be32(p.data() + 296);
        // The platform time is divided down to whole seconds to compare with the 32-bit stamp. The
        // clock is read after the build, so the stamp may lag a little, and five seconds are
        // allowed for that.
        uint64_t now = OxsPlatformGetTime() / 1000000000ull;
        EXPECT_LE(stamp, now);
        EXPECT_GE(stamp + 5, now);
        // The checksum checks with the overflow byte, the stamp and itself zeroed.
        uint32_t crc = Be32(p.data() + MPX_HOSTREG_PAYLOAD_CRC);
        // The checksum had to be read before this point, because the lines below erase it. In the
        // rounds with state 1 and 0xFF byte 3 was not zero, so a checksum that covered it would
        // fail here.
        p[3] = 0;
        std::memset(p.data() + 296, 0, 4);
        std::memset(p.data() + MPX_HOSTREG_PAYLOAD_CRC, 0, 4);
        EXPECT_EQ(MpxHostRegCrc32(p.data(), (uint32_t)p.size()), crc);
        EXPECT_TRUE(std::all_of(p.begin() + 7784, p.end(), [](uint8_t b) { return b == 0; }));
    }
    const uint8_t check[] = "123456789";
    // This is the well-known CRC-32 check value for the nine digits. The length 9 leaves out the
    // literal's terminating NUL.
    EXPECT_EQ(MpxHostRegCrc32(check, 9), 0xCBF43926u);
}

// The Kalderion array behind the scripted path: LOG SELECT 0x3D payloads
// seen, refused with 2/05/30 while its table is full and the host has not
// sent the indication.
struct KaldArray {
    // Set by a test to make the table full. It stays set through the handshake: the indication is
    // what lets later payloads in, not a table that has emptied.
    bool full = false;
    // Latched by the first payload whose overflow byte is 1; Answer does not clear it again.
    bool indicated = false;
    std::vector<uint8_t> overflowBytes; // of the payloads, consecutive repeats folded
    std::vector<uint8_t> last;
    // Accepts everything that is not a 0x3D LOG SELECT with a complete payload. For those it notes
    // the overflow byte and the list, then decides on the refusal, so a refused payload is
    // recorded too.
    scripted::Answer Answer(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &list)
    {
        if (cdb[0] != 0x4C || cdb[2] != 0x3D || list.size() < 8 + MPX_HOSTREG_PAYLOAD_BYTES)
            return scripted::Good();
        // The payload sits behind an 8-byte header in the parameter list, so its byte 3 is byte 11
        // of the list.
        uint8_t overflow = list[8 + 3];
        // Folding repeats keeps the expected sequence the same however often a refused payload is
        // sent again within one pass.
        if (overflowBytes.empty() || overflowBytes.back() != overflow)
            overflowBytes.push_back(overflow);
        last = list;
        if (overflow == 1)
            indicated = true;
        // Refusal needs all three conditions. With a full table the sequence 0, 1, 0, 0xFF, 0 has
        // only its first payload refused: the 1 sets indicated, and from then on plain payloads
        // pass.
        if (full && !indicated && overflow == 0)
            return scripted::Check(2, 0x05, 0x30);
        return scripted::Good();
    }
};
// Kept outside the fixture so that the script's handler can reach it without a capture. SetUp
// replaces it with a fresh array, so no test sees another's payloads.
KaldArray kald;

// Puts the path on the Kalderion protocol (array type 0) and lets kald answer its commands. A test
// that resets the script itself takes kald out of the exchange.
class KaldRegistrationTest : public HostRegTest
{
protected:
    void SetUp() override
    {
        HostRegTest::SetUp();
        path->vol->arrayType = 0;
        kald = KaldArray{};
        // The handler receives just the CDB and an index; the data sent is looked up in the record
        // of seen commands. This relies on the command being recorded before its answer is asked
        // for.
        scripted::script.Reset([](const std::vector<uint8_t> &cdb, int index) {
            return kald.Answer(cdb, scripted::script.seen[(size_t)index].dataOut);
        });
    }
};

TEST_F(KaldRegistrationTest, RegistersOncePerInterval)
{
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    MpxPeriodicHostRegistration(path);
    // Repeats are folded in this list, so it shows which kind of payload was sent but not how
    // many; the Seen counts below settle the number.
    ASSERT_EQ(kald.overflowBytes, std::vector<uint8_t>{0});
    EXPECT_EQ(kald.last.size(), 8u + MPX_HOSTREG_PAYLOAD_BYTES);
    EXPECT_EQ(kald.last[0], 0x3D);
    // Offset 12 is the 8-byte list header plus the name's offset 4 in the payload.
    EXPECT_EQ(std::string((const char *)kald.last.data() + 12), "host1.example.com");
    EXPECT_EQ(BusState(), MPX_BUSPORT_REGISTERED);
    EXPECT_TRUE(
        LogHas("Quorvanel Auto Host Registration to TESTFRAME-FRAME1 is successfully done on Bus 1 Port "
               "SP-1"));
    EXPECT_TRUE(LogHas("Registration starts on BusPort"));
    // Registered, and the interval not over: the next pass sends nothing.
    MpxPeriodicHostRegistration(path);
    EXPECT_EQ(Seen(0x4C).size(), 1u);
    // A dead path does not carry a registration.
    path->bus->registered = MPX_BUSPORT_UNREGISTERED;
    // The state and the time of the last registration are both put back, so the bus port is due
    // and the dead mark alone can hold the pass back.
    path->bus->lastRegTime = 0;
    path->dead = 1;
    MpxPeriodicHostRegistration(path);
    EXPECT_EQ(Seen(0x4C).size(), 1u);
    // The module switched off: nothing either.
    path->dead = 0;
    // The path is alive again and the bus port still unregistered, which leaves this switch as the
    // reason for sending nothing.
    lam->hostRegEnabled = 0;
    MpxPeriodicHostRegistration(path);
    EXPECT_EQ(Seen(0x4C).size(), 1u);
}

TEST_F(KaldRegistrationTest, RetriesOnlyAfterTheRetryTime)
{
    kald.full = true;
    kald.indicated = true; // refused, but not for a full table
    // Sense 5/24/00 is an invalid field in the CDB, unlike the 2/05/30 that means a full table.
    // The pass therefore has to end in the plain failure message and leave the overflow handshake
    // alone.
    scripted::script.Reset(scripted::FirstThen(100, scripted::Check(5, 0x24, 0)));
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    MpxPeriodicHostRegistration(path);
    // The count is remembered instead of being fixed at one, because the test leaves open how
    // often a single pass repeats a refused command.
    size_t sent = Seen(0x4C).size();
    EXPECT_GE(sent, 1u);
    EXPECT_EQ(BusState(), MPX_BUSPORT_UNREGISTERED);
    EXPECT_TRUE(LogHas("Quorvanel Auto Host Registration to TESTFRAME-FRAME1 failed on Bus 1 Port SP-1"));
    MpxPeriodicHostRegistration(path);
    EXPECT_EQ(Seen(0x4C).size(), sent);
    // Moves the last attempt 300 seconds into the past, in nanoseconds, so that the retry becomes
    // due without waiting.
    path->bus->lastRegTime -= 300ull * 1000000000ull;
    MpxPeriodicHostRegistration(path);
    EXPECT_GT(Seen(0x4C).size(), sent);
}

TEST_F(KaldRegistrationTest, FullTableHandshakeSteppedByUpdates)
{
    kald.full = true;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    MpxPeriodicHostRegistration(path);
    EXPECT_TRUE(LogHas("failed on Bus 1 Port SP-1 as the array's host record table is full."));
    // The refusal does not send the indication itself; it sets the state to 1, and the next update
    // carries that value.
    EXPECT_EQ(path->stsys->registration.state, 1);
    EXPECT_EQ(BusState(), MPX_BUSPORT_UNREGISTERED);
    // Each update sends one payload: the indication, a plain one, the end
    // of the overflow, and a plain one that registers the bus port again.
    const uint32_t states[] = {MPX_BUSPORT_UNREGISTERED, MPX_BUSPORT_UNREGISTERED, MPX_BUSPORT_UNREGISTERED,
                               MPX_BUSPORT_REGISTERED};
    // The second update sends a plain payload that the array accepts, yet the bus port stays
    // unregistered. The registration counts only once the end of the overflow has been sent and
    // another plain payload has followed it.
    for (uint32_t expected : states) {
        ASSERT_EQ(MpxIocmd(MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0), OXS_STATUS_SUCCESS);
        EXPECT_EQ(BusState(), expected);
    }
    // The leading 0 is the refused payload of the periodic pass; the other four entries come from
    // the four updates.
    EXPECT_EQ(kald.overflowBytes, (std::vector<uint8_t>{0, 1, 0, 0xFF, 0}));
    EXPECT_EQ(path->stsys->registration.state, 0);
}

TEST_F(KaldRegistrationTest, InformationStoredDuringARegistrationIsSentAgain)
{
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    // Storing from inside the answer places the new information exactly while the LOG SELECT is
    // under way, when the bus port is marked as registering.
    scripted::script.Reset([this](const std::vector<uint8_t> &cdb, int) {
        if (cdb[0] == 0x4C)
            Store("host2");
        return scripted::Good();
    });
    MpxPeriodicHostRegistration(path);
    EXPECT_EQ(Seen(0x4C).size(), 1u);
    // The command succeeded but carried the old host name, so the bus port must not end as
    // registered. Left at unregistered, it is due again for the new name.
    EXPECT_EQ(BusState(), MPX_BUSPORT_UNREGISTERED);
}

TEST_F(KaldRegistrationTest, LunzRegistrationAsksForTheGroupName)
{
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    path->lunz = 1;
    // A value other than zero, so that the reset to 0 checked below can be seen.
    path->stsys->registration.groupNameTries = 4;
    MpxIocmd(MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0);
    EXPECT_EQ(BusState(), MPX_BUSPORT_REGISTERED);
    EXPECT_EQ(path->stsys->registration.groupNameWanted, 1u);
    EXPECT_EQ(path->stsys->registration.groupNameTries, 0u);
}

// ---- QRT: AAQ and AAS --------------------------------------------------------------------------------

// An AAQ reply: the header element (echoing CDB bytes 2 and 3, the flags,
// the 24-bit length of the whole reply) and the elements.
std::vector<uint8_t> Reply(const std::vector<uint8_t> &elements, uint8_t flags = 0, uint32_t length = 0,
                           uint8_t first = 0x00)
{
    // Two tag bytes and a length byte of 6 come first, then the six bytes they describe, which
    // makes nine in all. The elements therefore start at offset 9, which QueryThenSet relies on
    // when it damages a reply.
    std::vector<uint8_t> r = {first, 0x24, 0x06, 1, 1, flags, 0, 0, 0};
    r.insert(r.end(), elements.begin(), elements.end());
    // Zero asks for the true size. A test passes another value to announce more than the reply
    // holds, for example 4000, which is written as 00 0F A0.
    if (length == 0)
        length = (uint32_t)r.size();
    r[6] = (uint8_t)(length >> 16);
    r[7] = (uint8_t)(length >> 8);
    r[8] = (uint8_t)length;
    return r;
}

// A reply that tests the reader's limits: a version of 40 characters, of which 27 are kept, a host
// ID of 80, which is cut to 63, and an element 0x77 that must be skipped and not turn up in the
// register command. The values of 0x3D and 0x3E are the ones the register command has to give
// back.
std::vector<uint8_t> ArrayElements()
{
    return Cat({Element(0x3D, {0x07}), Element(0x3E, {1, 2, 3, 4}),
                Element(0x100, Text(std::string(40, 'V'))), // longer than its field
                Element(0x13, Cat({Element(0x107, Text(std::string(80, 'I'))), Element(0x102, Text("HOST1")),
                                   Element(0x120, {1})})),
                Element(0x77, {9})});
}

// One exchange: the scripted answers, then what the driver must have sent, stored and logged for
// them.
struct QrtCase {
    const char *name;
    std::vector<scripted::Answer> aaq; // the answers of the AAQs, in order
    scripted::Answer aas;
    // Written into path->stsys->name. It decides whether the host ID from the array's reply or the
    // stored one goes into the register command.
    const char *stsysName;
    // Expected numbers of AAQ and AAS commands.
    size_t aaqs, aass;
    uint32_t state;
    // Compared with registrationPending after the pass. It is 0 just where the array rejects the
    // operation code; other failures leave it at 1.
    uint32_t supported;
    const char *logged;
};

std::vector<QrtCase> QrtCases()
{
    std::vector<uint8_t> full = Reply(ArrayElements());
    // A bare header of nine bytes with the more-data flag, announcing the size of the full reply.
    // The driver has to ask again with that size, which the test checks on the second AAQ.
    std::vector<uint8_t> first = Reply({}, 0x01, (uint32_t)full.size());
    scripted::Answer good = scripted::Good(full);
    // The two query refusals differ in sense code: 5/20/00, an invalid operation code, means the
    // array lacks the feature, while 5/24/00, an invalid field, is an ordinary failure. Neither is
    // followed by an AAS. SetRefused covers the other half, where the query succeeds and the AAS
    // itself is refused.
    return {
        {"Registers",
         {good},
         scripted::Good(),
         "TESTFRAME",
         1,
         1,
         2,
         1,
         "Quorvanel Auto Host Registration to TESTFRAME-FRAME1 is successfully done on Bus 1 Port SP-1"},
        {"NotSupportedByTheArray",
         {scripted::Check(5, 0x20, 0)},
         scripted::Good(),
         "TESTFRAME",
         1,
         0,
         0,
         0,
         "Quorvanel Auto Host Registration on TESTFRAME-FRAME1 is unavailable: Feature not supported by "
         "array"},
        {"MoreDataIsFetchedOnceMore",
         {scripted::Good(first), good},
         scripted::Good(),
         "Vortagen",
         2,
         1,
         2,
         1,
         "AAQ Payload Host ID=IIII"},
        {"ReplyLengthBeyondTheBytesIsCutToThem",
         {scripted::Good(Reply(ArrayElements(), 0, 4000))},
         scripted::Good(),
         "TESTFRAME",
         1,
         1,
         2,
         1,
         "is successfully done on Bus 1 Port SP-1"},
        {"BadReplyHeader",
         {scripted::Good(Reply(ArrayElements(), 0, 0, 0x01))},
         scripted::Good(),
         "TESTFRAME",
         1,
         0,
         0,
         1,
         "CheckHostRegistration: AAQ on pMpxDevice="},
        {"InvalidField",
         {scripted::Check(5, 0x24, 0)},
         scripted::Good(),
         "TESTFRAME",
         1,
         0,
         0,
         1,
         "AAQ Error Response ScsiStatus 2 SKey 5 ASC 24 ASCQ 0"},
        {"MalformedReplyEndsTheWalk",
         {scripted::Good(Reply(Element(0x13, Element(0x102, Text("HOST1"))), 0, 0))},
         scripted::Good(),
         "TESTFRAME",
         1,
         0,
         0,
         1,
         "AAQ on pMpxDevice"},
        {"SetRefused",
         {good},
         scripted::Check(5, 0x24, 1),
         "TESTFRAME",
         1,
         1,
         0,
         1,
         "Quorvanel Auto Host Registration to TESTFRAME-FRAME1 failed on Bus 1 Port SP-1"},
    };
}

class QrtRegistrationTest : public HostRegTest, public ::testing::WithParamInterface<QrtCase>
{
};

// Runs one periodic pass per case, checks the counts and the outcome, and then, if an AAS went
// out, takes its parameter list apart element by element.
TEST_P(QrtRegistrationTest, QueryThenSet)
{
    const QrtCase &c = GetParam();
    path->vol->arrayType = 1;
    std::strcpy(path->stsys->name, c.stsysName);
    ASSERT_EQ(Store("host1", "host1.example.com"), OXS_STATUS_SUCCESS);
    // A copy, because the parameter is const and one case has to damage its reply first.
    std::vector<scripted::Answer> aaq = c.aaq;
    // The case is picked out by its name, so renaming it in QrtCases without changing this text
    // would send the reply undamaged.
    if (std::string(c.name) == "MalformedReplyEndsTheWalk") {
        // The container claims more bytes than the reply holds.
        std::vector<uint8_t> &d = aaq[0].data;
        // Offset 9 is the start of the container and 2 its length byte. 0x60 claims 96 bytes where
        // one short element follows, while the reply's own header stays correct, so the fault is
        // met in the walk over the elements.
        d[9 + 2] = 0x60;
    }
    scripted::Answer aas = c.aas;
    scripted::script.Reset([aaq, aas](const std::vector<uint8_t> &cdb, int) {
        // The command being answered is already in the list, so the first AAQ gives n = 1 and
        // picks answer 0. Further queries than answers get the last one again. The index is
        // computed just for 0xEF, where n is at least 1.
        size_t n = 0;
        for (const scripted::Seen &s : scripted::script.seen)
            n += s.cdb[0] == 0xEF;
        return cdb[0] == 0xEF ? aaq[std::min(n, aaq.size()) - 1] : aas;
    });
    MpxPeriodicHostRegistration(path);
    std::vector<scripted::Seen> aaqs = Seen(0xEF), aass = Seen(0xEE);
    ASSERT_EQ(aaqs.size(), c.aaqs);
    ASSERT_EQ(aass.size(), c.aass);
    EXPECT_EQ(BusState(), c.state);
    EXPECT_EQ(path->stsys->registration.registrationPending, c.supported);
    EXPECT_TRUE(LogHas(c.logged)) << QvkDebugLogText();
    EXPECT_EQ(aaqs[0].cdb[2], 1);
    EXPECT_EQ(aaqs[0].cdb[3], 1);
    EXPECT_EQ(aaqs[0].length, MPX_HOSTREG_CMD_BYTES);
    if (c.aaqs == 2) {
        // The second query asks for exactly the size the first reply announced, not the fixed size
        // of the first query.
        EXPECT_EQ(aaqs[1].length, c.aaq[1].data.size());
    }
    // Cases without a register command end here; the checks below need aass[0].
    if (c.aass == 0)
        return;
    // The register command: 0x19 around the interface type and options and
    // the initiator information.
    const scripted::Seen &set = aass[0];
    EXPECT_EQ(set.cdb[2], 1);
    EXPECT_EQ(set.cdb[3], 0);
    // CDB bytes 6 to 8 hold the list length, high byte first, and must agree with the bytes really
    // sent.
    EXPECT_EQ((uint32_t)set.cdb[6] << 16 | set.cdb[7] << 8 | set.cdb[8], set.dataOut.size());
    std::vector<Node> top = Parse(set.dataOut.data(), set.dataOut.size());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].tag, 0x19u);
    EXPECT_TRUE(top[0].nested);
    ASSERT_EQ(top[0].children.size(), 3u);
    // These two values are the array's own from elements 0x3D and 0x3E of its reply.
    EXPECT_EQ(top[0].children[0].data, std::vector<uint8_t>{0x07});
    EXPECT_EQ(top[0].children[1].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    const Node &info = top[0].children[2];
    EXPECT_EQ(info.tag, 0x13u);
    // The inner container still holds elements, but unlike the outer one it is not marked as
    // nested.
    EXPECT_FALSE(info.nested);
    std::vector<uint32_t> tags;
    for (const Node &n : info.children)
        tags.push_back(n.tag);
    EXPECT_EQ(tags, (std::vector<uint32_t>{0x101, 0x102, 0x103, 0x104, 0x106, 0x107, 0x120}));
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    EXPECT_EQ(info.Find(0x101)->Str(), "Zelk:" + std::string(name));
    EXPECT_EQ(info.Find(0x102)->Str(), "host1.example.com");
    EXPECT_EQ(info.Find(0x103)->Str(), "10.0.0.7");
    EXPECT_EQ(info.Find(0x104)->Str(), "9.1.0");
    EXPECT_EQ(info.Find(0x106)->Str(), "QVendor");
    // The array's host ID is kept (cut to 63) only for its own families.
    bool own = std::string(c.stsysName) == "Vortagen";
    // The reply offers 80 letters in every case that gets this far. On "Vortagen" 63 of them are
    // used; on "TESTFRAME" the stored HOSTID-1 goes out instead.
    EXPECT_EQ(info.Find(0x107)->Str(), own ? std::string(63, 'I') : "HOSTID-1");
    EXPECT_EQ(info.Find(0x120)->data, std::vector<uint8_t>{1});
    EXPECT_EQ(std::string(path->stsys->hostRegVersion), std::string(27, 'V'));
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QrtRegistrationTest, ::testing::ValuesIn(QrtCases()),
                         [](const ::testing::TestParamInfo<QrtCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(HostRegTest, UnsupportedArrayIsNotQueriedAgain)
{
    path->vol->arrayType = 16;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    scripted::script.Reset([](const std::vector<uint8_t> &, int) { return scripted::Check(5, 0x20, 0); });
    MpxPeriodicHostRegistration(path);
    // An array without the feature is marked as done, which is what keeps later passes from asking
    // again.
    EXPECT_EQ(path->stsys->registration.registered, 1u);
    // Without this the interval alone could explain why no second query is sent.
    path->bus->lastRegTime = 0;
    MpxPeriodicHostRegistration(path);
    MpxIocmd(MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0);
    EXPECT_EQ(Seen(0xEF).size(), 1u);
}

TEST_F(HostRegTest, HowRegisteredOtherThanOneOrThreeIsSentAsFive)
{
    path->vol->arrayType = 12;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    scripted::script.Reset([](const std::vector<uint8_t> &cdb, int) {
        // The reply holds nothing but how-registered 2. The register command must still have its
        // container in third place, and 2 must go out as 5, whereas the 1 in QrtCases goes out
        // unchanged.
        return cdb[0] == 0xEF ? scripted::Good(Reply(Element(0x120, {2}))) : scripted::Good();
    });
    MpxPeriodicHostRegistration(path);
    std::vector<scripted::Seen> aass = Seen(0xEE);
    ASSERT_EQ(aass.size(), 1u);
    std::vector<Node> top = Parse(aass[0].dataOut.data(), aass[0].dataOut.size());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].children[2].Find(0x120)->data, std::vector<uint8_t>{5});
    EXPECT_EQ(path->stsys->howRegistered, 5);
}

// ---- the rewrite of a caller's AAS command -------------------------------------------------------------

struct RewriteCase {
    const char *name;
    uint8_t how;
    std::vector<uint8_t> extraItem; // appended to the caller's initiator information
    bool rewritten;
};

// The last case has a value that would be rewritten, but its item of 2030 bytes makes the new
// command too long, so the caller's own is kept.
const RewriteCase kRewriteCases[] = {
    {"HowRegisteredTwoIsSentUnchanged", 2, {}, false},
    {"HowRegisteredOneIsRewritten", 1, {}, true},
    {"HowRegisteredThreeIsRewritten", 3, {}, true},
    {"ANewCommandThatDoesNotFitIsNotMade", 1, Element(0x150, std::vector<uint8_t>(2030, 'x')), false},
};

class RewriteTest : public HostRegTest, public ::testing::WithParamInterface<RewriteCase>
{
};

// Builds a register command as a caller would. 0x101, 0x104 and 0x106 hold values the driver
// replaces; 0x102, 0x120 and the extra item are the caller's to keep. 0x55 stands behind the
// container to show that what follows it is carried over.
std::vector<uint8_t> CallerAas(uint8_t how, const std::vector<uint8_t> &extra)
{
    std::vector<uint8_t> info =
        Cat({Element(0x101, Text("caller-device")), Element(0x102, Text("callerhost")),
             Element(0x104, Text("0.1")), Element(0x106, Text("them")), Element(0x120, {how}), extra});
    return Element(0x19, Cat({Element(0x3D, {3}), Element(0x13, info), Element(0x55, {0xAB})}), true);
}

TEST_P(RewriteTest, CallerAas)
{
    const RewriteCase &c = GetParam();
    path->vol->arrayType = 1;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    std::vector<uint8_t> caller = CallerAas(c.how, c.extraItem);
    const uint8_t cdb[10] = {0xEE, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    uint8_t *rewritten = nullptr;
    // Returns the length of the new command and hands over its buffer, which the caller must free.
    // A return of 0 means the original is to be sent, and then no buffer is set.
    uint32_t n = MpxHostRegRewriteAas(path, cdb, caller.data(), (uint32_t)caller.size(), &rewritten);
    if (!c.rewritten) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(rewritten, nullptr);
        return;
    }
    ASSERT_NE(rewritten, nullptr);
    std::vector<Node> top = Parse(rewritten, n);
    // Freed straight after parsing; the checks below work on the parsed nodes and not on this
    // buffer.
    ZarvoPlatformFree(rewritten);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].tag, 0x19u);
    EXPECT_TRUE(top[0].nested);
    // The caller's elements in their order; the one after the container
    // once, behind the rebuilt container.
    std::vector<uint32_t> tags;
    for (const Node &n : top[0].children)
        tags.push_back(n.tag);
    ASSERT_EQ(tags, (std::vector<uint32_t>{0x3D, 0x13, 0x55}));
    const Node &info = top[0].children[1];
    std::vector<uint32_t> items;
    for (const Node &n : info.children)
        items.push_back(n.tag);
    // The items kept from the caller come first in their old order, followed by the three the
    // driver supplies. Changing the replacement to work in place would alter this order.
    EXPECT_EQ(items, (std::vector<uint32_t>{0x102, 0x120, 0x101, 0x104, 0x106}));
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    EXPECT_EQ(info.Find(0x101)->Str(), "Zelk:" + std::string(name));
    // The caller's host name stays, although the driver has one of its own stored.
    EXPECT_EQ(info.Find(0x102)->Str(), "callerhost");
    EXPECT_EQ(info.Find(0x104)->Str(), "9.1.0");
    EXPECT_EQ(info.Find(0x106)->Str(), "QVendor");
    EXPECT_TRUE(LogHas("AAS command detected to array TESTFRAME-FRAME1 on Bus 1 Port SP-1"));
    // The caller's texts as they were decoded.
    for (const char *line : {"AAS Payload Device string=caller-device", "AAS Payload Hostname=callerhost",
                             "AAS Payload Driver version=0.1", "AAS Payload Vendor string=them"})
        EXPECT_TRUE(LogHas(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const ::testing::TestParamInfo<RewriteCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(HostRegTest, DirectedAasCarriesTheDriversTagsAndItsNewLength)
{
    path->vol->arrayType = 1;
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    // The request names its path by this number through block.pathId.
    record->record->deviceNumber = 7;
    for (uint8_t how : {2, 1}) {
        // Empties the record of seen commands between the rounds; otherwise the second round would
        // count two AAS commands.
        scripted::script.Reset(nullptr);
        std::vector<uint8_t> caller = CallerAas(how, {});
        DirectedIoRequest block;
        std::memset(&block, 0, sizeof block);
        block.pathId = 7;
        block.cdbLength = 10;
        // The caller's list is shorter than 256 bytes, so its length fits in byte 8 and bytes 6
        // and 7 stay zero.
        const uint8_t cdb[10] = {0xEE, 0, 1, 0, 0, 0, 0, 0, (uint8_t)caller.size(), 0};
        std::memcpy(block.cdb, cdb, sizeof cdb);
        block.dataLength = (uint32_t)caller.size();
        block.data = (uint64_t)(uintptr_t)caller.data();
        block.direction = MPX_DIRECTED_IO_TO_DEVICE;
        ASSERT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, sizeof block), 0u);
        std::vector<scripted::Seen> sent = Seen(0xEE);
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<uint8_t> &out = sent[0].dataOut;
        // The rewritten list has a different length from the caller's, so the CDB has to be
        // adjusted along with the data.
        EXPECT_EQ((uint32_t)sent[0].cdb[6] << 16 | sent[0].cdb[7] << 8 | sent[0].cdb[8], out.size());
        if (how == 2) {
            EXPECT_EQ(out, caller);
            continue;
        }
        std::vector<Node> top = Parse(out.data(), out.size());
        ASSERT_EQ(top.size(), 1u);
        ASSERT_EQ(top[0].children.size(), 3u);
        EXPECT_EQ(top[0].children[1].Find(0x104)->Str(), "9.1.0");
    }
}

TEST_F(HostRegTest, NoRewriteWithoutStoredInformationOrForOtherCommands)
{
    path->vol->arrayType = 1;
    std::vector<uint8_t> caller = CallerAas(1, {});
    const uint8_t aas[10] = {0xEE};
    const uint8_t other[10] = {0xEF};
    uint8_t *rewritten = nullptr;
    // The command itself would qualify for a rewrite; what is lacking at this point is the stored
    // information, which the next line supplies.
    EXPECT_EQ(MpxHostRegRewriteAas(path, aas, caller.data(), (uint32_t)caller.size(), &rewritten), 0u);
    ASSERT_EQ(Store(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(MpxHostRegRewriteAas(path, other, caller.data(), (uint32_t)caller.size(), &rewritten), 0u);
    // A malformed caller's command goes out as it came.
    caller[2] = 0xFF;
    EXPECT_EQ(MpxHostRegRewriteAas(path, aas, caller.data(), (uint32_t)caller.size(), &rewritten), 0u);
    // One check at the end covers all three calls, since none of them may set the pointer.
    EXPECT_EQ(rewritten, nullptr);
}

} // namespace
} // namespace mpx_hostreg_test
