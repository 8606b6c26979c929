// Routing, faults, unit attentions and reload of the running network.
#include "san_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

using namespace santest;
using qv::san::Transport;
using simsan::SenseCode;

namespace
{

// Malformed text throws from the parser, which fails the test at once.
nlohmann::json fault(const char *text)
{
    return nlohmann::json::parse(text);
}

// ASSERT_TRUE returns from this helper only, so after a refused fault the calling test continues
// with its next line.
void set(simsan::San &s, const char *text)
{
    nlohmann::json out;
    std::string error;
    ASSERT_TRUE(s.set_fault(fault(text), out, error)) << error;
}

void clear(simsan::San &s, const char *text)
{
    nlohmann::json out;
    std::string error;
    ASSERT_TRUE(s.clear_fault(fault(text), out, error)) << error;
}

} // namespace

// An attention belongs to one initiator, target and LUN together, and reporting it clears it.
// INQUIRY neither reports nor consumes it, which is why the TEST UNIT READY after it still sees
// the power-on.
TEST(San, FirstCommandOfEachNexusSeesPowerOnThenRuns)
{
    TempFabric f;
    auto s = open_san(f.dir());
    auto inq = run(*s, {kHba0, kSpa0, 0, inquiry(), {}, 255});
    EXPECT_EQ(inq.status, simsan::kStatusGood); // discovery is not held back
    auto first = run(*s, {kHba0, kSpa0, 0, tur()});
    EXPECT_EQ(first.status, simsan::kStatusCheckCondition);
    EXPECT_EQ(sense_of(first), (SenseCode{6, 0x29, 0x00}));
    EXPECT_EQ(run(*s, {kHba0, kSpa0, 0, tur()}).status, simsan::kStatusGood);
    // Another nexus has its own.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpb0, 0, tur()})), (SenseCode{6, 0x29, 0x00}));
}

// Four different faults break the same path, from hba0 to SPA-0. The initiator's own port being
// down is told apart as LinkDown, while trouble further along shows as a selection timeout.
TEST(San, TransportFaultsFailOnlyTheirPathsAndClear)
{
    TempFabric f;
    auto s = open_san(f.dir());
    struct Case {
        const char *fault;
        qv::san::Wwpn initiator, target;
        Transport expected;
    } cases[] = {
        {R"({"kind":"link","initiator":"hba0-p0","target":"SPA-0"})", kHba0, kSpa0,
         Transport::SelectionTimeout},
        {R"({"kind":"hba","port":"hba0-p0"})", kHba0, kSpa0, Transport::LinkDown},
        {R"({"kind":"port","port":"SPA-0"})", kHba0, kSpa0, Transport::SelectionTimeout},
        {R"({"kind":"controller","array":"qrt1","controller":"SPA","state":"down"})", kHba0, kSpa0,
         Transport::SelectionTimeout},
    };
    for (const Case &c : cases) {
        set(*s, c.fault);
        EXPECT_EQ(run(*s, {c.initiator, c.target, 0, inquiry(), {}, 255}).transport, c.expected) << c.fault;
        // The other HBA's path to the other processor still answers.
        EXPECT_EQ(run(*s, {kHba1, 0x500a51d000000201ull, 0, inquiry(), {}, 255}).transport,
                  Transport::Delivered)
            << c.fault;
        // Clearing everything keeps the cases independent, and the INQUIRY after it proves that
        // the path recovers.
        clear(*s, R"({"all":true})");
        EXPECT_EQ(run(*s, {c.initiator, c.target, 0, inquiry(), {}, 255}).transport, Transport::Delivered);
    }
    // Not zoned: hba0 does not reach SPA-1.
    EXPECT_EQ(run(*s, {kHba0, kSpa1, 0, inquiry(), {}, 255}).transport, Transport::SelectionTimeout);
}

