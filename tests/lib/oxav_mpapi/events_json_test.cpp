// Public slot 24 over a scripted event queue: each wait of the call takes
// the next scripted event, the conversion by group, the read position the
// waits carry, and the ends of a call.
#include "demux_fixture.h"

#include "oxav_mpapi/mpapi_events.h"
#include "oxav_mpapi/mpx_events.h"
#include "status_check.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>

namespace events_json_test
{

namespace
{

using nlohmann::json;

// One answer to one wait. With a non-zero status the wait fails and the other fields are ignored;
// otherwise the record is built from id, text and fill.
struct Scripted {
    uint64_t id;
    std::string text;
    // Runs after the record has been zeroed and its id and text set, so it needs to write just the
    // fields its event group uses and may overwrite the rest.
    std::function<void(LogEventRecord &)> fill; // argument fields
    uint32_t status = 0;                        // a wait that fails with it
};

// Writes a text with its terminator at a byte offset from the start of the record. Nothing checks
// the length, so the caller must pick a text that fits the field.
void put_text(LogEventRecord &r, uint32_t offset, const std::string &text)
{
    std::memcpy(reinterpret_cast<char *>(&r) + offset, text.c_str(), text.size() + 1);
}

void put_word(LogEventRecord &r, uint32_t offset, uint32_t value)
{
    std::memcpy(reinterpret_cast<char *>(&r) + offset, &value, sizeof value);
}

// Fills the fields that the path events share. Host number 0 is reported as "N/A" and any other as
// its digits, so the dead-path test passes 7 for its second event to see both forms.
void path_fields(LogEventRecord &r, uint32_t host = 0)
{
    put_text(r, QVMP_EVT_PATH_LUN_ID, "60060160ABCD0007");
    put_text(r, QVMP_EVT_PATH_ARRAY_ID, "APM00123456789");
    put_text(r, QVMP_EVT_PATH_PORT_UID, "50:06:01:60:3b:20:1a:2c");
    put_text(r, QVMP_EVT_PATH_BUS_UID, "21:00:00:24:ff:3d:7e:10");
    put_word(r, QVMP_EVT_PATH_HOST_NO, host);
    put_text(r, QVMP_EVT_PATH_PORT_ID, "A0");
    put_text(r, QVMP_EVT_PATH_DIRECTOR, "SP A");
}

// Each test fills script, makes one or more calls through get() and then checks the document, the
// count and the waits the driver saw. The handler takes one script entry per wait and logs every
// request, so the size of waits shows when a call stopped asking.
class Events : public demuxfix::Library
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself.
        if (IsSkipped())
            return;
        dsm.packet = [this](const std::string &module, uint32_t command,
                            PacketIocmdRequest &block) -> uint32_t {
            EXPECT_EQ(module, "mpio");
            EXPECT_EQ(command, 1025u);
            EXPECT_EQ(block.count, 2u);
            // The first packet is the request, which is read and then updated; the second is the
            // record to fill. Both addresses lie in this process, so writes through them land
            // directly in the library's buffers.
            auto *request = reinterpret_cast<EventWaitRequest *>(block.packets[0].address);
            auto *record = reinterpret_cast<LogEventRecord *>(block.packets[1].address);
            EXPECT_EQ(block.packets[1].length, 984u);
            // Copied before the request is overwritten below, so waits keeps the position that the
            // library sent and not the one it got back.
            waits.push_back(*request);
            // A used-up script means a quiet queue. This last wait is logged too, so a call that
            // drains two events shows three waits.
            if (script.empty())
                return OXS_STATUS_NO_MORE;
            Scripted next = script.front();
            script.pop_front();
            // A failed wait uses up its script entry but leaves the record, the request and the
            // instance counter alone.
            if (next.status)
                return next.status;
            std::memset(record, 0, sizeof *record);
            record->eventId = next.id;
            std::snprintf(record->text, sizeof record->text, "%s", next.text.c_str());
            if (next.fill)
                next.fill(*record);
            // The counter starts at 40, so the first event of a test is instance 41 and its time
            // ends in 41000. The library must hand these numbers back in its next wait.
            ++instance;
            request->instanceNumber = instance;
            request->instanceTime = 1700000000000000000ull;
            request->time = 1700000000000000000ull + instance * 1000;
            request->argumentLength = 984;
            return 0;
        };
    }
    // One call through the table; the text copied and released.
    int get(uint32_t wanted, int32_t mode = 0, uint32_t flush = 0, uint64_t lastTime = 0,
            uint32_t lastInstance = 0)
    {
        using Op = int (*)(qvmp_Session_t *, char **, uint32_t, uint64_t, uint64_t, int32_t, uint64_t,
                           uint32_t, uint32_t *, uint64_t, uint64_t, qvmp_StatusMsg_t *);
        char *out = nullptr;
        // Count goes in as the number of events wanted and comes back as the number converted.
        count = wanted;
        int r = reinterpret_cast<Op>(qvmp_ExportedFuncs.qvmp_GetEvents)(
            session, &out, flush, 0, 0, mode, lastTime, lastInstance, &count, 0, 0, &status);
        // A null document becomes an empty text, which is how the tests recognise a call that
        // produced none.
        text = out ? std::string(out) : std::string();
        if (out) {
            // The release gets its own status block so that the one from the call under test stays
            // intact for the checks.
            qvmp_StatusMsg_t s;
            EXPECT_EQ(qvmp_SessionObjRelease(session, out, &s), 0);
        }
        return r;
    }
    // Parsing throws on malformed JSON and at() throws on a missing "Events", so either one fails
    // the test that asked.
    json events() { return json::parse(text).at("Events"); }

