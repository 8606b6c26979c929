// The changing commands over the stand-in library: the requests they send
// for the volumes a scripted reply lists, the questions and answers of
// remove and check, the latency threshold of older ESX libraries, the port
// mode widening, the reporting of results and the answer reader.
#include "fake_machine.h"
#include "mpapi_client.h"
#include "zarvomt_exec.h"
#include "zarvomt_keywords.h"

#include "oxav_mpapi/oxav_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zarvomt_manage_test
{

namespace
{

// Runs the remove, check, restore, latency threshold and port mode commands against a scripted
// library and compares the result code, the printed text and the request sent. A test fills
// g_volumes, g_volumeRows or g_pathResults, and answer() turns them into the replies of methods 2
// and 3, keeping each method 3 request in g_manageRequests. The Manage fixture empties these
// globals before a test, feeds the user's answers through zarvomtAnswerInput and captures both
// output streams. The script has to be in place before run(), because the replies are written
// while the executor works.
struct TestPath {
    const char *name;
    bool dead;
    const char *port = "FA 1a";
    uint32_t bus = 0;
    bool standby = false;
    uint8_t reason = 0;
    bool inquiry = false;
};

struct TestVolume {
    const char *pseudo;
    std::vector<TestPath> paths;
    bool unbound = false;
};

// What the stand-in answers: the volumes of method 2, the path results of
// method 3, and every method-3 request as sent (decoded).
std::vector<TestVolume> g_volumes;
// A non-empty text becomes a failed row with status -2, an empty one a row with status 0 that
// keeps the place of a device without an error.
std::vector<std::string> g_volumeRows; // a result row per device named; "" for none
// Status and text of each path result; the error number is the same for all of them, so a test
// tells results apart by status and text.
std::vector<std::pair<int32_t, const char *>> g_pathResults;
std::vector<std::string> g_manageRequests;

// Gives a request as plain XML. Text without the base64 marker at its very start comes back
// unchanged, and a null request gives an empty string.
std::string decoded(const char *request)
{
    std::string text = request ? request : "";
    if (text.rfind(QVXML_BASE64_MARKER, 0) != 0)
        return text;
    // Decoded base64 is shorter than its encoded form, so the length of the whole text is room
    // enough; the resize below then cuts the string to the bytes really written.
    std::string out(text.size(), '\0');
    size_t n = OxavUtilBase64ToUchar(text.c_str() + QVXML_MARKER_LENGTH, text.size() - QVXML_MARKER_LENGTH,
                                     reinterpret_cast<uint8_t *>(out.data()), out.size());
    out.resize(n);
    return out;
}

// Builds the method 2 reply from g_volumes and g_volumeRows. The steps are chained through ok, so
// the first failed write stops the rest and makes the reply fail.
bool write_volumes(MpapiXmlWriter *w)
{
    // A deque, because the volumes keep pointers to these entries: emplace_back leaves earlier
    // elements where they are, while a growing vector could move them and leave pvtPathInfo
    // dangling.
    std::deque<qvmp_pvtPathInfo_t> paths;
    std::vector<qvmp_pvtVolInfo_t> volumes(g_volumes.size());
    for (size_t v = 0; v < g_volumes.size(); ++v) {
        qvmp_pvtVolInfo_t &vol = volumes[v];
        memset(&vol, 0, sizeof vol);
        snprintf(vol.pseudoDevName, sizeof vol.pseudoDevName, "%s", g_volumes[v].pseudo);
        // The same array number for each volume; the last-path warning expected in the remove test
        // repeats it.
        snprintf(vol.pvtVolData.mpapArrayLine, sizeof vol.pvtVolData.mpapArrayLine, "%s", "000197600123");
        vol.pvtVolData.bLunUnbound = g_volumes[v].unbound;
        for (const TestPath &p : g_volumes[v].paths) {
            qvmp_pvtPathInfo_t &info = paths.emplace_back();
            memset(&info, 0, sizeof info);
            snprintf(info.nativeDevName, sizeof info.nativeDevName, "%s", p.name);
            // The identifier is derived from the name, c1t1d0 giving id-c1t1d0, so a test can see
            // in a request that the identifier of the right path was copied.
            snprintf(info.devIdUnion, sizeof info.devIdUnion, "id-%s", p.name);
            snprintf(info.pvtPathData.storageInterface, sizeof info.pvtPathData.storageInterface, "%s",
                     p.port);
            snprintf(info.pvtPathData.frameId, sizeof info.pvtPathData.frameId, "%s", "F1");
            info.pvtPathData.busId = p.bus;
            info.pvtPathData.bDead = p.dead;
            info.pvtPathData.bStandby = p.standby;
            info.pvtPathData.pathModeReasonCode = p.reason;
            info.pvtPathData.bInquirySucceeds = p.inquiry;
            // nPaths was zeroed by the memset above, so it serves as both the next free index and
            // the final count.
            vol.pvtPathInfo[vol.nPaths++] = &info;
        }
    }
    qvmp_InBuf_t in{};
    std::vector<qvmp_pvtErrMsg_t> rows(g_volumeRows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = qvmp_pvtErrMsg_t{g_volumeRows[i].empty() ? 0 : -2, 0x0EBAD005, {}};
        snprintf(rows[i].data, sizeof rows[i].data, "%s", g_volumeRows[i].c_str());
    }
    qvmp_OutBuf_t out{};
    out.numStatus = static_cast<uint32_t>(rows.size());
    // Without rows the pointer is null and the count 0, so the list is absent rather than pointing
    // at an empty vector.
    out.pStatus = rows.empty() ? nullptr : rows.data();
    bool ok = QvXmlWriteInt32(w, "numVols", static_cast<int32_t>(volumes.size())) &&
              QvXmlWriteArrayInfo(w, "pVolInfo", static_cast<uint32_t>(volumes.size()));
    for (uint32_t i = 0; ok && i < volumes.size(); ++i)
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &volumes[i]);
    ok = ok && qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
    qvmp_InBufFreeLists(&in);
    return ok;
}

// Builds the method 3 reply. Results go in the path status list alone; the general status list
// stays empty, so what the command reports comes from g_pathResults.
bool write_manage(MpapiXmlWriter *w)
{
    qvmp_InBuf_t in{};
    std::vector<qvmp_pvtErrMsg_t> rows(g_pathResults.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = qvmp_pvtErrMsg_t{g_pathResults[i].first, 0x81C0, {}};
        snprintf(rows[i].data, sizeof rows[i].data, "%s", g_pathResults[i].second);
    }
    qvmp_OutBuf_t out{};
    out.numPathStatus = static_cast<uint32_t>(rows.size());
    out.pPathStatus = rows.empty() ? nullptr : rows.data();
    bool ok = qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
    qvmp_InBufFreeLists(&in);
    return ok;
}

// Plays the library: the handshake is tried first, then method 2 lists volumes and method 3
// records the request and returns path results. Another method gets a null answer.
const char *answer(int32_t method, const char *request)
{
    // Static so that the returned pointer outlives the call; it holds until the next call
    // overwrites the text.
    static std::string text;
    if (zarvomttest::handshake_answer(method, text))
        return text.c_str();
    if (method == 2) {
        text = zarvomttest::command_reply("qvmp_pvtVolInfo_t_cmd", 0, write_volumes);
    } else if (method == 3) {
        // Recorded before the reply is built, so the request is kept even if writing the reply
        // fails.
        g_manageRequests.push_back(decoded(request));
        text = zarvomttest::command_reply("qvmp_pvtManageMethodInfo_t_cmd", 0, write_manage);
    } else {
        return nullptr;
    }
    return text.c_str();
}

// The text of the first leaf `name` of a document.
std::string leaf(const std::string &doc, const std::string &name)
{
    // The closing bracket or the space is part of the search, so a longer element name that merely
    // begins with this one does not match. A missing element gives an empty string.
    size_t at = doc.find("<" + name + ">");
    if (at == std::string::npos)
        at = doc.find("<" + name + " ");
    if (at == std::string::npos)
        return "";
    size_t open = doc.find('>', at) + 1;
    return doc.substr(open, doc.find('<', open) - open);
}

// Every devNames text of a request, in order.
std::vector<std::string> device_names(const std::string &doc)
{
    // Names are gathered by looking up each scripted path in the document, so they come back in
    // the order of g_volumes whatever their order in the request. Pseudo names are not looked for,
    // and the brackets around the name keep id-c1t1d0 from counting as c1t1d0.
    std::vector<std::string> names;
    for (const TestVolume &v : g_volumes)
        for (const TestPath &p : v.paths)
            if (doc.find(std::string(">") + p.name + "<") != std::string::npos)
                names.push_back(p.name);
    return names;
}

// Gives each test empty script globals, a known system code and library version, and helpers to
// build a request, answer questions and run an executor.
class Manage : public zarvomttest::BoundLibrary
{
protected:
    Manage() : BoundLibrary(answer) {}
    void SetUp() override
    {
        ZarvomtKeywordsInit();
        g_volumes.clear();
        g_volumeRows.clear();
        g_pathResults.clear();
        g_manageRequests.clear();
        zarvomtDisableXml = 0;
        zarvomtForce = 0;
        // Starting values for a system other than ESX and a 6.4 library; the latency test replaces
        // both to reach the other branch.
        zarvomtOsCode = 4;
        zarvomtLibVersion = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
        BoundLibrary::SetUp();
    }
    // The globals changed here belong to the whole process, so they are put back for tests that do
    // not use this fixture.
    void TearDown() override
    {
        BoundLibrary::TearDown();
        if (zarvomtAnswerInput)
            fclose(zarvomtAnswerInput);
        // Cleared after closing, so that a later answers() call does not close the same stream
        // twice.
        zarvomtAnswerInput = nullptr;
        zarvomtDisableXml = 1;
        zarvomtForce = 0;
        zarvomtOsCode = -1;
        ZarvomtFreeOptions();
    }
    // Scripts the user's input, one answer a line. An empty text stands for input that has already
    // ended.
    void answers(const std::string &text)
    {
        // The old stream reads straight from the buffer of input, so it is closed before the
        // string is assigned and its memory possibly replaced.
        if (zarvomtAnswerInput)
            fclose(zarvomtAnswerInput);
        input = text;
        zarvomtAnswerInput = fmemopen(input.data(), input.size(), "r");
        if (input.empty()) {
            fclose(zarvomtAnswerInput);
            // Reading the null device reports end of file at once, which is how the tests ask a
            // question nobody answers.
            zarvomtAnswerInput = fopen("/dev/null", "r");
        }
    }
    // A request for the named devices (the dispatcher's form).
    qvmp_InBuf_t devices(uint32_t cmd, std::vector<std::string> list)
    {
        // The names live in the fixture because the request only points to them; a second
        // devices() call overwrites the list an earlier request still refers to.
        names.assign(list.size(), {});
        for (size_t i = 0; i < list.size(); ++i)
            snprintf(names[i].data(), QVMP_NAME_BYTES, "%s", list[i].c_str());
        qvmp_InBuf_t in{};
        in.cmd = cmd;
        in.optionMask = ZMASK_DEV_LIST | ZMASK_DISPATCHED;
        in.numDevs = static_cast<uint32_t>(list.size());
        // Each std::array holds just its characters, so the vector is laid out like the plain
        // array of fixed-size names the request expects.
        in.devNames = reinterpret_cast<qvmp_Name_t *>(names.data());
        return in;
    }
    struct Run {
        int result;
        std::string out, err;
    };
    // Calls one executor with both streams captured. The request is taken by value, so changes to
    // its own fields do not reach the caller, though the name list behind devNames is shared.
    Run run(int (*executor)(qvmp_InBuf_t *, OxavLibError_t *), qvmp_InBuf_t in)
    {
        OxavLibError_t error{};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Run r;
        r.result = executor(&in, &error);
        r.err = testing::internal::GetCapturedStderr();
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }
    static int count(const std::string &text, const std::string &what)
    {
        // The search goes on one character after each hit, so overlapping occurrences count
        // separately.
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string input;
    std::vector<std::array<char, QVMP_NAME_BYTES>> names;
};

// One volume whose only live path is c1t1d0, and a second with two live
// paths.
void two_volumes()
{
    // c1t1d0 is the last live path of harddisk0, so removing it raises the question; either path
    // of harddisk1 can go while the other still serves. The three dead paths of harddisk0 are what
    // check has to offer.
    g_volumes = {
        {"harddisk0", {{"c1t1d0", false}, {"c1t0d0", true}, {"c0t1d0", true}, {"c0t0d0", true}}},
        {"harddisk1", {{"c1t2d0", false}, {"c0t2d0", false}}},
    };
}

// The warning appears in all five cases, but the request goes out only after y or with force. A
// refusal, q and the end of input each send nothing and still return 0.
TEST_F(Manage, RemovingTheLastLivePathAsksFirst)
{
    const char *warning =
        "Warning:Removing last active path to Volume harddisk0 of kald storage array 000197600123\n";
    const char *question = "Do you want to remove it (y/n/a/q)? ";
    struct Case {
        const char *answers;
        bool force;
        bool sent;
        int questions;
    } cases[] = {{"n\n", false, false, 1},
                 {"y\n", false, true, 1},
                 {"q\n", false, false, 1},
                 {"", false, false, 1},
                 {"", true, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.answers) + (c.force ? " force" : ""));
        two_volumes();
        g_manageRequests.clear();
        answers(c.answers);
        qvmp_InBuf_t in = devices(ZOP_REMOVE, {"c1t1d0"});
        // Force is given through the request's option mask here, while zarvomtForce stays 0.
        if (c.force)
            in.optionMask |= ZMASK_FORCE;
        Run r = run(cmdRemove, in);
        EXPECT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(count(r.out, warning), 1) << r.out;
        EXPECT_EQ(count(r.out, question), c.questions);
        // An assertion that ends the test, since the lines below read the first request.
        ASSERT_EQ(g_manageRequests.size(), c.sent ? 1u : 0u);
        if (!c.sent)
            continue;
        const std::string &doc = g_manageRequests[0];
        EXPECT_EQ(leaf(doc, "cmd"), "7");
        EXPECT_EQ(leaf(doc, "numDevs"), "1");
        EXPECT_EQ(device_names(doc), std::vector<std::string>{"c1t1d0"});
        // A path removed by name is sent with its identifier and a non-zero magic; the pseudo name
        // test below expects the magic to be 0.
        EXPECT_NE(doc.find("id-c1t1d0"), std::string::npos);
        EXPECT_EQ(leaf(doc, "OxsDevIdMagic"), "4f78734465764964");
    }
}

// Although harddisk0 has a single live path, naming the whole device gives neither warning nor
// question. The request carries the pseudo name itself as one device instead of its four paths.
TEST_F(Manage, APseudoNameRemovesTheWholeDeviceWithoutAQuestion)
{
    two_volumes();
    answers("");
    Run r = run(cmdRemove, devices(ZOP_REMOVE, {"harddisk0"}));
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(g_manageRequests.size(), 1u);
    EXPECT_EQ(leaf(g_manageRequests[0], "numDevs"), "1");
    EXPECT_NE(g_manageRequests[0].find(">harddisk0<"), std::string::npos);
    EXPECT_EQ(leaf(g_manageRequests[0], "OxsDevIdMagic"), "0");
}

// Each device of the list is its volume's: a path name puts only that path
// forward, with its own last-path question, whichever place it has.
TEST_F(Manage, EveryNamedPathOfAListIsCheckedOnItsOwn)
{
    g_volumes = {
        {"harddisk1", {{"c1t2d0", false}, {"c0t2d0", false}}},
        {"harddisk0", {{"c1t1d0", false}, {"c1t0d0", true}}},
    };
    // One answer is enough: c1t2d0 has a live sibling and raises no question, while c1t1d0 is the
    // last live path of harddisk0 and is declined. The request therefore keeps c1t2d0 alone.
    answers("n\n");
    Run r = run(cmdRemove, devices(ZOP_REMOVE, {"c1t2d0", "c1t1d0"}));
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(count(r.out, "Do you want to remove it"), 1);
    ASSERT_EQ(g_manageRequests.size(), 1u);
    EXPECT_EQ(device_names(g_manageRequests[0]), std::vector<std::string>{"c1t2d0"});
}

TEST_F(Manage, RemovalByAnHbaNoPathUsesNamesTheDevice)
{
    two_volumes();
    answers("");
    qvmp_InBuf_t in = devices(ZOP_REMOVE, {"harddisk1"});
    in.optionMask |= ZMASK_HBA_LIST;
    in.numHbas = 1;
    // The scripted paths stay on bus 0, so 7 matches none of them and the command stops with
    // result 2 before a request is sent.
    in.hbaNums[0] = 7;
    Run r = run(cmdRemove, in);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.err, "ERROR: Bad hba value 7 or not associated with dev harddisk1.\n");
    EXPECT_TRUE(g_manageRequests.empty());
}

