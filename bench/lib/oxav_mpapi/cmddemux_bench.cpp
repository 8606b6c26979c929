// What an XML client pays for the volume list: one method-2 round trip
// through the demultiplexer (base64 request, session refresh, the private
// volume information, the reply written and encoded, then decoded and read
// back) against private slot 2 on the same snapshot, at 128, 256, 512 and
// 1,024 volumes of 8 paths over the test transport. Each figure is the
// median of three runs; the ratios compare figures of this same run (2.0
// per doubling is linear; the positional XPath addressing of the reader
// makes its part grow faster).
#include "scripted_library.h"

#include "oxav_mpapi/cmddemux.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace
{

constexpr int kRuns = 3;
constexpr uint32_t kPaths = 8;
constexpr uint32_t kSizes[] = {128, 256, 512, 1024};

struct Figure {
    double roundTrip = 0; // ms: request to the reply read back
    double slot2 = 0;     // ms: the private operation on the snapshot
    double write = 0;     // ms: the reply's volumes written as XML
    double read = 0;      // ms: the decoded reply read back
    size_t document = 0;  // bytes of the reply document
    size_t encoded = 0;   // bytes of its base64 form
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(double *runs)
{
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

std::string base64(const std::string &doc)
{
    std::string text(doc.size() * 4 / 3 + 8, '\0');
    size_t n = OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), text.data(),
                                     text.size());
    return QVXML_BASE64_MARKER + text.substr(0, n);
}

std::string decode(const char *reply)
{
    std::string body = reply + QVXML_MARKER_LENGTH;
    std::string doc(body.size() * 3 / 4 + 4, '\0');
    size_t n =
        OxavUtilBase64ToUchar(body.data(), body.size(), reinterpret_cast<uint8_t *>(doc.data()), doc.size());
    doc.resize(n);
    return doc;
}

// The request a client sends for every volume.
std::string volinfo_request()
{
    qvmp_StatusMsg_t status;
    MpapiStatusReset(&status);
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    MpapiXmlWriter *w = nullptr;
    const char *command = "qvmp_pvtVolInfo_t_cmd";
    char *text = nullptr;
    size_t size = 0;
    if (!qvmp_XmlCmdWriteHeader(&w, command, 0, &status, &id) ||
        !QvXmlWriteUint32(w, "numVols", 0, QVXML_TYPE_UINT32) || !QvXmlWriteArrayInfo(w, "pVolInfo", 0) ||
        !qvmp_InBufStruct2Xml(w, &in) || !qvmp_OutBufStruct2Xml(w, &out) ||
        !qvmp_XmlCmdClose(&w, command, &text, &size))
        return {};
    std::string doc = text;
    free(text);
    return base64(doc);
}

// Reads a method-2 reply back as a client does; the number of volumes.
uint32_t read_back(const std::string &doc)
{
    uint32_t n = 0;
    qvmp_pvtVolInfo_t *list = nullptr;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    int32_t word = 0;
    qvmp_StatusMsg_t status, caller;
    int ok = qvmp_PvtVolInfoCmdXml2Struct(doc.c_str(), &n, &list, &in, &out, &id, &word, &status, &caller);
    qvmp_PvtVolInfoFree(list, n);
    qvmp_InBufFreeLists(&in);
    qvmp_OutBufFreeLists(&out);
    return ok == 0 ? n : 0;
}

// The volumes written as the handler writes them, without the frame.
bool write_volumes(const qvmp_pvtVolInfo_t *list, uint32_t n)
{
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return false;
    bool ok = QvXmlWriteUint32(w, "numVols", n, QVXML_TYPE_UINT32) && QvXmlWriteArrayInfo(w, "pVolInfo", n);
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &list[i]);
    char *text = nullptr;
    size_t size = 0;
    ok = QvXmlWriterClose(&w, &size, &text) && ok;
    free(text);
    return ok;
}

bool measure(qvmp_Session_t *session, const std::string &request, uint32_t volumes, Figure *f)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths, true);
    double trip[kRuns], slot[kRuns], write[kRuns], read[kRuns];
    for (int r = 0; r < kRuns; ++r) {
        qvmp_StatusMsg_t s;
        qvmp_ConfigId_t id{};
        char *reply = nullptr;
        auto start = std::chrono::steady_clock::now();
        if (qvmp_CmdDemux(session, &id, 2, request.c_str(), &reply, nullptr, nullptr, &s) != 0 || !reply)
            return false;
        std::string doc = decode(reply);
        auto reading = std::chrono::steady_clock::now();
        if (read_back(doc) != volumes)
            return false;
        read[r] = since(reading);
        trip[r] = since(start);
        f->document = doc.size();
        f->encoded = strlen(reply) + 1;
        qvmp_SessionObjRelease(session, reply, &s);

        // The private operation on the snapshot the demultiplexer's refresh
        // left in the session.
        qvmp_InBuf_t in{};
        qvmp_OutBuf_t out{};
        uint32_t count = 0;
        qvmp_pvtVolInfo_t *list = nullptr;
        start = std::chrono::steady_clock::now();
        if (qvmp_PvtVolInfo(session, &id, &in, &count, &list, &out, &s) != 0 || count != volumes)
            return false;
        slot[r] = since(start);
        start = std::chrono::steady_clock::now();
        if (!write_volumes(list, count))
            return false;
        write[r] = since(start);
        qvmp_PvtVolInfoFree(list, count);
        qvmp_OutBufFreeLists(&out);
    }
    f->roundTrip = median(trip);
    f->slot2 = median(slot);
    f->write = median(write);
    f->read = median(read);
    return true;
}

} // namespace

int main()
{
    qvmp_Session_t *session = benchlib::start_scripted_library();
    if (!session)
        return 1;
    std::string request = volinfo_request();
    Figure figures[sizeof kSizes / sizeof kSizes[0]];
    printf("%8s %12s %10s %8s %12s %12s %10s %10s\n", "volumes", "method 2 ms", "slot 2 ms", "ratio",
           "reply KiB", "base64 KiB", "write MB/s", "read MB/s");
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
        Figure &f = figures[i];
        if (!measure(session, request, kSizes[i], &f)) {
            fprintf(stderr, "method 2 or the private operation failed at %u volumes\n", kSizes[i]);
            return 1;
        }
        double mb = static_cast<double>(f.document) / 1e6;
        printf("%8u %12.1f %10.1f %8.1f %12.0f %12.0f %10.1f %10.1f\n", kSizes[i], f.roundTrip, f.slot2,
               f.roundTrip / f.slot2, f.document / 1024.0, f.encoded / 1024.0, mb / (f.write / 1e3),
               mb / (f.read / 1e3));
    }
    printf("\nper doubling of the volumes (2.0 is linear):\n%8s %12s %10s %10s %10s\n", "volumes", "method 2",
           "slot 2", "write", "read");
    for (size_t i = 1; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
        const Figure &a = figures[i - 1], &b = figures[i];
        printf("%8u %12.2f %10.2f %10.2f %10.2f\n", kSizes[i], b.roundTrip / a.roundTrip, b.slot2 / a.slot2,
               b.write / a.write, b.read / a.read);
    }
    benchlib::stop_scripted_library(session);
    return 0;
}