    std::deque<Scripted> script;
    std::vector<EventWaitRequest> waits;
    int32_t instance = 40;
    uint32_t count = 0;
    std::string text;
    qvmp_StatusMsg_t status{};
};

TEST_F(Events, WantingNoEventWaitsForNone)
{
    EXPECT_EQ(get(0), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(text.empty());
}

TEST_F(Events, TwoDeadPathsThenQuietGiveOneDocumentOfTwo)
{
    script = {
        {OXAV_EVENT_MP_PATH_IS_DEAD, "Path c1t0d7 is dead", [](LogEventRecord &r) { path_fields(r); }},
        {OXAV_EVENT_MP_PATH_IS_DEAD, "Path c2t0d7 is dead", [](LogEventRecord &r) { path_fields(r, 7); }}};
    // Five events are wanted but two are queued. The third wait finds the queue quiet, which ends
    // the call with success and a count of 2. The last two arguments are the caller's read
    // position.
    ASSERT_EQ(get(5, 0, 0, 1699999999000000000ull, 12), 0);
    expect_clean(status);
    EXPECT_EQ(count, 2u);
    // Compared as raw text, because the parser would hide the order of the lines and the spacing
    // around the colons.
    EXPECT_EQ(text.rfind("{\"Events\": [\n{\n\"Severity\" : \"Error\",\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "}\n]}");
    json e = events();
    ASSERT_EQ(e.size(), 2u);
    const json &dead = e[0];
    EXPECT_EQ(dead["Type"], "OXAV_EVENT_MP_PATH_IS_DEAD");
    EXPECT_EQ(dead["EventInstance"], "41");
    EXPECT_EQ(dead["TimeOfInstance0"], "1700000000000000000");
    EXPECT_EQ(dead["Time"], "1700000000000041000");
    // The text names c1t0d7, yet these stay "0": a dead path does not take its numbers from the
    // text, unlike the added path in the next test.
    for (const char *zero : {"Controller", "Target", "Lun", "BusId"})
        EXPECT_EQ(dead[zero], "0") << zero;
    EXPECT_EQ(dead["p_pDevName"], "Unknown");
    EXPECT_EQ(dead["DevName"], "Unknown");
    EXPECT_EQ(dead["Host_no"], "N/A");
    EXPECT_EQ(dead["LunID"], "60060160ABCD0007");
    // Both LunID and DeviceSerialID are filled from the record's one LUN id field.
    EXPECT_EQ(dead["DeviceSerialID"], "60060160ABCD0007");
    EXPECT_EQ(dead["PortUID"], "50:06:01:60:3b:20:1a:2c");
    EXPECT_EQ(dead["Director"], "SP A");
    EXPECT_EQ(dead["Previous_state"], "Alive");
    EXPECT_EQ(dead["Category"], "Lifecycle");
    // The alert lines belong to events of category "Alarm"; this one is "Lifecycle", so it has
    // none.
    EXPECT_FALSE(dead.contains("AlertType"));
    EXPECT_EQ(e[1]["Host_no"], "7");
    // The first wait carries the caller's position, each later one the
    // position of the event before it.
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0].eventId, 0x0900000000000001ull);
    EXPECT_EQ(waits[0].timeout, 10u);
    EXPECT_EQ(waits[0].instanceNumber, 12);
    EXPECT_EQ(waits[0].instanceTime, 1699999999000000000ull);
    // The second event was instance 42, so the third wait asks for what follows it, even though
    // that wait then finds nothing.
    EXPECT_EQ(waits[2].instanceNumber, 42);
}

