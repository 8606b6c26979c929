// The saved configuration's round trip in the library over the test
// transport at 128, 512 and 2,048 volumes of 4 paths, the driver's commands
// answered by a scripted control device: a save (methods 9 to 12 read, their
// replies read back, the file's document written) and a load (the document
// read, methods 12, 9, 10 and 11 applied). Milliseconds and the document's
// size (medians of three), and from this same run the time per doubling of
// the volumes (2.0 is linear, 4.0 quadratic).
#include "../../../tests/lib/oxav_mpapi/fake_dsm.h"
#include "scripted_library.h"

#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_persist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <string>

namespace
{

constexpr int kRuns = 3;
constexpr uint32_t kPaths = 4;
constexpr uint32_t kSizes[] = {128, 512, 2048};

struct Lists {
    qvmp_pvtVols_PersistData_t vols{};
    qvmp_pvtArrPorts_PersistData_t arrays{};
    qvmp_pvtMp_ExtsPersistData_t exts{};
    qvmp_pvtMp_GlobalPersistData_t global{};
    void free_all()
    {
        qvmp_PvtVolsPersistDataFree(&vols);
        qvmp_PvtArrPortsPersistDataFree(&arrays);
        free(exts.exts);
        exts = {};
    }
};

const char *const kCommand[] = {"qvmp_pvtVols_PersistData", "qvmp_pvtArrPorts_PersistData_t",
                                "qvmp_pvtMp_ExtsPersistData_t", "qvmp_pvtMp_GlobalPersistData_t"};
const char *const kPayload[] = {"pVolsPersistInfo", "arrayPorts_data", "AllExtsData", "pMpGlobalPersistData"};

// The lists of method `method` under its payload element.
bool write_list(MpapiXmlWriter *w, int method, const Lists &l, const char *section)
{
    switch (method) {
    case 9:
        return qvmp_PvtVolsPersistDataStruct2Xml(w, section, &l.vols);
    case 10:
        return qvmp_PvtArrPortsPersistDataStruct2Xml(w, &l.arrays);
    case 11:
        return qvmp_PvtMpExtsPersistDataStruct2Xml(w, section, &l.exts);
    default:
        return qvmp_PvtMpGlobalPersistDataStruct2Xml(w, section, &l.global);
    }
}

bool read_list(MpapiXmlReader *r, int method, Lists &l, const char *section)
{
    switch (method) {
    case 9:
        return qvmp_PvtVolsPersistDataXml2Struct(r, section, &l.vols);
    case 10:
        return qvmp_PvtArrPortsPersistDataXml2Struct(r, &l.arrays);
    case 11:
        return qvmp_PvtMpExtsPersistDataXml2Struct(r, section, &l.exts);
    default:
        return qvmp_PvtMpGlobalPersistDataXml2Struct(r, section, &l.global);
    }
}

// One request of `method` with code `cmd` carrying `sent`; with `back`, the
// reply's list read into it.
bool call(qvmp_Session_t *session, int method, uint32_t cmd, const Lists &sent, Lists *back)
{
    int k = method - 9;
    qvmp_StatusMsg_t s;
    MpapiStatusReset(&s);
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    in.cmd = cmd;
    qvmp_OutBuf_t out{};
    MpapiXmlWriter *w = nullptr;
    char *request = nullptr;
    size_t size = 0;
    if (!qvmp_XmlCmdWriteHeader(&w, kCommand[k], 0, &s, &id) || !write_list(w, method, sent, kPayload[k]) ||
        !qvmp_InBufStruct2Xml(w, &in) || !qvmp_OutBufStruct2Xml(w, &out) ||
        !qvmp_XmlCmdClose(&w, kCommand[k], &request, &size))
        return false;
    char *reply = nullptr;
    int result = qvmp_CmdDemux(session, &id, method, request, &reply, nullptr, nullptr, &s);
    free(request);
    if (result != 0 || !reply)
        return false;
    bool ok = true;
    if (back) {
        MpapiXmlReader *r = nullptr;
        int32_t word = 0;
        qvmp_StatusMsg_t header, caller;
        ok = qvmp_XmlCmdReadHeader(&r, reply, kCommand[k], &word, &header, &id, &caller) &&
             read_list(r, method, *back, kPayload[k]) && word == 0;
        if (!ok)
            fprintf(stderr, "%s: word %d status %d %x\n", kCommand[k], word, header.errStatus, header.errNo);
        qvmp_XmlCmdReadClose(&r, kCommand[k]);
        QvXmlReaderFree(&r);
    }
    qvmp_SessionObjRelease(session, reply, &s);
    return ok;
}

// The test transport, with the extension records and the performance
// service the option read asks for answered zero.
int transport(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
              uint32_t *status)
{
    if (strcmp(module, "Mpx") == 0 &&
        (command == MP_IOCMD_GET_EXT_MODE || command == MP_IOCMD_GET_PERF_SVC)) {
        memset(data, 0, length);
        *status = 0;
        return 0;
    }
    return snapfix::Driver::transport(handle, module, command, data, length, status);
}

const char *const kSection[] = {"volumes_data", "arrayPorts_data", "extensions_data", "global_data"};

struct Figure {
    double save, load;
    size_t bytes;
};

bool round_trip(qvmp_Session_t *session, uint32_t volumes, Figure *f)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths, true);
    Lists none, read;
    auto start = std::chrono::steady_clock::now();
    for (int method = 9; method <= 12; ++method)
        if (!call(session, method, QVMP_PERSIST_READ, none, &read)) {
            fprintf(stderr, "method %d failed\n", method);
            read.free_all();
            return false;
        }
    MpapiXmlWriter *w = nullptr;
    bool ok = QvXmlWriterOpen(&w);
    for (int k = 0; ok && k < 4; ++k)
        ok = write_list(w, 9 + k, read, kSection[k]);
    char *text = nullptr;
    size_t size = 0;
    ok = QvXmlWriterClose(&w, &size, &text) && ok && read.vols.nVols == volumes;
    read.free_all();
    auto saved = std::chrono::steady_clock::now();
    if (!ok) {
        free(text);
        return false;
    }
    f->bytes = strlen(text);
    // The load: the document's sections, the global record first.
    Lists loaded;
    MpapiXmlReader *r = nullptr;
    ok = QvXmlReaderOpen(&r, text);
    for (int k = 0; ok && k < 4; ++k)
        ok = read_list(r, 9 + k, loaded, kSection[k]);
    QvXmlReaderFree(&r);
    free(text);
    ok = ok && loaded.vols.nVols == volumes;
    for (int method : {12, 9, 10, 11})
        ok = ok && call(session, method, QVMP_PERSIST_APPLY, loaded, nullptr);
    loaded.free_all();
    auto end = std::chrono::steady_clock::now();
    f->save = std::chrono::duration<double, std::milli>(saved - start).count();
    f->load = std::chrono::duration<double, std::milli>(end - saved).count();
    return ok;
}

} // namespace