TEST(San, HungControllerTimesOutAtTheTimeOutAndRunsAgainWhenCleared)
{
    TempFabric f;
    auto s = open_san(f.dir());
    // Drained before the hang, because the waiting command further down expects GOOD and would
    // otherwise receive the power-on attention.
    drain_ua(*s, kHba0, kSpa0, 0);
    set(*s, R"({"kind":"controller","array":"qrt1","controller":"SPA","state":"hung"})");
    auto start = std::chrono::steady_clock::now();
    auto r = run(*s, {kHba0, kSpa0, 0, tur(), {}, 0, 300});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.transport, Transport::CommandTimeout);
    // The lower bound shows that the full 300 ms were waited. The upper one is loose, so a busy
    // machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // Its ports' firmware still answers INQUIRY.
    EXPECT_EQ(run(*s, {kHba0, kSpa0, 0, inquiry(), {}, 255, 300}).status, simsan::kStatusGood);

    // A command waiting without a time-out runs once the controller does.
    simsan::CommandRequest req;
    req.host = "H1";
    req.initiator = kHba0;
    req.target = kSpa0;
    req.cdb = tur();
    std::promise<simsan::CommandResult> done;
    // The callback holds a reference to the promise, which therefore has to live until the answer
    // arrives. Taking the future only afterwards is fine, since the promise stores a result that
    // comes early.
    s->submit(1, 1, req, [&](simsan::CommandResult &&res) { done.set_value(std::move(res)); });
    auto answer = done.get_future();
    // Still unanswered after 100 ms: the command is parked, neither failed nor dropped.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clear(*s, R"({"kind":"controller","array":"qrt1","controller":"SPA"})");
    // Asserted, because get() on a future that never becomes ready would block the whole run.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = answer.get();
    EXPECT_EQ(got.transport, Transport::Delivered);
    EXPECT_EQ(got.status, simsan::kStatusGood);

    set(*s, R"({"kind":"controller","array":"qrt1","controller":"SPA","state":"rebooting"})");
    auto booting = run(*s, {kHba0, kSpa0, 0, tur()});
    // Unlike a hung controller, a rebooting one answers at once, saying that it is becoming ready.
    EXPECT_EQ(sense_of(booting), (SenseCode{2, 0x04, 0x01}));
}

// Faults are stacked on one LUN in sequence. Those with a count use themselves up, one is cleared
// by hand, and the medium and latency faults remain to the end, so the order of the steps matters
// for the final count of two.
TEST(San, LunFaultsAnswerAsSet)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 1);
    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"check","sense":"4/44/0"})");
    // Without a count or a rate the check condition fires a single time.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kFa1A0, 1, tur()})), (SenseCode{4, 0x44, 0}));
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, tur()}).status, simsan::kStatusGood); // once only

    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"busy","count":2})");
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, tur()}).status, simsan::kStatusBusy);
    // INQUIRY is not hit by the busy fault and does not use up its count, so the next TEST UNIT
    // READY still meets the second busy.
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, inquiry(), {}, 255}).status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, tur()}).status, simsan::kStatusBusy);
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, tur()}).status, simsan::kStatusGood);

    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"check","sense":"b/47/0","rate":50})");
    int failed = 0;
    for (int k = 0; k < 10; ++k)
        failed += run(*s, {kHba0, kFa1A0, 1, tur()}).status == simsan::kStatusCheckCondition;
    // A rate of 50 gives exactly five failures in ten commands, so it has to be spread evenly and
    // not drawn at random.
    EXPECT_EQ(failed, 5);
    // A fault with a rate does not run out, and left in place it would spoil the checks below.
    clear(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"check"})");

    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"medium","lba":100,"blocks":10})");
    // The read covers blocks 95 to 102 and the bad range is 100 to 109, so the first bad block is
    // 100. The information field reports that block, not the start of the read.
    auto bad = run(*s, {kHba0, kFa1A0, 1, rw10(false, 95, 8), {}, 8 * 512});
    EXPECT_EQ(sense_of(bad), (SenseCode{3, 0x11, 0}));
    EXPECT_EQ(bad.sense[0], 0xF0); // valid information field
    EXPECT_EQ(simsan::get32(&bad.sense[3]), 100u);
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, rw10(false, 0, 8), {}, 8 * 512}).status, simsan::kStatusGood);

    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"latency","ms":200})");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, rw10(false, 0, 1), {}, 512}).status, simsan::kStatusGood);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The 50 ms limit is shorter than the 200 ms latency, so the same read that just succeeded now
    // times out.
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, rw10(false, 0, 1), {}, 512, 50}).transport,
              Transport::CommandTimeout);

    set(*s, R"({"kind":"lun","array":"kald1","lun":1,"effect":"unit-attention","sense":"6/2a/9"})");
    // The limit of 1000 ms leaves room for the latency fault that is still set.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kFa1A0, 1, tur(), {}, 0, 1000})), (SenseCode{6, 0x2A, 0x09}));
    EXPECT_EQ(s->list_faults().size(), 2u); // medium and latency stay
}

