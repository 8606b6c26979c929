// The demultiplexer's tests: a library started over a scripted multipath
// control device with one session, requests written as a client writes
// them, and calls through slot 19 whose replies are copied and released.
#pragma once

#include "fake_dsm.h"

#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace demuxfix
{

// A writer step of a request's records.
using Records = std::function<bool(MpapiXmlWriter *)>;

// A command document in stream version 0.minor, as a client writes it.
inline std::string request(uint32_t major, uint32_t minor, const char *command, const Records &records = {})
{
    uint32_t keepMajor, keepMinor;
    QvXmlGetCurrentVersion(&keepMajor, &keepMinor);
    QvXmlSetCurrentVersion(major, minor);
    qvmp_StatusMsg_t status;
    MpapiStatusReset(&status);
    qvmp_ConfigId_t id{1, 2, 3};
    MpapiXmlWriter *w = nullptr;
    std::string out;
    if (qvmp_XmlCmdWriteHeader(&w, command, 0, &status, &id)) {
        bool ok = !records || records(w);
        char *text = nullptr;
        size_t size = 0;
        if (ok && qvmp_XmlCmdClose(&w, command, &text, &size))
            out = text;
        else if (w)
            QvXmlWriterClose(&w, &size, &text);
        free(text);
    }
    QvXmlSetCurrentVersion(keepMajor, keepMinor);
    return out;
}

inline std::string base64(const std::string &doc)
{
    std::string text(doc.size() * 4 / 3 + 8, '\0');
    size_t n = OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), text.data(),
                                     text.size());
    return QVXML_BASE64_MARKER + text.substr(0, n);
}

inline std::string unbase64(const std::string &text)
{
    std::string body = text.substr(QVXML_MARKER_LENGTH);
    std::string doc(body.size() * 3 / 4 + 4, '\0');
    size_t n =
        OxavUtilBase64ToUchar(body.data(), body.size(), reinterpret_cast<uint8_t *>(doc.data()), doc.size());
    return doc.substr(0, n);
}

// The stream version a document was written in.
inline std::string version_of(const std::string &doc)
{
    MpapiXmlReader *r = nullptr;
    if (!QvXmlReaderOpen(&r, doc.c_str()))
        return "unreadable";
    uint32_t major = 0, minor = 0;
    QvXmlGetInterfaceVersion(r, &major, &minor);
    QvXmlReaderFree(&r);
    return std::to_string(major) + "." + std::to_string(minor);
}

// A reply document's frame, and a reader left at its command element for
// the records (freed with the scope).
struct Reply {
    Reply(const std::string &doc, const char *command)
    {
        ok = qvmp_XmlCmdReadHeader(&r, doc.c_str(), command, &word, &status, &id, &caller);
    }
    ~Reply() { QvXmlReaderFree(&r); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    MpapiXmlReader *r = nullptr;
    int ok = 0;
    int32_t word = 99;
    qvmp_StatusMsg_t status{}, caller{};
    qvmp_ConfigId_t id{};
};

struct Call {
    int result = 0;
    qvmp_StatusMsg_t status{};
    bool replied = false;
    bool base64 = false;
    std::string reply; // decoded
    qvmp_ConfigId_t id{};
};

// One call through slot 19; the reply is copied, and released unless `keep`
// is given (which then receives its address).
inline Call call(qvmp_Session_t *session, int32_t method, const std::string &text, char **keep = nullptr)
{
    Call c;
    c.id = {7, 8, 9};
    char *reply = nullptr;
    c.result = qvmp_ExportedFuncs.qvmp_CmdDemux(session, &c.id, method, text.c_str(), &reply, nullptr,
                                                nullptr, &c.status);
    if (reply) {
        c.replied = true;
        c.base64 = strncmp(reply, QVXML_BASE64_MARKER, QVXML_MARKER_LENGTH) == 0;
        c.reply = c.base64 ? unbase64(reply) : std::string(reply);
        qvmp_StatusMsg_t s;
        if (keep)
            *keep = reply;
        else
            EXPECT_EQ(qvmp_SessionObjRelease(session, reply, &s), 0);
    }
    return c;
}

// Texts of the Application log's entries.
inline std::vector<std::string> application_events()
{
    std::vector<std::string> out;
    HANDLE log = OpenEventLogA(nullptr, "Application");
    if (!log)
        return out;
    std::vector<uint8_t> buffer(1 << 16);
    DWORD got = 0, needed = 0;
    while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, &needed)) {
        for (DWORD at = 0; at < got;) {
            EVENTLOGRECORD r;
            memcpy(&r, buffer.data() + at, sizeof r);
            out.push_back(reinterpret_cast<const char *>(buffer.data() + at) + r.StringOffset);
            at += r.Length;
        }
    }
    CloseEventLog(log);
    return out;
}

class Library : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_SESSION();
        dsm.iocmd = [this](const std::string &module, uint32_t command, void *data,
                           int32_t length) -> uint32_t {
            std::vector<uint8_t> bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
            blocks[command] = bytes;
            auto answer = answers.find(command);
            if (answer != answers.end())
                return answer->second(data, length);
            if (module == "Mpx" &&
                (command == 12 || command == MP_IOCMD_SET_LAM_DEVICE || command == MP_IOCMD_SET_PVT_OPTION))
                return 0;
            // No volumes: the snapshot's walk by instance ends at once.
            if (module == "Mpx" && command == 1)
                return 3;
            return OXS_STATUS_UNKNOWN_COMMAND;
        };
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
        ASSERT_EQ(qvmp_SessionOpen(0, &session, 1, 0, &s), 0);
        QvXmlSetCurrentVersion(0, 4);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t s;
        qvmp_SessionClose(session, 0, 0, &s);
        qvmp_CleanUp(0, 0, &s);
        QvXmlSetCurrentVersion(0, 4);
    }

    Call call(int32_t method, const std::string &text, char **keep = nullptr)
    {
        return demuxfix::call(session, method, text, keep);
    }

    std::vector<std::string> events() { return application_events(); }

    size_t sent(uint32_t command, const char *module = "Mpx")
    {
        size_t n = 0;
        for (const fakedsm::Sent &s : dsm.sent())
            n += s.module == module && s.command == command;
        return n;
    }

    fakedsm::FakeDsm dsm;
    qvmp_Session_t *session = nullptr;
    // Scripted answers by command number, and the last block of each.
    std::map<uint32_t, std::function<uint32_t(void *, int32_t)>> answers;
    std::map<uint32_t, std::vector<uint8_t>> blocks;
};

} // namespace demuxfix
