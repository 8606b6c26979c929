// The saved configuration over the stand-in library, every request
// recorded: the saved file compared with its fixture, and the older line
// form's conversion (which requests it sends, with what, and which texts it
// gives for the files it refuses).
#include "fake_machine.h"
#include "mpapi_client.h"
#include "qv_loadsave.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv_loadsave_test
{

namespace
{

using zarvomttest::FakeMachine;
using zarvomttest::reply_doc;

// Drives the save, the load and the older form's converter against a scripted library and judges
// them mainly by the requests they send. answer() decodes each request, stores it in g_requests
// unless it asks for the version or the capabilities, and builds a reply whose status word and
// lists depend on the method number. The fixture connects before each test, at minor version 4
// unless the test reconnects, and resets the globals that answer() reads. Tests of the older form
// build their text with line() and its wrappers, run it through load_old(), and then look at
// standard error, g_requests and zarvomtLoadPending.
struct Request {
    int32_t method;
    std::string doc;
};
std::vector<Request> g_requests;
// The minor version put into each reply; connect() sets it before connecting, so it also decides
// which version is negotiated.
uint32_t g_minor = 4;
int32_t g_failMethod = 0; // a method whose replies carry status word -1
std::string g_noticeFile; // where method 20's start and end notices are appended

std::string decode(const char *text)
{
    std::string t(text);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. Text without the marker is returned as it came.
    if (t.rfind(QVXML_BASE64_MARKER, 0) != 0)
        return t;
    std::string body = t.substr(QVXML_MARKER_LENGTH);
    // The decoded bytes are fewer than the characters they come from, so the body's length is
    // enough room.
    std::string doc(body.size(), '\0');
    size_t n =
        OxavUtilBase64ToUchar(body.data(), body.size(), reinterpret_cast<uint8_t *>(doc.data()), doc.size());
    return doc.substr(0, n);
}

// Indexed by method number minus 9, so the order must follow methods 9 to 12: volumes, array
// ports, extensions, global record.
const char *kCommands[] = {"qvmp_pvtVols_PersistData", "qvmp_pvtArrPorts_PersistData_t",
                           "qvmp_pvtMp_ExtsPersistData_t", "qvmp_pvtMp_GlobalPersistData_t"};

// The persist methods' replies: one two-path volume, one array with one
// port, one extension and a global record.
bool write_lists(MpapiXmlWriter *w, int32_t method)
{
    // The records live on this function's stack and point at one another, the volume at its path
    // and the array at its port. That works because the document is written before the function
    // returns.
    qvmp_pvtPath_PersistData_t path{};
    strcpy(path.OxsDevIdUnion, "AAAA");
    strcpy(path.InqBlob, "BBBB");
    strcpy(path.pathName, "harddisk7");
    path.bStandby = 1;
    qvmp_pvtVol_PersistData_t vol{};
    strcpy(vol.OxsDiskIdUnion, "AgAAAAAAAAA=");
    strcpy(vol.pseudoDevName, "harddisk1");
    strcpy(vol.lamName, "kald");
    vol.policy = 3;
    vol.nPaths = 1;
    vol.paths[0] = &path;
    qvmp_pvtVols_PersistData_t vols{1, &vol};
    qvmp_pvtPort_PersistData_t port{};
    strcpy(port.arrayPortId, "UFBQ");
    port.wtQueueDepth = 32;
    qvmp_pvtArrPort_PersistData_t array{};
    // Vendor and product are padded with blanks to 8 and 16 characters, unlike the older line
    // form, whose test lines carry the bare names.
    strcpy(array.vendorId, "OXA     ");
    strcpy(array.productId, "KALDERION       ");
    strcpy(array.sssn, "U1NT");
    strcpy(array.lamName, "kald");
    array.nPorts = 1;
    array.ports = &port;
    qvmp_pvtArrPorts_PersistData_t arrays{1, &array};
    qvmp_pvtMp_ExtPersistData_t ext{};
    strcpy(ext.arrayExtName, "Mp");
    strcpy(ext.lamName, "kald");
    ext.pathLatencyThreshold = 30000;
    qvmp_pvtMp_ExtsPersistData_t exts{1, &ext};
    qvmp_pvtMp_GlobalPersistData_t global{};
    global.version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
    global.msecsPmiInterval = 60000;
    global.nSamples = 3;
    // Switched on so that its absence from the saved file shows the save removed it, and not that
    // there was nothing to write.
    global.bAutoHostRegEnable = 1;
    // The caller lets only methods 9 to 12 through, so the default branch stands for method 12.
    switch (method) {
    case 9:
        return qvmp_PvtVolsPersistDataStruct2Xml(w, "pVolsPersistInfo", &vols);
    case 10:
        return qvmp_PvtArrPortsPersistDataStruct2Xml(w, &arrays);
    case 11:
        return qvmp_PvtMpExtsPersistDataStruct2Xml(w, "AllExtsData", &exts);
    default:
        return qvmp_PvtMpGlobalPersistDataStruct2Xml(w, "pMpGlobalPersistData", &global);
    }
}

const char *answer(int32_t method, const char *request)
{
    // The caller gets a pointer into this string, so it has to survive the return; the next call
    // overwrites it.
    static std::string text;
    if (method == -1) {
        text = reply_doc(g_minor, [](MpapiXmlWriter *) { return true; });
        return text.c_str();
    }
    if (method == 7) {
        text = zarvomttest::capabilities_doc();
        return text.c_str();
    }
    // Reached only by methods other than -1 and 7, so connecting leaves nothing in the list, and a
    // test can count the requests of its own operation.
    g_requests.push_back({method, decode(request)});
    if (method == 20 && !g_noticeFile.empty()) {
        bool start = g_requests.back().doc.find("<Status>1</Status>") != std::string::npos;
        // Opened for appending and closed again for each notice, so that several processes can
        // write to one file and each line is on disk before the work goes on.
        if (FILE *f = fopen(g_noticeFile.c_str(), "a")) {
            fputs(start ? "start\n" : "end\n", f);
            fclose(f);
        }
        // A load's work between its notices, long enough for another load
        // to reach its lock.
        if (start)
            usleep(20000);
    }
    const char *command = method >= 9 && method <= 12 ? kCommands[method - 9] : "qvmp_pvtMp_CmdStatus_t";
    // The elements are written in the order the client reads them. A method that is to fail still
    // gets a complete reply, with only its status word at -1, so the failure comes from the
    // library's answer and not from a parse error.
    text = reply_doc(g_minor, [&](MpapiXmlWriter *w) {
        qvmp_StatusMsg_t s{};
        s.version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
        strcpy(s.operatingSystem, "WINDOWS");
        qvmp_ConfigId_t id{1, 2, 3};
        qvmp_InBuf_t in{};
        qvmp_OutBuf_t out{};
        return QvXmlWriteSubSectionVersion(w, "MpapiLibrary", 0, 1) &&
               QvXmlWriteSubSectionVersion(w, command, 0, 1) && qvmp_StatusMsgStruct2Xml(w, &s) &&
               qvmp_ConfigIdStruct2Xml(w, &id) &&
               QvXmlWriteInt32(w, "qvmp_Status_t", method == g_failMethod ? -1 : 0) &&
               (method < 9 || method > 12 || write_lists(w, method)) && qvmp_InBufStruct2Xml(w, &in) &&
               qvmp_OutBufStruct2Xml(w, &out) && QvXmlEndElement(w, command) &&
               QvXmlEndElement(w, "MpapiLibrary");
    });
    return text.c_str();
}

size_t occurrences(const std::string &text, const std::string &word)
{
    size_t n = 0;
    // The search moves on by one character after each hit, which would count overlapping matches;
    // the element tags searched for here cannot overlap.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

class LoadSave : public testing::Test
{
protected:
    // Prepares the fake, connects at the given minor version and clears what earlier tests left in
    // the globals. A test that wants another version has to close the library first, as the
    // version-two test does by calling TearDown().
    void connect(uint32_t minor)
    {
        g_minor = minor;
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        // Has to precede the next line, because it clears the callback pointer together with the
        // counters.
        memset(fake, 0, sizeof *fake);
        fake->answer = answer;
        qvmp_StatusMsg_t status;
        int context = 0;
        ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
        g_requests.clear();
        g_failMethod = 0;
        g_noticeFile.clear();
        // This variable belongs to the loading code and not to the test, so a failed load in one
        // test would otherwise still show in the next.
        zarvomtLoadPending = 0;
    }
    // A saved file of the stand-in's lists at `name` (a drive path).
    void save_to(const char *name)
    {
        qvmp_InBuf_t in{};
        in.cmd = 9;
        OxavLibError_t error{};
        ASSERT_EQ(ZarvomtSave(name, &in, 0, &error), 0) << error.errMsg;
        // The requests of the save are dropped, so that the test that follows counts only those of
        // its load.
        g_requests.clear();
    }
    void SetUp() override { connect(4); }
    void TearDown() override
    {
        qvmp_StatusMsg_t status;
        MpapiLibraryClose(&status);
    }
    // The older form's text run through the converter; standard error.
    std::string load_old(std::string text)
    {
        qvmp_InBuf_t in{};
        in.cmd = 6;
        OxavLibError_t error{};
        testing::internal::CaptureStderr();
        zarvomtLoadOldText(text.data(), &in, &error);
        return testing::internal::GetCapturedStderr();
    }
    // Returns copies, in the order they were sent, so a test may clear g_requests afterwards and
    // keep its result.
    std::vector<Request> sent(int32_t method)
    {
        std::vector<Request> out;
        for (const Request &r : g_requests)
            if (r.method == method)
                out.push_back(r);
        return out;
    }
    std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    FakeMachine machine;
    FakeMpapi *fake = nullptr;
};

// ---- the saved file -------------------------------------------------------------------------------

const char kSavedFile04[] = R"(<?xml version="1.0" encoding="ISO-8859-1"?>

<application>
 <XMLInterfaceVersion>
  <major type="UINT32">0</major>
  <minor type="UINT32">4</minor>
 </XMLInterfaceVersion>
 <volumes_data>
  <qvmp_pvtVols_PersistData_t>
   <nVols_ArrayInfo>
    <nVols_Array_Count>1</nVols_Array_Count>
   </nVols_ArrayInfo>
   <pVolPersist>
    <qvmp_pvtVol_PersistData_t>
     <!--Volume #1 of 1-->
     <OxsDiskIdUnion>AgAAAAAAAAA=</OxsDiskIdUnion>
     <nPaths>1</nPaths>
     <pseudoDevName>harddisk1</pseudoDevName>
     <frameId></frameId>
     <logicDeviceId></logicDeviceId>
     <lamName>kald</lamName>
     <policy>3</policy>
     <bThrottleWrites>0</bThrottleWrites>
     <bNoAutoRestoreIfAllPathsDead>0</bNoAutoRestoreIfAllPathsDead>
     <bIsBigEndian>0</bIsBigEndian>
     <volStreamIOThreshold>0</volStreamIOThreshold>
     <pvtPathInfo_ArrayInfo>
      <pvtPathInfo_Array_Count>1</pvtPathInfo_Array_Count>
     </pvtPathInfo_ArrayInfo>
     <pPvtPathPersistData>
)";

TEST_F(LoadSave, TheSavedFileHoldsTheFourSectionsInOrderWithoutTheHostRegistrationSwitch)
{
    std::string file = "C:\\saved.xml";
    qvmp_InBuf_t in{};
    in.cmd = 9;
    OxavLibError_t error{};
    ASSERT_EQ(ZarvomtSave(file.c_str(), &in, 0, &error), 0) << error.errMsg;
    // The drive path C:\saved.xml is the file fs/C/saved.xml below the machine's directory, which
    // lets the test read it directly.
    std::string text = slurp(machine.dir + "/fs/C/saved.xml");
    // Only the beginning is compared, up to the start of the path list; the checks below look at
    // the rest piece by piece.
    ASSERT_EQ(text.rfind(kSavedFile04, 0), 0u) << text;
    size_t v = text.find("<volumes_data>"), a = text.find("<arrayPorts_data>"),
           e = text.find("<extensions_data>"), g = text.find("<global_data>");
    // A missing section would be at npos, the largest value, so this chain of comparisons proves
    // both the order and that all four are there.
    EXPECT_TRUE(v < a && a < e && e < g && g != std::string::npos) << text;
    EXPECT_NE(text.find("<!--ArrayPort #1 of 1-->"), std::string::npos);
    EXPECT_LT(text.find("<!--Extension #1 of 1-->"), text.find("<EachExt>"));
    EXPECT_EQ(text.find("bAutoHostRegEnable"), std::string::npos);
    // The element that wraps each library reply must not be carried over into the file.
    EXPECT_EQ(text.find("MpapiLibrary"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(machine.dir + "/fs/C/saved.xml.tmp"));
    // Any file left there has to end in .xml, which rules out a lock file as well as a temporary
    // one under another name.
    for (const auto &entry : std::filesystem::directory_iterator(machine.dir + "/fs/C"))
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".xml") << entry.path();
    EXPECT_EQ(sent(9).size(), 1u);
    EXPECT_EQ(sent(12).size(), 1u);
}

TEST_F(LoadSave, AtVersionTwoEveryLeafIsTypedAndTabsIndent)
{
    // Closes the connection that SetUp made at version 4, so that the new one can negotiate
    // version 2.
    TearDown();
    connect(2);
    qvmp_InBuf_t in{};
    in.cmd = 9;
    OxavLibError_t error{};
    ASSERT_EQ(ZarvomtSave("C:\\saved2.xml", &in, 0, &error), 0) << error.errMsg;
    std::string text = slurp(machine.dir + "/fs/C/saved2.xml");
    EXPECT_NE(text.find("\n\t<volumes_data>"), std::string::npos) << text;
    // At this version each leaf holds an empty xvl element naming its type before the value, where
    // version 4 writes the bare value.
    EXPECT_NE(text.find("<policy><xvl type=\"INT32\"/>3</policy>"), std::string::npos) << text;
    EXPECT_NE(text.find("<pathName><xvl type=\"TEXT\"/>harddisk7</pathName>"), std::string::npos) << text;
    EXPECT_EQ(text.find("bAutoHostRegEnable"), std::string::npos);
}

TEST_F(LoadSave, ALongNameEndsTheSaveWithoutAWord)
{
    // Three characters of drive and 249 of name make 252. The name is refused before any request
    // is sent, with result 2 and nothing on standard error.
    std::string file = "C:\\" + std::string(249, 'n');
    qvmp_InBuf_t in{};
    OxavLibError_t error{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZarvomtSave(file.c_str(), &in, 0, &error), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_requests.empty());
}

TEST_F(LoadSave, AFailedRenameLeavesTheOldNameAsItWasAndNoTemporaryFile)
{
    // A directory already has the target's name, and a file cannot be renamed over a directory, so
    // the save gets through its writing and fails at the last step.
    std::filesystem::create_directories(machine.dir + "/fs/C/taken.xml");
    qvmp_InBuf_t in{};
    in.cmd = 9;
    OxavLibError_t error{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZarvomtSave("C:\\taken.xml", &in, 0, &error), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.errCode, 0x0EBAD00Du);
    EXPECT_TRUE(std::filesystem::is_directory(machine.dir + "/fs/C/taken.xml"));
    // The temporary file has to be removed on this path too, since no rename took it away.
    for (const auto &entry : std::filesystem::directory_iterator(machine.dir + "/fs/C"))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(LoadSave, AnyFailedRequestOfALoadFailsItAndTheLaterSectionsAreStillSent)
{
    save_to("C:\\cfg.xml");
    // The global record, the volumes and the array ports are made to fail in turn. Each time the
    // extensions must still be sent once and both notices of method 20 must go out, so the library
    // always hears that the load has ended, even though the load returns -1.
    for (int32_t failing : {12, 9, 10}) {
        g_requests.clear();
        g_failMethod = failing;
        qvmp_InBuf_t in{};
        in.cmd = 6;
        OxavLibError_t error{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarvomtLoad("C:\\cfg.xml", 0, &in, &error), -1) << failing;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(sent(11).size(), 1u) << failing;
        EXPECT_EQ(sent(20).size(), 2u) << failing;
    }
    // The same file loads cleanly once the library stops refusing, so the failures above came from
    // the replies alone.
    g_failMethod = 0;
    g_requests.clear();
    qvmp_InBuf_t in{};
    in.cmd = 6;
    OxavLibError_t error{};
    EXPECT_EQ(zarvomtLoad("C:\\cfg.xml", 0, &in, &error), 0) << error.errMsg;
    EXPECT_FALSE(std::filesystem::exists(machine.dir + "/fs/C/cfg.xml.lock"));
}

TEST_F(LoadSave, ThreeOverlappingLoadsNeverRunTwoAtOnce)
{
    save_to("C:\\cfg.xml");
    // Set before the forks so that each child inherits it. A child's g_requests are its own copy,
    // which is why the order of events has to go through a shared file.
    g_noticeFile = machine.dir + "/notices";
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qvmp_InBuf_t in{};
            in.cmd = 6;
            OxavLibError_t error{};
            // Leaves the child at once and without running destructors or exit handlers, so it
            // cannot take down the fixture or carry on with the rest of the tests. The load's
            // outcome travels in the exit code.
            _exit(zarvomtLoad("C:\\cfg.xml", 0, &in, &error) == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two loads running together would put two starts in a row. Strict alternation shows that each
    // one sent its end notice before the next sent its start.
    EXPECT_EQ(slurp(g_noticeFile), "start\nend\nstart\nend\nstart\nend\n");
    EXPECT_FALSE(std::filesystem::exists(machine.dir + "/fs/C/cfg.xml.lock"));
}

// ---- the older line form ------------------------------------------------------------------------

// Fields joined by ':' with the given ones set, the rest empty.
std::string line(const std::string &tag, std::map<int, std::string> fields, int last)
{
    std::string out = tag;
    for (int n = 1; n <= last; ++n)
        out += ":" + (fields.count(n) ? fields[n] : std::string());
    return out + "\n";
}

// Field 1 is the key that path lines repeat in their field 5; field 13 is the owner and field 18
// the lam, which together decide how the volume is identified.
std::string volume_line(const std::string &key, const char *owner = "Mp", const char *lam = "kald")
{
    return line("volume", {{1, key}, {3, "3"}, {10, "harddisk1"}, {13, owner}, {18, lam}, {27, "0"}}, 28);
}

// The inquiry text must be 340 characters long to fill its 255 bytes; a caller may pass another
// text to replace the default.
std::string path_line(const std::string &key, const std::string &inquiry = std::string(340, '?'))
{
    return line("path", {{2, "harddisk9"}, {5, key}, {8, "1"}, {26, inquiry}, {32, std::string(128, '0')}},
                33);
}

// Field 6 is the serial that groups port lines into arrays, and field 2 the port's own id.
std::string port_line(const std::string &serial, const std::string &port)
{
    return line("arrPort", {{2, port}, {3, "16"}, {4, "OXA"}, {5, "KALDERION"}, {6, serial}, {8, "kald"}}, 9);
}

// Field 6 is the latency threshold; the tests vary only this one and keep the other fields fixed.
std::string ext_line(const std::string &threshold)
{
    return line("mpext_cfg", {{2, "Mp"}, {3, "0"}, {4, "kald"}, {5, "1"}, {6, threshold}, {7, "0"}}, 8);
}

const std::string kKey = "0123456789abcdef";
const std::string kSerial = std::string(40, 'a');

TEST_F(LoadSave, AFileOfTheVersionLineOnlySendsNothing)
{
    // A version line with nothing after it is a valid file: no error text, no request, and nothing
    // left pending.
    EXPECT_EQ(load_old("global:version:1\n"), "");
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(zarvomtLoadPending, 0u);
}

TEST_F(LoadSave, FourteenExtensionLinesAreFourteenRequests)
{
    std::string text = "global:version:1\n";
    // The lines are identical on purpose: equal lines are neither merged nor skipped, and each
    // becomes a request of its own.
    for (int i = 0; i < 14; ++i)
        text += ext_line("0");
    EXPECT_EQ(load_old(text), "");
    EXPECT_EQ(sent(11).size(), 14u);
    EXPECT_EQ(zarvomtLoadPending, 0u);
}

TEST_F(LoadSave, ThresholdsOfOneToAnHourAreSecondsOthersAreSentAsTheyStand)
{
    // The request carries hexadecimal numbers. A field of 30 is taken as seconds, so 30000
    // milliseconds are sent as 7530; 0 stays 0; 5000 is above the 3600 seconds of an hour and goes
    // out unchanged as 1388.
    struct Case {
        const char *field, *sent;
    } cases[] = {{"30", ">7530<"}, {"0", ">0<"}, {"5000", ">1388<"}};
    for (const Case &c : cases) {
        g_requests.clear();
        load_old("global:version:1\n" + ext_line(c.field));
        ASSERT_EQ(sent(11).size(), 1u);
        std::string doc = sent(11)[0].doc;
        size_t at = doc.find("<pathLatencyThreshold");
        ASSERT_NE(at, std::string::npos) << doc;
        // Looking at just 60 characters from the tag onwards keeps a value belonging to a later
        // element from matching.
        EXPECT_NE(doc.substr(at, 60).find(c.sent), std::string::npos)
            << c.field << ": " << doc.substr(at, 60);
    }
}

TEST_F(LoadSave, VolumesWithoutArrayPortsAreCorruptOrMissing)
{
    std::string err = load_old("global:version:1\n" + volume_line(kKey) + path_line(kKey) + ext_line("0"));
    EXPECT_EQ(err, "ERROR: Configuration data is corrupt or missing.\n\n");
    // The volume has already been sent when the port lines turn out to be missing. The conversion
    // stops there, so the extension line is not sent and the pending mark stays set.
    EXPECT_EQ(sent(9).size(), 1u);
    EXPECT_EQ(sent(11).size(), 0u);
    EXPECT_NE(zarvomtLoadPending, 0u);
}

TEST_F(LoadSave, PathsOfAnotherKeyAndPortsOfAnotherSerialAreLeftOut)
{
    // The second path line has a key that no volume has. The port lines alternate between two
    // serials, so the two that belong together are not neighbours.
    std::string text = "global:version:1\n" + volume_line(kKey) + path_line(kKey) + path_line("ffff") +
                       port_line(kSerial, std::string(32, '1')) +
                       port_line(std::string(40, 'b'), std::string(32, '2')) +
                       port_line(kSerial, std::string(32, '3')) + ext_line("0");
    EXPECT_EQ(load_old(text), "");
    ASSERT_EQ(sent(9).size(), 1u);
    EXPECT_EQ(occurrences(sent(9)[0].doc, "<qvmp_pvtPath_PersistData_t>"), 1u) << sent(9)[0].doc;
    // The first array takes the two lines of its serial; the other serial is
    // an array of its own.
    ASSERT_EQ(sent(10).size(), 2u);
    EXPECT_EQ(occurrences(sent(10)[0].doc, "<qvmp_pvtPort_PersistData_t>"), 2u) << sent(10)[0].doc;
    EXPECT_EQ(sent(11).size(), 1u);
}

TEST_F(LoadSave, AMalvineVolumeOfTheAaOwnerIsIdentifiedAsAp)
{
    uint8_t identity[64];
    std::string digits(80, '0');
    // The owner's name is written as text from byte 4 of the identity. Mpaa turns into Mpap only
    // together with the lam malvine; with another lam it stays, and an owner that is not known
    // gives 1 and no identity to rely on.
    ASSERT_EQ(zarvomtLoadVolumeId(volume_line(digits, "Mpaa", "malvine").c_str(), identity), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(identity + 4), "Mpap");
    ASSERT_EQ(zarvomtLoadVolumeId(volume_line(digits, "Mpaa", "hitachi").c_str(), identity), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(identity + 4), "Mpaa");
    EXPECT_EQ(zarvomtLoadVolumeId(volume_line(digits, "Other", "kald").c_str(), identity), 1);
}

TEST_F(LoadSave, AnInquiryOf340CharactersFillsTheWholeBuffer)
{
    uint8_t bytes[255];
    // Four characters make three bytes, so 340 characters make exactly 255. Checking byte 254
    // shows that the last group is converted too and not dropped at the buffer's end.
    EXPECT_EQ(zarvomtLoadAsciiToBin(std::string(340, '~').c_str(), bytes, sizeof bytes), 255);
    EXPECT_EQ(bytes[254], 0xFF);
    // Three characters are no complete group of four, and the text is refused with -2.
    EXPECT_EQ(zarvomtLoadAsciiToBin("???", bytes, sizeof bytes), -2);
}

TEST_F(LoadSave, SixtyFivePathLinesAreCorruptOrMissing)
{
    std::string text = "global:version:1\n" + volume_line(kKey);
    for (int i = 0; i < 65; ++i)
        text += path_line(kKey);
    // The file is complete apart from its number of paths, so that number is the only ground for
    // refusing it. The volume is not sent with a shortened list either.
    text += port_line(kSerial, std::string(32, '1')) + ext_line("0");
    EXPECT_EQ(load_old(text), "ERROR: Configuration data is corrupt or missing.\n\n");
    EXPECT_TRUE(sent(9).empty());
}

TEST_F(LoadSave, AFieldLongerThanItsRecordFieldIsCorruptOrMissing)
{
    // Field 14 is far longer than the record has room for. The line is refused before anything is
    // sent, instead of going out with a cut value; the extension line below gets the same
    // treatment for its field 2.
    std::string volume =
        line("volume", {{1, kKey}, {13, "Mp"}, {14, std::string(200, 'f')}, {18, "kald"}}, 28);
    EXPECT_EQ(load_old("global:version:1\n" + volume + path_line(kKey)),
              "ERROR: Configuration data is corrupt or missing.\n\n");
    EXPECT_TRUE(sent(9).empty());
    g_requests.clear();
    EXPECT_EQ(load_old("global:version:1\n" + line("mpext_cfg", {{2, std::string(40, 'M')}, {4, "kald"}}, 8)),
              "ERROR: Configuration data is corrupt or missing.\n\n");
    EXPECT_TRUE(sent(11).empty());
}

TEST_F(LoadSave, AnUnconvertibleVolumeIsCorruptAndALastByteThatIsNoLineFeedStays)
{
    // An owner that cannot be converted gives a different message from the one for missing or
    // overlong data, and it too leaves the load pending.
    EXPECT_EQ(load_old("global:version:1\n" + volume_line(kKey, "Other") + path_line(kKey)),
              "ERROR: Invalid or corrupted configuration file\n\n");
    EXPECT_NE(zarvomtLoadPending, 0u);
    // The last extension line without its line feed keeps its last field.
    zarvomtLoadPending = 0;
    g_requests.clear();
    // The text ends in the digit of field 7. Removing the last byte without checking that it is a
    // line feed would empty that field and lose the setting.
    load_old("global:version:1\nmpext_cfg::Mp:0:kald:1:0:1");
    ASSERT_EQ(sent(11).size(), 1u);
    EXPECT_NE(sent(11)[0].doc.find("<bDisableReactiveAutoRestore>1<"), std::string::npos) << sent(11)[0].doc;
}

TEST_F(LoadSave, FieldsAreReadByNumberWithLeadingBlanksSkipped)
{
    char out[16];
    // The result is 1 when the field exists and 0 when the number lies beyond the last field or is
    // negative. The blank before one is not part of the value.
    EXPECT_EQ(zarvomtLoadGetField("tag: one:two\n", 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "one");
    EXPECT_EQ(zarvomtLoadGetField("tag:one:two\n", 3, out, sizeof out), 0);
    EXPECT_EQ(zarvomtLoadGetField("tag:one\n", -1, out, sizeof out), 0);
    // Numbers follow the C prefixes: 0x10 is 16 and 010 is octal, so 8. Anything after the digits
    // spoils the whole field, so 12a counts as 0 and not as 12.
    EXPECT_EQ(zarvomtLoadGetNumber("tag:0x10:010:12a\n", 1), 16u);
    EXPECT_EQ(zarvomtLoadGetNumber("tag:0x10:010:12a\n", 2), 8u);
    EXPECT_EQ(zarvomtLoadGetNumber("tag:0x10:010:12a\n", 3), 0u);
}

} // namespace

} // namespace qv_loadsave_test
