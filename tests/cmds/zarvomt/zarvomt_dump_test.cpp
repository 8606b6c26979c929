// zarvomt dump against the stand-in library: every section when every
// method answers, and a failed device query left out of the document with
// the incomplete-dump warning.
#include "fake_machine.h"
#include "zarvomt.h"
#include "zarvomt_dump.h"

#include "oxav_mpapi/qvmp_persist.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvomt_dump_test
{

namespace
{

// Runs the dump command in this process against canned library answers, once with every query
// succeeding and once with the device query failing. The answer function builds one reply per
// method number, and this flag, set by the test before each run, decides the status word of the
// device reply. The fixture captures both output streams, because the document goes to standard
// error and the warning to standard output. A failed section must disappear without disturbing the
// order of the others.
bool g_devicesFail;

// Indexed by method number minus 9, so the order must follow methods 9 to 12: method 11 takes
// index 2, the extensions record.
const char *const kPersistCommands[] = {"qvmp_pvtVols_PersistData", "qvmp_pvtArrPorts_PersistData_t",
                                        "qvmp_pvtMp_ExtsPersistData_t", "qvmp_pvtMp_GlobalPersistData_t"};

// Writes the record that belongs to the method, with 12 as the fallback branch, and then the two
// buffer records that close each of these replies. The chain stops at the first write that fails
// and reports that to the caller.
bool persist_records(MpapiXmlWriter *w, int32_t method)
{
    qvmp_pvtVols_PersistData_t vols{};
    qvmp_pvtArrPorts_PersistData_t arrays{};
    qvmp_pvtMp_ExtsPersistData_t exts{};
    qvmp_pvtMp_GlobalPersistData_t global{};
    global.version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    int ok = method == 9    ? qvmp_PvtVolsPersistDataStruct2Xml(w, "pVolsPersistInfo", &vols)
             : method == 10 ? qvmp_PvtArrPortsPersistDataStruct2Xml(w, &arrays)
             : method == 11 ? qvmp_PvtMpExtsPersistDataStruct2Xml(w, "AllExtsData", &exts)
                            : qvmp_PvtMpGlobalPersistDataStruct2Xml(w, "pMpGlobalPersistData", &global);
    return ok && qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
}

const char *answer(int32_t method, const char *)
{
    static std::string text;
    if (zarvomttest::handshake_answer(method, text))
        return text.c_str();
    switch (method) {
    case 0:
        text = zarvomttest::command_reply("qvmp_pvtVersionInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
            qvmp_pvtVersionInfo_t v{};
            v.versionInfo = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
            strcpy(v.versionStr, "6.4.0.220");
            return qvmp_PvtVersionInfoStruct2Xml(w, &v) != 0;
        });
        break;
    case 1:
        text = zarvomttest::command_reply("qvmp_pvtOptionInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
            qvmp_pvtOptionInfo_t o{};
            o.bPathLatencyMonitor = 1;
            return qvmp_PvtOptionInfoStruct2Xml(w, &o) != 0;
        });
        break;
    case 2:
        // The failing reply has the same well-formed body as the good one and differs just in its
        // status word, so the dump has to react to the status and not to a parse error.
        text = zarvomttest::command_reply(
            "qvmp_pvtVolInfo_t_cmd", g_devicesFail ? -1 : 0, [](MpapiXmlWriter *w) {
                qvmp_InBuf_t in{};
                qvmp_OutBuf_t out{};
                return QvXmlWriteInt32(w, "numVols", 0) && QvXmlWriteArrayInfo(w, "pVolInfo", 0) &&
                       qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
            });
        break;
    case 9:
    case 10:
    case 11:
    case 12:
        text = zarvomttest::command_reply(kPersistCommands[method - 9], 0,
                                          [method](MpapiXmlWriter *w) { return persist_records(w, method); });
        break;
    default:
        return nullptr;
    }
    return text.c_str();
}

class Dump : public zarvomttest::BoundLibrary
{
protected:
    Dump() : BoundLibrary(answer) {}
    // The dump's standard output and error.
    std::pair<std::string, std::string> dump()
    {
        // The switch is a global that another command may have left set, so it is cleared before
        // each dump.
        zarvomtDisableXml = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The result is 0 even when the device query fails; an incomplete dump is reported by the
        // warning alone.
        EXPECT_EQ(cmdDump(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        return {testing::internal::GetCapturedStdout(), err};
    }
};

TEST_F(Dump, EverySectionInOrderOrTheFailedOneLeftOutWithAWarning)
{
    struct Case {
        bool fail;
        const char *out;
    } cases[] = {{false, ""}, {true, "Warning: Incomplete dump\n"}};
    for (const Case &k : cases) {
        g_devicesFail = k.fail;
        auto [out, err] = dump();
        EXPECT_EQ(out, k.out);
        if (k.fail) {
            // The debug switch names the missing section.
            setenv("QVMT_DEBUG", "1", 1);
            zarvomtDebugCell = 0;
            // This second dump runs while the device query still fails, and its standard output
            // alone is kept. The checks further down still use the document from the first run.
            std::string traced = dump().first;
            unsetenv("QVMT_DEBUG");
            zarvomtDebugCell = 0;
            EXPECT_NE(traced.find("Warning: Incomplete dump\nQVMT dump error: 0x8\n\tDevs dump error\n"),
                      std::string::npos)
                << traced;
        }
        size_t at = 0;
        for (const char *name : {"<application>", "<MpapiLibrary>", "<qvmp_pvtDumpInfo_cmd>", "<versionInfo>",
                                 "<versionStr>6.4.0.220</versionStr>", "<optionInfo>", "<volumes_data>",
                                 "<arrayPorts_data>", "<extensions_data>", "<global_data>"}) {
            size_t next = err.find(name, at);
            ASSERT_NE(next, std::string::npos) << name << "\n" << err;
            at = next;
        }
        // The device section must be absent exactly when its query failed. It is tested apart from
        // the ordered names above because those have to be present in both cases.
        EXPECT_EQ(err.find("<qvmp_pvtDisplayDevAll>") == std::string::npos, k.fail) << err;
        if (!k.fail) {
            EXPECT_LT(err.find("</qvmp_pvtDisplayDevAll>"), err.find("<volumes_data>")) << err;
        }
        EXPECT_NE(err.find("</application>"), std::string::npos) << err;
        EXPECT_EQ(err.substr(err.size() - 1), "\n");
    }
    // Leaves the shared flag as a later test would expect it, with the device query succeeding.
    g_devicesFail = false;
}

} // namespace
} // namespace zarvomt_dump_test
