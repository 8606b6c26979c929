// The typed XML stream under a management reply's load: 1,024 records of 30
// leaves (10 unsigned, 10 signed, 5 text, 5 64-bit) written as one array and
// read back leaf by leaf, in dialect 0.4 (items by position) and 0.1 (items
// in wrappers, leaves typed); and the base64 coder over 8 MiB. Each figure
// is the median of three runs; the ratios at the end compare figures of this
// same run.
#include "oxav_mpapi/qvxml.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Records of a document (an argument may ask for fewer).
uint32_t kRecords = 1024;
// An odd count, so the middle of the sorted runs, runs[1] of three, is a time that was really
// measured.
constexpr int kRuns = 3;

// Writer and reader both walk these four tables, so names and order agree on both sides; 10 + 10 +
// 5 + 5 gives the 30 leaves that measure() expects of a record.
const char *const kUintLeaves[10] = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"};
const char *const kIntLeaves[10] = {"i0", "i1", "i2", "i3", "i4", "i5", "i6", "i7", "i8", "i9"};
const char *const kTextLeaves[5] = {"t0", "t1", "t2", "t3", "t4"};
const char *const kWideLeaves[5] = {"w0", "w1", "w2", "w3", "w4"};

// Values follow from k and i: for k = 5, u0 to u9 are 50 to 59, i0 to i9 are -5 to -14, and t0 is
// port5\path0\tgt1\lun0. The first call that fails ends the record with false.
bool write_record(MpapiXmlWriter *w, uint32_t k, uint32_t minor)
{
    if (!QvXmlStartArrayItem(w, "pRec", k) || !QvXmlStartElement(w, "pRec") || !QvXmlStartElement(w, "rec_t"))
        return false;
    char text[64];
    for (int i = 0; i < 10; ++i)
        if (!QvXmlWriteUint32(w, kUintLeaves[i], k * 10 + i, QVXML_TYPE_UINT32) ||
            !QvXmlWriteInt32(w, kIntLeaves[i], -static_cast<int32_t>(k + i)))
            return false;
    for (int i = 0; i < 5; ++i) {
        snprintf(text, sizeof text, "port%u\\path%d\\tgt%u\\lun%d", k % 8, i, k % 4, i);
        if (!QvXmlWriteText(w, kTextLeaves[i], text, 64) ||
            !QvXmlWriteUint64(w, kWideLeaves[i], 0x5000097300000000ull + k * 5 + i))
            return false;
    }
    if (!QvXmlEndElement(w, "rec_t") || !QvXmlEndElement(w, "pRec"))
        return false;
    // In dialect 0.1 the item's wrapper is still open here and has to be closed by its indexed
    // name, pRec_5_ for k = 5.
    if (minor == 1) {
        snprintf(text, sizeof text, "pRec_%u_", k);
        return QvXmlEndElement(w, text);
    }
    return true;
}

// The document of kRecords records, or empty.
std::string write_all(uint32_t minor)
{
    // The dialect is not an argument of the writer, so it is set before the writer opens;
    // read_all() does the same for its reader.
    QvXmlSetCurrentVersion(0, minor);
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return {};
    bool ok = QvXmlWriteArrayInfo(w, "pRec", kRecords);
    for (uint32_t k = 0; ok && k < kRecords; ++k)
        ok = write_record(w, k, minor);
    size_t size = 0;
    char *text = nullptr;
    // The close comes before the test of ok, so the writer is closed even after a record failed.
    if (!QvXmlWriterClose(&w, &size, &text) || !ok)
        return {};
    std::string doc = text;
    free(text);
    return doc;
}