TEST(San, BadFaultsAreRefusedWithAReason)
{
    TempFabric f;
    auto s = open_san(f.dir());
    // Each text is valid JSON with one thing wrong: an array port given as initiator, an unknown
    // LUN, a block beyond the end, a controller that does not exist, and an unknown kind.
    for (const char *text : {R"({"kind":"link","initiator":"SPA-0","target":"SPA-1"})",
                             R"({"kind":"lun","array":"qrt1","lun":7,"effect":"busy"})",
                             R"({"kind":"lun","array":"qrt1","lun":0,"effect":"medium","lba":999999999})",
                             R"({"kind":"controller","array":"qrt1","controller":"SPC","state":"down"})",
                             R"({"kind":"gremlin"})"}) {
        nlohmann::json out;
        std::string error;
        EXPECT_FALSE(s->set_fault(fault(text), out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // A refused fault must not be left half installed.
    EXPECT_TRUE(s->list_faults().empty());
}

TEST(San, EachLunKeepsTheCdbsOfItsLastSixtyFourCommands)
{
    TempFabric f;
    auto s = open_san(f.dir());
    for (uint32_t lba = 0; lba < 70; ++lba) {
        std::vector<uint8_t> cdb = rw10(false, lba, 1);
        // Giving byte 6 a value that changes with the address shows that the CDB is stored as sent
        // and not rebuilt from its parsed fields.
        cdb[6] = static_cast<uint8_t>(lba & 0x1F); // the group number travels as sent
        run(*s, {kHba0, kFa1A0, 1, cdb, {}, 512});
    }
    // Nothing was drained on this LUN, so the command meets the power-on attention, yet it is
    // still recorded.
    run(*s, {kHba0, kFa1A0, 2, tur()});
    nlohmann::json out;
    std::string error;
    ASSERT_TRUE(s->recent_cdbs(fault(R"({"array":"kald1","lun":1})"), out, error)) << error;
    ASSERT_EQ(out["cdbs"].size(), 64u);
    EXPECT_EQ(out["cdbs"][0], "28000000000606000100"); // the first six are gone
    // The last read has LBA 69, which is 0x45, and group number 69 & 0x1F = 5. The oldest one kept
    // has LBA 6, since 70 - 64 = 6.
    EXPECT_EQ(out["cdbs"][63], "28000000004505000100");
    ASSERT_TRUE(s->recent_cdbs(fault(R"({"array":"kald1","lun":2})"), out, error)) << error;
    EXPECT_EQ(out["cdbs"].back(), "000000000000");
    for (const char *bad :
         {R"({"array":"kald1","lun":99})", R"({"array":"nosuch","lun":0})", R"({"array":"kald1"})"}) {
        // The string is shared between turns, so without clearing it an old message would satisfy
        // the check below.
        error.clear();
        EXPECT_FALSE(s->recent_cdbs(fault(bad), out, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(San, AMediumFaultCanHitWritesOnlyAndEachLunCountsItsCommands)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 1);
    set(*s,
        R"({"kind":"lun","array":"kald1","lun":1,"effect":"medium","lba":0,"blocks":16,"only":"writes"})");
    // The read lies inside the bad range and still succeeds, because the fault is limited to
    // writes.
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 1, rw10(false, 0, 8), {}, 8 * 512}).status, simsan::kStatusGood);
    auto bad = run(*s, {kHba0, kFa1A0, 1, rw10(true, 0, 8), std::vector<uint8_t>(8 * 512), 0});
    EXPECT_EQ(sense_of(bad).key, 3);
    nlohmann::json out;
    std::string error;
    // An unknown value for "only" is refused, not treated as no limit.
    EXPECT_FALSE(s->set_fault(
        fault(R"({"kind":"lun","array":"kald1","lun":1,"effect":"medium","lba":0,"only":"some"})"), out,
        error));
    EXPECT_FALSE(error.empty());

    nlohmann::json counts = s->command_counts();
    for (const auto &lun : counts["luns"]) {
        if (lun["array"] != "kald1" || lun["lun"] != 1)
            continue;
        EXPECT_EQ(lun["counts"]["28"], 1u) << counts.dump();
        // The failed write counts too: the tally is of commands received, keyed by operation code
        // in hexadecimal. A code never sent has no entry, not a zero.
        EXPECT_EQ(lun["counts"]["2a"], 1u) << counts.dump();
        EXPECT_FALSE(lun["counts"].contains("42")) << counts.dump();
        return;
    }
    // Reached only when the loop found no matching LUN; without it the test would pass having
    // checked nothing.
    ADD_FAILURE() << "no kald1 lun 1 in " << counts.dump();
}

TEST(San, DataWrittenThroughOnePathReadsBackThroughAnother)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 0);
    // The second path differs in both HBA and array port, so it has a unit attention of its own to
    // drain.
    drain_ua(*s, kHba1, 0x500a51c000000021ull, 0);
    std::vector<uint8_t> data(4096);
    // The pattern wraps at a byte: index 36 gives 255 and index 37 gives 262 - 256 = 6.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 0, rw10(true, 64, 8), data}).status, simsan::kStatusGood);
    auto back = run(*s, {kHba1, 0x500a51c000000021ull, 0, rw10(false, 64, 8), {}, 4096});
    EXPECT_EQ(back.status, simsan::kStatusGood);
    EXPECT_EQ(back.data, data);
    // A short buffer: the first bytes, and the overrun said.
    auto shortRead = run(*s, {kHba0, kFa1A0, 0, rw10(false, 64, 8), {}, 512});
    // Eight blocks were asked for with room for one. The status alone would not tell the caller
    // that data was cut off.
    EXPECT_TRUE(shortRead.overrun);
    EXPECT_EQ(shortRead.data, std::vector<uint8_t>(data.begin(), data.begin() + 512));
    // Out of range.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kFa1A0, 0, rw10(false, 0xFFFFFF00u, 1), {}, 512})),
              (SenseCode{5, 0x21, 0}));
}

