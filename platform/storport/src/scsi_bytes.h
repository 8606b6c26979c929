// Byte-level helpers shared by the port and disk class drivers: big-endian
// fields of CDBs and SCSI data, the CDBs the drivers build, and the reading
// of sense data in either format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvstor
{

inline uint16_t get_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t get_be64(const uint8_t *p)
{
    return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4);
}
inline void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// A CDB under construction: bytes and length.
struct Cdb {
    uint8_t bytes[16] = {};
    uint8_t length = 0;
};

inline Cdb cdb_inquiry(uint8_t page, bool evpd, uint16_t allocation)
{
    Cdb c;
    c.length = 6;
    c.bytes[0] = 0x12;
    c.bytes[1] = evpd ? 1 : 0;
    c.bytes[2] = page;
    put_be16(c.bytes + 3, allocation);
    return c;
}

inline Cdb cdb_report_luns(uint32_t allocation)
{
    Cdb c;
    c.length = 12;
    c.bytes[0] = 0xA0;
    put_be32(c.bytes + 6, allocation);
    return c;
}

inline Cdb cdb_read_capacity10()
{
    Cdb c;
    c.length = 10;
    c.bytes[0] = 0x25;
    return c;
}

inline Cdb cdb_read_capacity16(uint32_t allocation)
{
    Cdb c;
    c.length = 16;
    c.bytes[0] = 0x9E;
    c.bytes[1] = 0x10;
    put_be32(c.bytes + 10, allocation);
    return c;
}

inline Cdb cdb_test_unit_ready()
{
    Cdb c;
    c.length = 6;
    return c;
}

inline Cdb cdb_synchronize_cache10()
{
    Cdb c;
    c.length = 10;
    c.bytes[0] = 0x35;
    return c;
}

// READ/WRITE (10) when the range fits 32-bit LBAs and 16-bit counts, else
// (16): a disk above 2 TiB of 512-byte blocks is reached only by (16).
inline Cdb cdb_read_write(bool write, uint64_t lba, uint32_t blocks)
{
    Cdb c;
    if (lba + blocks <= 0x100000000ull && blocks <= 0xFFFF) {
        c.length = 10;
        c.bytes[0] = write ? 0x2A : 0x28;
        put_be32(c.bytes + 2, static_cast<uint32_t>(lba));
        put_be16(c.bytes + 7, static_cast<uint16_t>(blocks));
    } else {
        c.length = 16;
        c.bytes[0] = write ? 0x8A : 0x88;
        put_be64(c.bytes + 2, lba);
        put_be32(c.bytes + 10, blocks);
    }
    return c;
}

// Sense key, additional sense code and qualifier of fixed (0x70/0x71) or
// descriptor (0x72/0x73) sense data; false when the bytes are not sense data
// or too short to say.
struct SenseCodes {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

inline bool decode_sense(const uint8_t *sense, size_t length, SenseCodes &out)
{
    out = SenseCodes{};
    if (sense == nullptr || length < 1)
        return false;
    uint8_t code = sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        if (length < 3)
            return false;
        out.key = sense[2] & 0x0F;
        if (length >= 13)
            out.asc = sense[12];
        if (length >= 14)
            out.ascq = sense[13];
        return true;
    }
    if (code == 0x72 || code == 0x73) {
        if (length < 4)
            return false;
        out.key = sense[1] & 0x0F;
        out.asc = sense[2];
        out.ascq = sense[3];
        return true;
    }
    return false;
}

// The single-level LUN number of an 8-byte REPORT LUNS entry (peripheral or
// flat addressing), or -1 for an address this port cannot name in a byte.
inline int lun_from_report_entry(const uint8_t *entry)
{
    uint8_t method = entry[0] >> 6;
    for (int i = 2; i < 8; i++)
        if (entry[i] != 0)
            return -1;
    uint32_t lun;
    if (method == 0) // peripheral: bus 0 only
        lun = entry[0] == 0 ? entry[1] : 0x10000;
    else if (method == 1) // flat space
        lun = (uint32_t(entry[0] & 0x3F) << 8) | entry[1];
    else
        return -1;
    return lun <= 0xFF ? static_cast<int>(lun) : -1;
}

} // namespace qvstor