int main()
{
    // Every command is taken; the multipath extension's record says that
    // paths are persisted.
    fakedsm::FakeDsm dsm;
    dsm.iocmd = [](const std::string &module, uint32_t command, void *data, int32_t) -> uint32_t {
        if (module == "Mpx" && command == MP_IOCMD_GET_EXT_MODE)
            static_cast<MpxExtModeInfo *>(data)->persistPathInfo = 1;
        return 0;
    };
    // The module state file the option read names each module's state from.
    std::string common = dsm.dir + "/fs/C/Program Files/oxa/ZarvoCommon";
    std::filesystem::create_directories(common);
    FILE *lams = fopen((common + "/mpaa.lams").c_str(), "w");
    if (!lams)
        return 1;
    fputs("global:version:6.4.0\nmanaged:kald\nmanaged:vortagen\n", lams);
    fclose(lams);
    qvmp_Session_t *session = benchlib::start_library_over_device(transport);
    if (!session)
        return 1;
    Figure figures[3][kRuns];
    for (int r = 0; r < kRuns; ++r)
        for (int k = 0; k < 3; ++k)
            if (!round_trip(session, kSizes[k], &figures[k][r])) {
                fprintf(stderr, "the round trip at %u volumes failed\n", kSizes[k]);
                return 1;
            }
    printf("saved configuration round trip, %u paths per volume, ms (median of %d)\n", kPaths, kRuns);
    double save[3], load[3];
    for (int k = 0; k < 3; ++k) {
        double a[kRuns], b[kRuns];
        for (int r = 0; r < kRuns; ++r) {
            a[r] = figures[k][r].save;
            b[r] = figures[k][r].load;
        }
        std::sort(a, a + kRuns);
        std::sort(b, b + kRuns);
        save[k] = a[kRuns / 2];
        load[k] = b[kRuns / 2];
        printf("  %5u volumes: save %9.2f ms  load %9.2f ms  file %9zu bytes\n", kSizes[k], save[k], load[k],
               figures[k][0].bytes);
    }
    // Four times the volumes from one size to the next: two doublings.
    for (int k = 1; k < 3; ++k)
        printf("  per doubling, %u against %u: save %.2f  load %.2f  file %.2f (2.0 is linear)\n", kSizes[k],
               kSizes[k - 1], std::sqrt(save[k] / save[k - 1]), std::sqrt(load[k] / load[k - 1]),
               std::sqrt(static_cast<double>(figures[k][0].bytes) /
                         static_cast<double>(figures[k - 1][0].bytes)));
    benchlib::stop_scripted_library(session);
    return 0;
}
