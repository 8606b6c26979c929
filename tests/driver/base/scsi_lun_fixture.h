// A scripted LUN for the SCSI command tests: a block device held in memory
// that answers READ CAPACITY (10) and (16), READ and WRITE (10) and (16),
// INQUIRY (standard data and VPD pages as the test sets them) and TEST UNIT
// READY, with failures queued by the test ahead of the real answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace scsilun
{

struct Answer {
    uint8_t scsiStatus = 0; // 0 good, 2 check condition
    uint8_t sense[18]{};    // fixed format when scsiStatus is 2
    uint32_t transferred = 0;
};

// Fixed-format sense with key/asc/ascq.
inline Answer Check(uint8_t key, uint8_t asc, uint8_t ascq)
{
    Answer a;
    a.scsiStatus = 2;
    a.sense[0] = 0x70;
    a.sense[2] = key;
    a.sense[7] = 10;
    a.sense[12] = asc;
    a.sense[13] = ascq;
    return a;
}

struct Lun {
    uint32_t blockSize = 512;
    uint64_t blocks = 1000;
    std::vector<uint8_t> data; // blocks * blockSize once Allocate() ran
    // READ CAPACITY (10) reports this last block instead when set.
    bool overrideLast10 = false;
    uint32_t last10 = 0;
    bool failCap16 = false;
    std::vector<uint8_t> inquiry;                // standard data
    std::map<uint8_t, std::vector<uint8_t>> vpd; // pages
    // Answers given before the real one, one per command.
    std::deque<Answer> queued;
    // Opcode the queue applies to (0xFF: every command).
    uint8_t queuedFor = 0xFF;
    std::vector<std::vector<uint8_t>> cdbs; // every command seen

    void Allocate() { data.assign(blocks * blockSize, 0); }

    static uint64_t Be(const uint8_t *p, int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 8) | p[i];
        return v;
    }
    static void PutBe(uint8_t *p, int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; i--, v >>= 8)
            p[i] = static_cast<uint8_t>(v);
    }

    Answer Execute(const uint8_t *cdb, int cdbLength, uint8_t *buffer, uint32_t length)
    {
        cdbs.emplace_back(cdb, cdb + cdbLength);
        if (!queued.empty() && (queuedFor == 0xFF || queuedFor == cdb[0])) {
            Answer a = queued.front();
            queued.pop_front();
            return a;
        }
        Answer a;
        switch (cdb[0]) {
        case 0x00:
            return a;
        case 0x12: {
            const std::vector<uint8_t> *src = &inquiry;
            if (cdb[1] & 1) {
                auto it = vpd.find(cdb[2]);
                if (it == vpd.end())
                    return Check(5, 0x24, 0);
                src = &it->second;
            }
            uint32_t n = std::min<uint32_t>({length, static_cast<uint32_t>(src->size()), cdb[4]});
            std::memcpy(buffer, src->data(), n);
            a.transferred = n;
            return a;
        }
        case 0x25: {
            uint8_t out[8];
            uint64_t last = blocks - 1;
            PutBe(out, 4, overrideLast10 ? last10 : (last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last));
            PutBe(out + 4, 4, blockSize);
            uint32_t n = std::min<uint32_t>(length, 8);
            std::memcpy(buffer, out, n);
            a.transferred = n;
            return a;
        }
        case 0x9E: {
            if ((cdb[1] & 0x1F) != 0x10 || failCap16)
                return Check(5, 0x20, 0);
            uint8_t out[32]{};
            PutBe(out, 8, blocks - 1);
            PutBe(out + 8, 4, blockSize);
            uint32_t n = std::min<uint32_t>({length, 32u, static_cast<uint32_t>(cdb[13])});
            std::memcpy(buffer, out, n);
            a.transferred = n;
            return a;
        }
        case 0x28:
        case 0x2A:
        case 0x88:
        case 0x8A: {
            bool is16 = cdb[0] == 0x88 || cdb[0] == 0x8A;
            uint64_t lba = is16 ? Be(cdb + 2, 8) : Be(cdb + 2, 4);
            uint64_t count = is16 ? Be(cdb + 10, 4) : Be(cdb + 7, 2);
            if (lba + count > blocks)
                return Check(5, 0x21, 0);
            uint64_t bytes = count * blockSize;
            if (bytes > length)
                return Check(5, 0x24, 0); // the buffer would overflow
            bool isRead = cdb[0] == 0x28 || cdb[0] == 0x88;
            if (data.empty())
                Allocate();
            if (isRead)
                std::memcpy(buffer, data.data() + lba * blockSize, bytes);
            else
                std::memcpy(data.data() + lba * blockSize, buffer, bytes);
            a.transferred = static_cast<uint32_t>(bytes);
            return a;
        }
        default:
            return Check(5, 0x20, 0);
        }
    }
};

} // namespace scsilun
