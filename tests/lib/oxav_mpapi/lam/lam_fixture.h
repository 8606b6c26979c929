// A scripted device for the array modules: the fake kernel socket's disk
// "harddisk2\Partition1" answers INQUIRY from a table of pages (standard
// data under kStandard), a check condition with its sense for a page so
// listed, and the vendor command 0xEF; the machine's drive C: holds the
// common directory of the state files.
#pragma once

#include "../fake_dsm.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/scsi_cdb.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lamtest
{

using Bytes = std::vector<uint8_t>;

constexpr int kStandard = -1;
constexpr const char *kDevice = "harddisk2\\Partition1";
constexpr const char *kCommonDir = "/fs/C/Program Files/oxa/ZarvoCommon";

// A record with vendor, product and revision set and the rest zero.
inline Bytes Record(const char *vendor8, const char *product16, const char *revision = "0000",
                    uint8_t length = 250)
{
    Bytes r(LAM_INQUIRY_BYTES, 0);
    r[4] = length;
    memset(&r[8], ' ', 28); // vendor, product and revision are blank-padded

    memcpy(&r[8], vendor8, strlen(vendor8) < 8 ? strlen(vendor8) : 8);
    memcpy(&r[16], product16, strlen(product16) < 16 ? strlen(product16) : 16);
    memcpy(&r[32], revision, strlen(revision) < 4 ? strlen(revision) : 4);
    return r;
}

// A designator: code set, association, type and data.
inline Bytes Designator(uint8_t codeSet, uint8_t association, uint8_t type, const Bytes &data)
{
    Bytes d = {codeSet, static_cast<uint8_t>(association << 4 | type), 0, static_cast<uint8_t>(data.size())};
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

// A VPD page of the code with the designators (or bytes) given; its length
// in bytes 2-3.
inline Bytes Page(uint8_t code, const std::vector<Bytes> &parts)
{
    Bytes p = {0, code, 0, 0};
    for (const Bytes &part : parts)
        p.insert(p.end(), part.begin(), part.end());
    size_t length = p.size() - 4;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    return p;
}

inline Bytes Text(const char *text)
{
    return Bytes(text, text + strlen(text));
}

class LamDevice
{
public:
    fakedsm::FakeDsm dsm;
    std::map<int, Bytes> pages;
    std::map<int, Bytes> senses;                 // page -> fixed-format sense of a check condition
    Bytes vendorEF;                              // the 24-byte reply of 0xEF, empty: check condition
    Bytes vendorEFSense;                         // its sense then
    Bytes rtpg;                                  // REPORT TARGET PORT GROUPS data through the driver
    std::vector<Bytes> identities;               // of the SCSI commands sent through the driver
    std::vector<std::pair<int, uint32_t>> reads; // page (kStandard) and allocation length

    LamDevice()
    {
        std::filesystem::create_directories(dsm.dir + kCommonDir);
        dsm.passThrough = [this](std::string &buffer) -> int32_t { return answer(buffer); };
        dsm.packet = [this](const std::string &, uint32_t command, PacketIocmdRequest &block) -> uint32_t {
            return command == OXS_PKT_SCSI_CMD && block.count == 4 ? byIdentity(block)
                                                                   : OXS_STATUS_UNKNOWN_COMMAND;
        };
    }
    std::string common(const std::string &name) const { return dsm.dir + kCommonDir + "/" + name; }
    void write(const std::string &name, const std::string &text) { std::ofstream(common(name)) << text; }
    std::string read(const std::string &name) const
    {
        std::ifstream in(common(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // A SCSI command by device identity (packet command 200): INQUIRY from
    // the page table, REPORT TARGET PORT GROUPS from `rtpg`.
    uint32_t byIdentity(PacketIocmdRequest &block)
    {
        const uint8_t *id = reinterpret_cast<const uint8_t *>(block.packets[0].address);
        identities.push_back(Bytes(id, id + 64));
        auto *cdb = reinterpret_cast<const ZarvoSCSICdb_t *>(block.packets[1].address);
        auto *result = reinterpret_cast<ZarvoSCSIStatus_t *>(block.packets[2].address);
        uint8_t *data = reinterpret_cast<uint8_t *>(block.packets[3].address);
        const Bytes *reply = nullptr;
        const uint8_t *c = cdb->arCommandBytes;
        if (c[0] == 0x12 && pages.count((c[1] & 1) ? c[2] : kStandard))
            reply = &pages[(c[1] & 1) ? c[2] : kStandard];
        else if (c[0] == 0xA3 && !rtpg.empty())
            reply = &rtpg;
        result->cmdStatus = 0;
        result->scsiStatus = reply ? 0 : 2;
        if (reply) {
            size_t n = std::min<size_t>(reply->size(), block.packets[3].length);
            memcpy(data, reply->data(), n);
            result->nBytesXfered = static_cast<uint32_t>(n);
        }
        return 0;
    }
    int32_t answer(std::string &buffer)
    {
        SCSI_PASS_THROUGH h;
        memcpy(&h, buffer.data(), sizeof h);
        uint8_t *data = reinterpret_cast<uint8_t *>(&buffer[h.DataBufferOffset]);
        uint8_t *sense = reinterpret_cast<uint8_t *>(&buffer[h.SenseInfoOffset]);
        int key = kStandard;
        const Bytes *reply = nullptr;
        if (h.Cdb[0] == 0x12) {
            key = (h.Cdb[1] & 1) ? h.Cdb[2] : kStandard;
            reads.push_back({key, (uint32_t)h.Cdb[3] << 8 | h.Cdb[4]});
            auto s = senses.find(key);
            if (s != senses.end()) {
                h.ScsiStatus = 2;
                memcpy(sense, s->second.data(), std::min<size_t>(s->second.size(), h.SenseInfoLength));
            } else if (pages.count(key)) {
                reply = &pages[key];
            } else {
                h.ScsiStatus = 2;
                sense[0] = 0x70;
                sense[2] = 5;
                sense[7] = 10;
                sense[12] = 0x24;
            }
        } else if (h.Cdb[0] == 0xEF) {
            if (vendorEF.empty()) {
                h.ScsiStatus = 2;
                memcpy(sense, vendorEFSense.data(),
                       std::min<size_t>(vendorEFSense.size(), h.SenseInfoLength));
            } else
                reply = &vendorEF;
        }
        if (reply)
            memcpy(data, reply->data(), std::min<size_t>(reply->size(), h.DataTransferLength));
        memcpy(buffer.data(), &h, sizeof h);
        return 0;
    }
};

} // namespace lamtest