// Reads every leaf back; the number of leaves read.
uint32_t read_all(const std::string &doc, uint32_t minor)
{
    QvXmlSetCurrentVersion(0, minor);
    MpapiXmlReader *r = nullptr;
    if (!QvXmlReaderOpen(&r, doc.c_str()))
        return 0;
    // Both start at 0, so without a stored count the loop does not run and no leaves are reported.
    uint32_t count = 0, leaves = 0;
    QvXmlReadArrayCount(r, "pRec", &count);
    char text[64];
    for (uint32_t k = 0; k < count; ++k) {
        if (!QvXmlPushArrayItem(r, "pRec", k) || !QvXmlPushElement2(r, "pRec", "rec_t"))
            break;
        uint32_t u;
        int32_t i32;
        uint64_t u64;
        // Each result is added as a number, so a leaf that cannot be read leaves the total short
        // instead of stopping the run.
        for (int i = 0; i < 10; ++i)
            leaves += QvXmlReadUint32(r, kUintLeaves[i], &u) + QvXmlReadInt32(r, kIntLeaves[i], &i32);
        for (int i = 0; i < 5; ++i)
            leaves += QvXmlReadText(r, kTextLeaves[i], text, sizeof text, nullptr) +
                      QvXmlReadUint64(r, kWideLeaves[i], &u64);
        // The pops undo the pushes from the innermost outwards: rec_t, pRec, then the item.
        QvXmlPopElement(r, "rec_t");
        QvXmlPopElement(r, "pRec");
        QvXmlPopArrayItem(r, "pRec", k);
    }
    QvXmlReaderFree(&r);
    return leaves;
}

// Runs op kRuns times; what op produces has to leave through its captures, where the last run's
// result stays.
template <typename Op> double median_ms(Op op)
{
    double runs[kRuns];
    for (double &run : runs) {
        auto start = std::chrono::steady_clock::now();
        op();
        run = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

struct Dialect {
    double writeMs, readMs;
    size_t bytes;
};

// The write has to come first, because the document its last run leaves in doc is what the reads
// parse.
Dialect measure(uint32_t minor)
{
    std::string doc;
    Dialect d{};
    d.writeMs = median_ms([&] { doc = write_all(minor); });
    d.bytes = doc.size();
    uint32_t leaves = 0;
    d.readMs = median_ms([&] { leaves = read_all(doc, minor); });
    // A shortfall is only reported: the figures below are printed all the same. The full count at
    // 1,024 records is 30,720.
    if (leaves != kRecords * 30)
        std::fprintf(stderr, "dialect 0.%u: %u of %u leaves read back\n", minor, leaves, kRecords * 30);
    // Times are in ms, so 1,024 records in 2 ms print as 1024 / 0.002 = 512,000 records/s.
    std::printf(
        "dialect 0.%u: %u records x 30 leaves, %zu bytes: write %.1f ms (%.0f records/s), read %.1f ms "
        "(%.0f records/s, %.2f us/leaf)\n",
        minor, kRecords, d.bytes, d.writeMs, kRecords / (d.writeMs / 1000), d.readMs,
        kRecords / (d.readMs / 1000), d.readMs * 1000 / (kRecords * 30.0));
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before the first measure(), since writing and the leaf check both use kRecords.
    if (argc > 1)
        kRecords = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Dialect four = measure(4), one = measure(1);

    constexpr size_t kBytes = 8u << 20;
    std::vector<uint8_t> bytes(kBytes), back(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    // Room for the padded text: 8,388,608 bytes encode to 11,184,812 characters, and this gives
    // 11,184,814.
    std::vector<char> text((4 * kBytes + 2) / 3 + 3);
    size_t encoded = 0, decoded = 0;
    double encodeMs =
        median_ms([&] { encoded = OxavUtilUcharToBase64(bytes.data(), kBytes, text.data(), text.size()); });
    double decodeMs =
        median_ms([&] { decoded = OxavUtilBase64ToUchar(text.data(), encoded, back.data(), back.size()); });
    // Length and content are both compared, so a decoder that stops early is noticed too.
    if (decoded != kBytes || std::memcmp(bytes.data(), back.data(), kBytes) != 0)
        std::fprintf(stderr, "base64: the round trip differs\n");
    // Decimal megabytes: 8 MiB count as 8.39 MB in the rates.
    double mb = kBytes / 1e6;
    std::printf("base64: encode %.1f MB/s, decode %.1f MB/s (8 MiB)\n", mb / (encodeMs / 1000),
                mb / (decodeMs / 1000));

    std::printf("ratios: read/write 0.4 %.2f, read/write 0.1 %.2f; 0.1/0.4 write %.2f, read %.2f, size %.2f; "
                "decode/encode time %.2f\n",
                four.readMs / four.writeMs, one.readMs / one.writeMs, one.writeMs / four.writeMs,
                one.readMs / four.readMs, static_cast<double>(one.bytes) / four.bytes, decodeMs / encodeMs);
    // measure(1) left 0.1 as the current dialect.
    QvXmlSetCurrentVersion(0, 4);
    return 0;
}