// The volume information answers each named device in its place, an
// unknown one with a row of its own.
TEST_F(Manage, AnUnknownDeviceIsSaidByItsRowAndTheOthersGoOn)
{
    const char *bad = "Bad dev value harddisk99, or not under Quorvanel control.";
    // A volume with an empty name and no paths fills the place of the unknown device; its row says
    // why.
    g_volumes = {{"", {}}};
    g_volumeRows = {bad};
    answers("");
    Run alone = run(cmdRemove, devices(ZOP_REMOVE, {"harddisk99"}));
    EXPECT_EQ(alone.result, 2);
    EXPECT_EQ(alone.err, std::string("\nERROR: ") + bad + "\n");
    EXPECT_TRUE(g_manageRequests.empty());

    g_volumes = {{"", {}}, {"harddisk1", {{"c1t2d0", false}, {"c0t2d0", false}}}};
    // Rows and volumes match by position: the first pair reports harddisk99, the second has an
    // empty row and is processed normally. The error is still printed, but the result is 0 because
    // one device could be handled.
    g_volumeRows = {bad, ""};
    Run two = run(cmdRemove, devices(ZOP_REMOVE, {"harddisk99", "c1t2d0"}));
    EXPECT_EQ(two.result, 0) << two.err;
    EXPECT_EQ(two.err, std::string("\nERROR: ") + bad + "\n");
    ASSERT_EQ(g_manageRequests.size(), 1u);
    EXPECT_EQ(device_names(g_manageRequests[0]), std::vector<std::string>{"c1t2d0"});
}