TEST(San, ReloadAnnouncesAddedAndRemovedLuns)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 0);
    san::Topology t;
    std::string error;
    ASSERT_TRUE(san::load_topology(f.dir(), t, error));
    // Copying an existing LUN carries over its remaining settings; the number, name, device number
    // and NAA are then replaced so that the two do not share an identity.
    san::LunConfig l = t.arrays[0].luns[0];
    l.lun = 5;
    l.name = "added";
    l.devnum = 0x300;
    l.naa = san::derive_naa(t.arrays[0], 5);
    t.arrays[0].luns.push_back(l);
    // Without the masking entry the LUN would exist in the array but stay hidden from this host.
    t.arrays[0].masking[0].luns.push_back(5);
    ASSERT_TRUE(san::save_topology(f.dir(), t, error));
    nlohmann::json summary;
    // The running San learns of the saved file only through this call.
    ASSERT_TRUE(s->reload(summary, error)) << error;
    EXPECT_EQ(summary["added"].size(), 1u);
    // LUN 0 itself did not change; its nexus, drained earlier, is told that the list of LUNs did.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kFa1A0, 0, tur()})), (SenseCode{6, 0x3F, 0x0E}));
    auto luns = run(*s, {kHba0, kFa1A0, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, {}, 256});
    // Four entries of 8 bytes each. The new one is last, at 8 + 3 * 8 = 32, with its number in the
    // entry's second byte.
    EXPECT_EQ(simsan::get32(&luns.data[0]), 4u * 8);
    EXPECT_EQ(luns.data[8 + 3 * 8 + 1], 5);
}

TEST(San, HostWithNothingMaskedSeesTheGatekeeper)
{
    san::Topology t = san::default_topology("H1");
    // Index 1 has to be the QRT array, since kSpa0 is one of its ports.
    t.arrays[1].masking.clear();
    TempFabric f(&t);
    auto s = open_san(f.dir());
    auto luns = run(*s, {kHba0, kSpa0, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, {}, 16});
    // One entry is reported although nothing is masked, so the host still has a LUN 0 to talk to.
    EXPECT_EQ(simsan::get32(&luns.data[0]), 8u);
    auto inq = run(*s, {kHba0, kSpa0, 0, inquiry(), {}, 255});
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 32), "QRT     LUNZ            ");
    drain_ua(*s, kHba0, kSpa0, 0);
    // The placeholder answers INQUIRY but refuses writes as write-protected.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpa0, 0, rw10(true, 0, 1), std::vector<uint8_t>(512)})),
              (SenseCode{7, 0x27, 0}));
    // LUN 1 is no LUN for this host.
    EXPECT_EQ(run(*s, {kHba0, kSpa0, 1, inquiry(), {}, 255}).data[0], 0x7F);
    // INQUIRY to the absent LUN still returns data, with 0x7F in byte 0 as the sign, while other
    // commands fail with an unsupported-LUN sense.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpa0, 1, tur()})), (SenseCode{5, 0x25, 0}));
}