TEST_F(Events, APathAddedTakesItsBusTargetAndLunFromItsText)
{
    script = {{OXAV_EVENT_MP_PATH_ADDED, "Path added Bus 3 tgt 5 lun 7",
               [](LogEventRecord &r) { path_fields(r); }}};
    ASSERT_EQ(get(1), 0);
    json added = events()[0];
    EXPECT_EQ(added["Severity"], "Info");
    EXPECT_EQ(added["BusId"], "3");
    EXPECT_EQ(added["Target"], "5");
    EXPECT_EQ(added["Lun"], "7");
    EXPECT_EQ(added["Controller"], "0");
    EXPECT_EQ(added["Previous_state"], "Removed");
    // The two blanks after this colon are part of the output. The parsed value cannot show them,
    // so the raw text is searched.
    EXPECT_NE(text.find("\"Controller\" :  \"0\",\n"), std::string::npos);
}

TEST_F(Events, AManualStandbyIsAWarningAlarmWithItsAlertLines)
{
    script = {{OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY, "Path c1t0d7 set to standby", [](LogEventRecord &r) {
                   path_fields(r);
                   // The two words are turned into names: reason 0 becomes "Manual" and mode 1
                   // becomes "Standby". The path name c1t0d7 is in no field, so it must come from
                   // the event's text.
                   put_word(r, QVMP_EVT_PATH_MODE_REASON, 0);
                   put_word(r, QVMP_EVT_PATH_MODE_MODE, 1);
               }}};
    ASSERT_EQ(get(1), 0);
    json e = events()[0];
    EXPECT_EQ(e["Severity"], "Warning");
    EXPECT_EQ(e["Path"], "c1t0d7");
    EXPECT_EQ(e["Mode"], "Standby");
    EXPECT_EQ(e["Reason"], "Manual");
    EXPECT_EQ(e["Category"], "Alarm");
    EXPECT_EQ(e["AlertingManagedElement"], "SCSIInitiatorTargetLogicalUnitPath");
    EXPECT_EQ(e["AlertingElementFormat"], "Unknown");
    EXPECT_EQ(e["AlertType"], "Device Alert");
    EXPECT_EQ(e["PerceivedSeverity"], "Major");
    EXPECT_EQ(e["ProbableCause"], "0");
    // ProbableCause is the last line of the event and so carries no comma; a comma before the
    // brace would make the document invalid.
    EXPECT_NE(text.find("\"ProbableCause\" : \"0\"\n}"), std::string::npos);
}