TEST_F(Manage, CheckOffersEachDeadPathAndAsksAgainUntilTheAnswerIsOneOfFour)
{
    two_volumes();
    // c1t0d0 uses up yes, the empty line, x and y, which makes four questions; c0t1d0 takes n, one
    // question; c0t0d0 rejects none and takes q, two more. A whole word is refused even when its
    // first letter would be valid.
    answers("yes\n\nx\ny\nn\nnone\nq\n");
    Run r = run(cmdCheck, devices(ZOP_CHECK, {"harddisk0"}));
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(count(r.out, "Warning: kald device path c1t0d0 is currently dead.\n"), 1);
    EXPECT_EQ(count(r.out, "Warning: kald device path c0t1d0 is currently dead.\n"), 1);
    EXPECT_EQ(count(r.out, "Warning: kald device path c0t0d0 is currently dead.\n"), 1);
    EXPECT_EQ(count(r.out, "Do you want to remove it (y/n/a/q)? "), 4 + 1 + 2);
    // The q at the third path ends the asking but does not cancel the earlier y, so c1t0d0 is
    // still removed.
    ASSERT_EQ(g_manageRequests.size(), 1u);
    const std::string &doc = g_manageRequests[0];
    EXPECT_EQ(device_names(doc), std::vector<std::string>{"c1t0d0"});
    EXPECT_EQ(leaf(doc, "cmd"), "1");
    EXPECT_EQ(leaf(doc, "optionMask"), "4");
}

