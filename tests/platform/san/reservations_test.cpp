// Persistent reservations, SCSI-2 reservations and the host-id reservation.
#include "san_fixture.h"

using namespace santest;
using simsan::SenseCode;

namespace
{

// kA and kB reach the same LUN through different HBAs and different array ports, so the array sees
// two separate nexuses.
constexpr san::Wwpn kA = kHba0; // through FA-1A-0
constexpr san::Wwpn kB = kHba1; // through FA-1A-1
constexpr san::Wwpn kFa1A1 = 0x500a51c000000011ull;

// PERSISTENT RESERVE OUT. The 24 in byte 8 is the parameter list length and has to match the size
// of what keys() builds.
std::vector<uint8_t> pr_out(uint8_t action, uint8_t type)
{
    return {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
}

// The sender's own key goes first and the service action key at byte 8. Registering uses (0, new),
// unregistering (own, 0) and preempting (own, victim's).
std::vector<uint8_t> keys(uint64_t key, uint64_t saKey)
{
    std::vector<uint8_t> p(24, 0);
    simsan::put64(&p[0], key);
    simsan::put64(&p[8], saKey);
    return p;
}

// Builds commands for LUN 0 from either nexus, so a test differs only in a or b. It holds a
// reference, so the San has to outlive it.
struct Pair {
    simsan::San &s;
    Cmd a(std::vector<uint8_t> cdb, std::vector<uint8_t> out = {}, uint32_t in = 0)
    {
        return {kA, kFa1A0, 0, std::move(cdb), std::move(out), in};
    }
    Cmd b(std::vector<uint8_t> cdb, std::vector<uint8_t> out = {}, uint32_t in = 0)
    {
        return {kB, kFa1A1, 0, std::move(cdb), std::move(out), in};
    }
};

// The 32-bit length at byte 4 counts key bytes only: 16 means two keys, starting at byte 8. The
// 256-byte buffer has room for 31 keys.
std::vector<uint64_t> read_keys(simsan::San &s, san::Wwpn i, san::Wwpn t)
{
    auto r = run(s, {i, t, 0, {0x5E, 0, 0, 0, 0, 0, 0, 1, 0, 0}, {}, 256});
    std::vector<uint64_t> out;
    for (uint32_t k = 0; k < simsan::get32(&r.data[4]) / 8; ++k)
        out.push_back(simsan::get64(&r.data[8 + 8 * k]));
    return out;
}

} // namespace

// Type 3 is exclusive access, so B is refused reads as well as writes although it is registered.
// The inner block closes the first San before the second one opens the same directory.
TEST(Reservations, HolderWritesOthersConflictAndStateSurvivesRestart)
{
    TempFabric f;
    {
        auto s = open_san(f.dir());
        Pair p{*s};
        drain_ua(*s, kA, kFa1A0, 0);
        drain_ua(*s, kB, kFa1A1, 0);
        EXPECT_EQ(run(*s, p.a(pr_out(0, 0), keys(0, 0xAAAA))).status, simsan::kStatusGood);
        EXPECT_EQ(run(*s, p.b(pr_out(0, 0), keys(0, 0xBBBB))).status, simsan::kStatusGood);
        // Reserve with the wrong key: conflict.
        EXPECT_EQ(run(*s, p.a(pr_out(1, 3), keys(0x1234, 0))).status, simsan::kStatusReservationConflict);
        EXPECT_EQ(run(*s, p.a(pr_out(1, 3), keys(0xAAAA, 0))).status, simsan::kStatusGood);
        std::vector<uint8_t> block(512, 0x5A);
        EXPECT_EQ(run(*s, p.a(rw10(true, 0, 1), block)).status, simsan::kStatusGood);
        EXPECT_EQ(run(*s, p.b(rw10(true, 0, 1), block)).status, simsan::kStatusReservationConflict);
        EXPECT_EQ(run(*s, p.b(rw10(false, 0, 1), {}, 512)).status, simsan::kStatusReservationConflict);
        // INQUIRY passes a reservation, so a host that is locked out can still identify the LUN.
        EXPECT_EQ(run(*s, p.b(inquiry(), {}, 255)).status, simsan::kStatusGood);
        // RESERVE(6) meets the registrations with a conflict.
        EXPECT_EQ(run(*s, p.a({0x16, 0, 0, 0, 0, 0})).status, simsan::kStatusReservationConflict);
    }
    // A new simsan on the same fabric keeps registrations and reservation.
    auto s = open_san(f.dir());
    Pair p{*s};
    drain_ua(*s, kB, kFa1A1, 0);
    // The keys come back in the order in which they were registered.
    EXPECT_EQ(read_keys(*s, kB, kFa1A1), (std::vector<uint64_t>{0xAAAA, 0xBBBB}));
    // READ RESERVATION: the holder's key is at byte 8, and byte 21 joins scope and type, so 3
    // means the whole logical unit with type 3.
    auto res = run(*s, p.b({0x5E, 1, 0, 0, 0, 0, 0, 0, 24, 0}, {}, 24));
    EXPECT_EQ(simsan::get64(&res.data[8]), 0xAAAAu);
    EXPECT_EQ(res.data[21], 3);
    EXPECT_EQ(run(*s, p.b(rw10(true, 0, 1), std::vector<uint8_t>(512))).status,
              simsan::kStatusReservationConflict);
}

// The checks follow one chain of states: A holds type 1, B takes over with type 3 and drops A's
// key, A registers again, and B clears everything. Reordering the steps changes the sense codes
// expected.
TEST(Reservations, PreemptTakesTheReservationAndTellsThePreempted)
{
    TempFabric f;
    auto s = open_san(f.dir());
    Pair p{*s};
    drain_ua(*s, kA, kFa1A0, 0);
    drain_ua(*s, kB, kFa1A1, 0);
    run(*s, p.a(pr_out(0, 0), keys(0, 0xAAAA)));
    run(*s, p.b(pr_out(0, 0), keys(0, 0xBBBB)));
    ASSERT_EQ(run(*s, p.a(pr_out(1, 1), keys(0xAAAA, 0))).status, simsan::kStatusGood);
    // B preempts A's reservation with its own, type 3.
    ASSERT_EQ(run(*s, p.b(pr_out(4, 3), keys(0xBBBB, 0xAAAA))).status, simsan::kStatusGood);
    // A's next command carries the news as a unit attention, and that also consumes it, so the
    // read below meets the conflict itself.
    auto told = run(*s, p.a(tur()));
    EXPECT_EQ(sense_of(told), (SenseCode{6, 0x2A, 0x05}));
    EXPECT_EQ(read_keys(*s, kB, kFa1A1), (std::vector<uint64_t>{0xBBBB}));
    // A lost its registration along with the reservation, and type 3 shuts out its reads too.
    EXPECT_EQ(run(*s, p.a(rw10(false, 0, 1), {}, 512)).status, simsan::kStatusReservationConflict);
    EXPECT_EQ(run(*s, p.b(rw10(false, 0, 1), {}, 512)).status, simsan::kStatusGood);
    // The family refuses a replayed registration of the preempted key.
    auto replay = run(*s, p.a(pr_out(0x46, 0), keys(0, 0xAAAA)));
    EXPECT_EQ(sense_of(replay), (SenseCode{5, 0x80, 0x21}));
    // An ordinary registration is taken again; RELEASE of the wrong type is refused.
    EXPECT_EQ(run(*s, p.a(pr_out(6, 0), keys(0, 0xAAAA))).status, simsan::kStatusGood);
    // The reservation held is type 3, so a release naming type 1 is an error and not a silent
    // success.
    EXPECT_EQ(sense_of(run(*s, p.b(pr_out(2, 1), keys(0xBBBB, 0)))), (SenseCode{5, 0x26, 0x04}));
    // CLEAR removes everything and tells the other registrants.
    EXPECT_EQ(run(*s, p.b(pr_out(3, 0), keys(0xBBBB, 0))).status, simsan::kStatusGood);
    // A hears of the clearing only because it had registered again just before.
    EXPECT_EQ(sense_of(run(*s, p.a(tur()))), (SenseCode{6, 0x2A, 0x03}));
    EXPECT_TRUE(read_keys(*s, kA, kFa1A0).empty());
}

// Type 5 limits writes to registrants and leaves reads open to everyone, so B's write goes from
// conflict to GOOD merely by registering.
TEST(Reservations, RegistrantsOnlyLetRegisteredNexusesWrite)
{
    TempFabric f;
    auto s = open_san(f.dir());
    Pair p{*s};
    drain_ua(*s, kA, kFa1A0, 0);
    drain_ua(*s, kB, kFa1A1, 0);
    run(*s, p.a(pr_out(0, 0), keys(0, 0xA)));
    ASSERT_EQ(run(*s, p.a(pr_out(1, 5), keys(0xA, 0))).status, simsan::kStatusGood);
    std::vector<uint8_t> block(512, 1);
    EXPECT_EQ(run(*s, p.b(rw10(true, 0, 1), block)).status, simsan::kStatusReservationConflict);
    EXPECT_EQ(run(*s, p.b(rw10(false, 0, 1), {}, 512)).status, simsan::kStatusGood);
    run(*s, p.b(pr_out(0, 0), keys(0, 0xB)));
    EXPECT_EQ(run(*s, p.b(rw10(true, 0, 1), block)).status, simsan::kStatusGood);
    // The holder unregisters: the reservation goes, the others hear of it.
    EXPECT_EQ(run(*s, p.a(pr_out(0, 0), keys(0xA, 0))).status, simsan::kStatusGood);
    EXPECT_EQ(sense_of(run(*s, p.b(tur()))), (SenseCode{6, 0x2A, 0x04}));
}

// Both kinds of reservation are tried on the same LUN, one after the other, so the RELEASE(6) in
// the middle has to leave it free before the host ids register.
TEST(Reservations, Scsi2AndHostIdReservationsExcludeOthersUntilReleaseOrReset)
{
    TempFabric f;
    auto s = open_san(f.dir());
    Pair p{*s};
    drain_ua(*s, kA, kFa1A0, 0);
    drain_ua(*s, kB, kFa1A1, 0);
    EXPECT_EQ(run(*s, p.a({0x16, 0, 0, 0, 0, 0})).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.b(tur())).status, simsan::kStatusReservationConflict);
    EXPECT_EQ(run(*s, p.b(inquiry(), {}, 255)).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.a({0x17, 0, 0, 0, 0, 0})).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.b(tur())).status, simsan::kStatusGood);

    // Host id 7 registers both its paths and reserves; another host id conflicts.
    auto host = [](uint8_t action, uint32_t id) {
        std::vector<uint8_t> c = {0x5F, action, 0x04, 0, 0, 0, 0, 0, 0, 0};
        // The host id takes bytes 3 to 6 of the CDB, high byte first; these commands carry no
        // parameter list.
        simsan::put32(&c[3], id);
        return c;
    };
    EXPECT_EQ(run(*s, p.a(host(0x00, 7))).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.b(host(0x00, 7))).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.a(host(0x1F, 7))).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.b(tur())).status, simsan::kStatusGood); // same host, other path
    // Registering again with id 9 moves B's path out of host 7, so from here on it counts as a
    // stranger to the reservation.
    EXPECT_EQ(run(*s, p.b(host(0x00, 9))).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, p.b(host(0x1F, 9))).status, simsan::kStatusReservationConflict);
    EXPECT_EQ(run(*s, p.b(tur())).status, simsan::kStatusReservationConflict);
    // A logical unit reset ends it and tells the others.
    std::string error;
    ASSERT_TRUE(s->task("H1", kA, kFa1A0, 0, san::TaskFunction::LogicalUnitReset, error)) << error;
    EXPECT_EQ(sense_of(run(*s, p.b(tur()))), (SenseCode{6, 0x29, 0x03}));
    // The reset was reported once by the command before; this one shows that the reservation
    // itself is gone.
    EXPECT_EQ(run(*s, p.b(tur())).status, simsan::kStatusGood);
}
