// Host registration over one path whose device is scripted: the stored host
// information block, a module that registers (the Kalderion module's
// LOG SELECT sender), and helpers that build CTLD trees and read them back.
#pragma once

#include "objects_fixture.h"
#include "scripted_path.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"

#include "lam_kald.h"
#include "mpx_ctld.h"
#include "mpx_hostreg.h"
#include "mpx_iocmd.h"
#include "mpx_periodic.h"
#include "mpx_services.h"
#include "mpx_start.h"
#include "platform_services.h"

namespace hostregfix
{

using namespace objfix;

// A CTLD element as bytes.
inline std::vector<uint8_t> Element(uint32_t tag, const std::vector<uint8_t> &data, bool nested = false)
{
    // Sized for the largest header, then cut to the length MpxCtldPut returns. A negative return
    // gives an empty vector, so a failed element disappears from whatever it is put into.
    std::vector<uint8_t> out(MPX_CTLD_MAX_HEADER + data.size());
    int32_t n = MpxCtldPut(out.data(), (uint32_t)out.size(), tag, nested, data.data(), (uint32_t)data.size());
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}
inline std::vector<uint8_t> Text(const std::string &s)
{
    // No terminating zero is added; a test that needs one must put it into the string.
    return std::vector<uint8_t>(s.begin(), s.end());
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    // Joins elements in the order given, so the result can serve as the data of an enclosing
    // Element.
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A parsed element: its tag, data, and children when it was entered.
struct Node {
    uint32_t tag = 0;
    bool nested = false;
    // Keeps the raw bytes even when they have also been parsed into children.
    std::vector<uint8_t> data;
    std::vector<Node> children;
    // Searches direct children only and returns the first match, or null. The pointer refers into
    // this node, so the tree must outlive it.
    const Node *Find(uint32_t t) const
    {
        for (const Node &c : children)
            if (c.tag == t)
                return &c;
        return nullptr;
    }
    std::string Str() const { return std::string(data.begin(), data.end()); }
};

// Parses elements; containers (nested bit or 0x13) are parsed into children.
inline std::vector<Node> Parse(const uint8_t *p, size_t n)
{
    std::vector<Node> out;
    size_t at = 0;
    while (at < n) {
        MpxCtldElement e;
        // Stops at the first header that can't be decoded or whose length runs past the input, and
        // keeps the elements read so far. With 10 bytes left and a 2-byte header, a length of 9
        // exceeds the remaining 8 and ends the loop.
        if (MpxCtldDecode(p + at, &e, n - at) == 0 || e.length > n - at - e.headerBytes)
            break;
        Node node;
        node.tag = e.tag;
        node.nested = e.nested;
        node.data.assign(p + at + e.headerBytes, p + at + e.headerBytes + e.length);
        if (e.nested || e.tag == MPX_CTLD_INITIATOR_INFO)
            node.children = Parse(node.data.data(), node.data.size());
        out.push_back(node);
        // Steps over the whole element, nested data included, since the children were read from
        // the node's own copy.
        at += e.headerBytes + e.length;
    }
    return out;
}

inline std::unique_ptr<MpxHostRegInfo> HostInfo(const std::string &host, const std::string &canon = "")
{
    auto info = std::make_unique<MpxHostRegInfo>();
    // Must come first: the memcpy calls below write no terminator, so a short name ends at these
    // zeros. A name as long as its field is cut to fit and has none.
    std::memset(info.get(), 0, sizeof *info);
    std::memcpy(info->hostName, host.data(), std::min(host.size(), sizeof info->hostName));
    std::memcpy(info->canonName, canon.data(), std::min(canon.size(), sizeof info->canonName));
    std::strcpy(info->ipAddress, "10.0.0.7");
    std::strcpy(info->osVendorVer, "QVendor");
    std::strcpy(info->hostId, "HOSTID-1");
    std::strcpy(info->driverVersion, "9.1.0");
    std::strcpy(info->quorvanelVersion1, "9.1");
    std::strcpy(info->quorvanelVersion2, "patch-3");
    std::strcpy(info->hostUUID, "0123456789abcdef0123456789abcdef0123");
    std::strcpy(info->osVersion, "6.3");
    std::strcpy(info->osRevision, "9600");
    std::strcpy(info->hwVendor, "HWCO");
    // Six bytes without a terminator; the zeros after them come from the memset.
    std::memcpy(info->reserved1218, "vmdata", 6);
    std::strcpy(info->clusterName, "clus");
    return info;
}

class HostRegTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        // The fixture owns this zeroed block and the semaphore beside it, and TearDown frees both.
        mpxEngine.hostRegInfo =
            ZarvoPlatformMalloc(MPX_HOST_REG_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
        ZarvoInitializeSema(&mpxEngine.hostRegInfoSema, "mpxHostRegInfoSema", 1);
        lam->hostRegSupported = 1;
        lam->hostRegEnabled = 1;
        lam->hostRegInterval = 86400;
        // Host details go out through the Kalderion sender, although the rest of the module is the
        // fixture's own.
        lam->sendHostDetails = KalderionKULam_sendHostDetailsToStorage;
        path = AddAlivePath(0);
        ASSERT_NE(path, nullptr);
        record = std::make_unique<scripted::PathRecord>(10);
        // From here on the path's lower record is the scripted one.
        path->lower = record->record;
        path->stsys->registration.registrationPending = 1;
        scripted::script.Reset(nullptr);
    }
    void TearDown() override
    {
        // Detached before the record is destroyed, so the path isn't left pointing at freed memory
        // during the base teardown.
        path->lower = nullptr;
        record.reset();
        ZarvoFreeSema(&mpxEngine.hostRegInfoSema);
        ZarvoPlatformFree(mpxEngine.hostRegInfo);
        // mpxEngine outlives the test, so the freed pointer must not stay in it.
        mpxEngine.hostRegInfo = nullptr;
        ObjectsTest::TearDown();
    }
    uint32_t Store(const std::string &host = "host1.example.com", const std::string &canon = "")
    {
        // The block is freed when this function returns; it only has to last for the command,
        // whose status is handed back.
        auto info = HostInfo(host, canon);
        return MpxIocmd(MP_IOCMD_SET_HOST_REG_INFO, info.get(), sizeof *info);
    }
    uint32_t BusState() const { return path->bus->registered; }
    std::vector<scripted::Seen> Seen(uint8_t opcode)
    {
        // Takes the script's lock while reading the list and returns copies, so a test can examine
        // them after the lock is released. The opcode is byte 0 of the CDB.
        std::lock_guard<std::mutex> g(scripted::script.lock);
        std::vector<scripted::Seen> out;
        for (const scripted::Seen &s : scripted::script.seen)
            if (s.cdb[0] == opcode)
                out.push_back(s);
        return out;
    }
    MpxDevice *path = nullptr;
    std::unique_ptr<scripted::PathRecord> record;
};

} // namespace hostregfix