TEST_F(Manage, CheckWithReconfigOffersOnlyMisconfiguredPathsOfBoundVolumes)
{
    // The last field lets an inquiry succeed on a dead path, which is what makes it misconfigured.
    // c0t1d0 is dead without it, and c1t2d0 has it but sits on an unbound volume, so c1t0d0 alone
    // is offered.
    g_volumes = {
        {"harddisk0", {{"c1t1d0", false}, {"c1t0d0", true, "FA 1a", 0, false, 0, true}, {"c0t1d0", true}}},
        {"harddisk1", {{"c1t2d0", true, "FA 1a", 0, false, 0, true}}, true},
    };
    answers("a\n");
    qvmp_InBuf_t in = devices(ZOP_CHECK, {"harddisk0", "harddisk1"});
    in.optionMask |= ZMASK_RECONFIG;
    Run r = run(cmdCheck, in);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out, "Warning: kald device path c1t0d0 is currently misconfigured.\n"
                     "Do you want to reconfigure it (y/n/a/q)? ");
    ASSERT_EQ(g_manageRequests.size(), 1u);
    EXPECT_EQ(device_names(g_manageRequests[0]), std::vector<std::string>{"c1t0d0"});
    // The 4 that a plain check sends, with 32 added for this mode.
    EXPECT_EQ(leaf(g_manageRequests[0], "optionMask"), "36");
}