TEST_F(Events, VolumeAndBusGroupsCarryTheirFields)
{
    script = {{OXAV_EVENT_MP_VOL_ADDED, "Volume added",
               [](LogEventRecord &r) {
                   put_text(r, QVMP_EVT_VOL_ARRAY_ID, "APM001");
                   put_text(r, QVMP_EVT_VOL_ID, "VOL-17");
               }},
              {OXAV_EVENT_MP_VOL_SETTING_CHANGE, "Volume VOL-17 Policy RoundRobin set",
               [](LogEventRecord &r) { put_text(r, QVMP_EVT_VOL_ID, "VOL-17"); }},
              {OXAV_EVENT_MP_VOL_TRESPASS, "Volume VOL-17 moved to SPB now",
               [](LogEventRecord &r) { put_text(r, QVMP_EVT_VOL_ID, "VOL-17"); }},
              {OXAV_EVENT_MP_BUS_IS_DEAD, "Bus dead", [](LogEventRecord &r) {
                   put_word(r, QVMP_EVT_BUS_ID, 4);
                   put_text(r, QVMP_EVT_BUS_PORT_ID, "B1");
                   put_text(r, QVMP_EVT_BUS_ARRAY_ID, "APM002");
                   put_text(r, QVMP_EVT_BUS_BUS_UID, "21:00:00:24:ff:3d:7e:11");
               }}};
    ASSERT_EQ(get(4), 0);
    json e = events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0]["ArrayId"], "APM001");
    // The key is "VolId" for an added volume but "VolID" for the other volume events below.
    // Readers of the document depend on the exact spelling.
    EXPECT_EQ(e[0]["VolId"], "VOL-17");
    EXPECT_EQ(e[0]["Previous_state"], "Removed");
    EXPECT_EQ(e[1]["VolID"], "VOL-17");
    // The record holds just the volume id, so the policy has to be read out of the text "Volume
    // VOL-17 Policy RoundRobin set".
    EXPECT_EQ(e[1]["Policy"], "RoundRobin");
    EXPECT_EQ(e[1]["Category"], "Alarm");
    EXPECT_EQ(e[2]["Controller"], "SPB"); // the fifth word
    EXPECT_EQ(e[3]["Severity"], "Error");
    EXPECT_EQ(e[3]["BusId"], "4");
    EXPECT_EQ(e[3]["PortID"], "B1");
    EXPECT_EQ(e[3]["BusUID"], "21:00:00:24:ff:3d:7e:11");
}

TEST_F(Events, TextsFromTheRecordAreEscapedSoTheDocumentStaysValid)
{
    // Holds quotes, backslashes, a line break, a tab and something that looks like a JSON object.
    // Copied unescaped, the first quote would end the string early and the rest would be read as
    // structure.
    const std::string nice = "Exchange \"logs\", \\\\db\\\n\t{\"x\": 1}";
    script = {{OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE, "Nice name changed", [&](LogEventRecord &r) {
                   put_text(r, QVMP_EVT_VOL_ID, "VOL\"7");
                   put_text(r, QVMP_EVT_VOL_NICE_NAME, nice);
               }}};
    ASSERT_EQ(get(1), 0);
    // Checks validity without throwing, so a failure prints the whole document before events()
    // tries to parse it.
    ASSERT_TRUE(json::accept(text)) << text;
    json e = events()[0];
    EXPECT_EQ(e["Nice Name"], nice);
    EXPECT_EQ(e["VolID"], "VOL\"7");
    // The "x" inside the name must remain text and not turn into a key of the event.
    EXPECT_FALSE(e.contains("x"));
}