// System code 1 with library 5.6 gets seconds rounded to the nearest: 1499 gives 1 and 1500 gives
// 2. A 5.8 library, or another system with the same 5.6 library, gets the milliseconds unchanged.
TEST_F(Manage, OlderEsxLibrariesTakeTheLatencyThresholdInRoundedSeconds)
{
    struct Case {
        int os;
        uint32_t minor;
        uint32_t ms;
        const char *sent;
    } cases[] = {{1, 6, 1499, "1"}, {1, 6, 1500, "2"}, {1, 8, 1500, "1500"}, {4, 6, 1500, "1500"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        g_manageRequests.clear();
        zarvomtOsCode = c.os;
        zarvomtLibVersion = OxavVersionInfo_t{5, static_cast<int32_t>(c.minor), 0, 0, 0, 0};
        qvmp_InBuf_t in{};
        in.cmd = ZOP_LATENCY_THRESHOLD;
        in.setVal = c.ms;
        Run r = run(cmdManageMp, in);
        EXPECT_EQ(r.result, 0) << r.err;
        ASSERT_EQ(g_manageRequests.size(), 1u);
        EXPECT_EQ(leaf(g_manageRequests[0], "setVal"), c.sent);
    }
}

TEST_F(Manage, APortModeGoesToEveryPathOfThePortOnlyWhenOneIsInStandbyForAReason)
{
    // The reason of the standby path c0t2d0 decides. With 0 the request names just the given path
    // and carries force, which the test did not ask for. With 1 it names both paths on port FA 1a
    // without force; c0t1d0 is on FA 2a and stays out.
    for (uint8_t reason : {0, 1}) {
        SCOPED_TRACE(reason);
        g_volumes = {
            {"harddisk0", {{"c0t0d0", false}, {"c0t1d0", false, "FA 2a"}}},
            {"harddisk1", {{"c0t2d0", false, "FA 1a", 0, true, reason}}},
        };
        g_manageRequests.clear();
        qvmp_InBuf_t in = devices(ZOP_PORT_MODE, {"c0t0d0"});
        in.setVal = 1;
        Run r = run(cmdSetPortMode, in);
        EXPECT_EQ(r.result, 0) << r.err;
        ASSERT_EQ(g_manageRequests.size(), 1u);
        const std::string &doc = g_manageRequests[0];
        EXPECT_EQ(leaf(doc, "cmd"), "33");
        if (reason == 0) {
            // Tests the force bit alone, since the mask may hold others.
            EXPECT_EQ(std::stoul(leaf(doc, "optionMask")) & ZMASK_FORCE, ZMASK_FORCE);
            EXPECT_EQ(device_names(doc), std::vector<std::string>{"c0t0d0"});
        } else {
            EXPECT_EQ(leaf(doc, "optionMask"), "4");
            EXPECT_EQ(device_names(doc), (std::vector<std::string>{"c0t0d0", "c0t2d0"}));
        }
    }
}

TEST_F(Manage, PathWarningsArePrintedUnlessForceWasGivenToRestore)
{
    // The status is -3 here and in the failing case below, so the text decides: one beginning with
    // Warning: keeps the result at 0, another is reported as an error with result 2.
    g_pathResults = {{-3, "Warning: Device harddisk0 bus 0 path c0t0d0 is currently dead."}};
    for (int force : {0, 1}) {
        SCOPED_TRACE(force);
        zarvomtForce = force;
        qvmp_InBuf_t in{};
        in.cmd = ZOP_RESTORE;
        Run r = run(cmdManageMp, in);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, force ? "" : "Warning: Device harddisk0 bus 0 path c0t0d0 is currently dead.\n");
    }
    // zarvomtForce is still 1 from the last pass of the loop, so this also shows that force does
    // not silence a real error.
    g_pathResults = {{-3, "Cannot remove device that is in use: c0t0d0"}};
    qvmp_InBuf_t in{};
    in.cmd = ZOP_REMOVE;
    Run r = run(cmdManageMp, in);
    EXPECT_EQ(r.result, 2);
    EXPECT_NE(r.err.find("ERROR: Cannot remove device that is in use: c0t0d0"), std::string::npos);
}

// A line may end with a newline or with the input. The longest accepted one has 1023 characters;
// at 1024 without a newline the reader gives up, still reporting the first character and the
// count.
TEST(Answers, ReadsTheFirstCharacterOfALineAndRefusesAnEndlessOne)
{
    struct Case {
        std::string text;
        int result;
        char first;
        uint32_t length;
    } cases[] = {
        {"y\n", 0, 'y', 1},
        {"yes\n", 0, 'y', 3},
        {"\n", 0, '\0', 0},
        {"ab", 0, 'a', 2},
        {"", -1, '\0', 0},
        {std::string(1023, 'n') + "\n", 0, 'n', 1023},
        {std::string(1024, 'n'), static_cast<int>(ZARVOMT_ANSWER_TOO_LONG), 'n', 1024},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        FILE *in = c.text.empty() ? fopen("/dev/null", "r") : fmemopen(c.text.data(), c.text.size(), "r");
        ASSERT_NE(in, nullptr);
        // Values no case expects, so a reader that left its outputs unset at the end of input
        // would be noticed.
        char first = 'z';
        uint32_t length = 99;
        OxavLibError_t error{};
        EXPECT_EQ(ZarvomtReadAnswer(in, &first, &length, &error), c.result);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(length, c.length);
        // A positive result means the error block was filled in; the plain end of input returns -1
        // and is not checked for it.
        if (c.result > 0) {
            EXPECT_EQ(error.errStatus, -11);
            EXPECT_EQ(error.errCode, 0x0EBAD000u);
        }
        fclose(in);
    }
}

} // namespace
} // namespace zarvomt_manage_test