TEST_F(Events, AnUnknownIdIsConsumedUncountedAndTheCallWaitsOn)
{
    // The first wait takes the unknown id and leaves the count at 0, so the call waits again. The
    // second event brings the count to the 1 wanted and no third wait follows.
    script = {{0x8000, "not for the table", nullptr},
              {OXAV_EVENT_MP_PATH_IS_ALIVE, "Path alive", [](LogEventRecord &r) { path_fields(r); }}};
    ASSERT_EQ(get(1), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_EQ(events()[0]["Previous_state"], "Dead");
}

TEST_F(Events, AFlushConsumesEverythingAndCountsNothing)
{
    script = {{OXAV_EVENT_MP_PATH_IS_DEAD, "a", nullptr}, {OXAV_EVENT_MP_PATH_IS_ALIVE, "b", nullptr}};
    // The third argument turns the flush on. Both events could have been converted, but they are
    // dropped, and the third wait finds the queue empty and ends the call.
    EXPECT_EQ(get(5, 0, 1), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(waits.size(), 3u);
}

TEST_F(Events, RefusalsAndFailedWaits)
{
    // Mode 4 is refused before the driver is asked, hence no waits.
    EXPECT_EQ(get(1, 4), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD000u);
    EXPECT_TRUE(waits.empty());

    script = {{0, "", nullptr, OXS_STATUS_INVALID_ARGUMENT}};
    // The driver's invalid-argument status is translated into the library's own error number and
    // text. The unknown-command status below is instead passed through unchanged with errStatus
    // -3.
    EXPECT_EQ(get(1, 1, 0, 5, 5), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD000u);
    EXPECT_STREQ(status.data, "Invalid Parameter");
    EXPECT_EQ(count, 0u);

    // Another driver status ends the call at once: before any event with
    // the status, after one with what was converted.
    script = {{0, "", nullptr, OXS_STATUS_UNKNOWN_COMMAND}, {OXAV_EVENT_MP_PATH_IS_DEAD, "a", nullptr}};
    EXPECT_EQ(get(3), -1);
    EXPECT_EQ(status.errStatus, -3);
    EXPECT_EQ(status.errNo, OXS_STATUS_UNKNOWN_COMMAND);
    script = {{OXAV_EVENT_MP_PATH_IS_DEAD, "a", nullptr}, {0, "", nullptr, OXS_STATUS_UNKNOWN_COMMAND}};
    // The log of waits runs on across the calls of a test, so this call is measured by the
    // difference: one wait for the event and one for the failure.
    size_t before = waits.size();
    EXPECT_EQ(get(3), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(waits.size() - before, 2u);

    // A setting change whose text names no policy cannot be converted.
    script = {{OXAV_EVENT_MP_PATH_IS_DEAD, "a", nullptr},
              {OXAV_EVENT_MP_VOL_SETTING_CHANGE, "no word", nullptr}};
    EXPECT_EQ(get(3), -1);
    EXPECT_EQ(status.errStatus, -2);
    // The count still reports the event converted before the failure, although its document was
    // discarded. A caller must look at the return value before it trusts the count.
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(text.empty());
}

TEST(EvtJsonAppend, GrowsInStepsOf1024AndRefusesNulls)
{
    // An empty buffer needs no setup beyond zeros; the first append allocates it.
    EvtJsonBuffer b{nullptr, 0, 0};
    qvmp_StatusMsg_t s;
    ASSERT_EQ(EvtJsonAppend(&b, "x", &s), 1);
    EXPECT_EQ(b.capacity, 1024u);
    // One character is already stored, so 1023 more make 1024. The terminator needs one byte
    // beyond that, which forces the second step to 2048.
    std::string piece(1023, 'y');
    ASSERT_EQ(EvtJsonAppend(&b, piece.c_str(), &s), 1);
    EXPECT_EQ(b.capacity, 2048u);
    EXPECT_EQ(b.length, 1024u);
    // Append reports failure as 0 and success as 1, while EvtJsonWriteAlert reports failure as -1,
    // so the two results cannot be tested the same way.
    EXPECT_EQ(EvtJsonAppend(nullptr, "x", &s), 0);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(EvtJsonWriteAlert(nullptr, &s), -1);
    EvtJsonFree(&b);
    EXPECT_EQ(b.text, nullptr);
}

} // namespace
} // namespace events_json_test
