// Inquiry data and VPD pages of a Vortagen volume as its array answers
// them, and a page reader that counts what it is asked.
#pragma once

#include "oxav_mp/device_id_decode.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace vortfix
{

using Page = std::array<uint8_t, 255>;

inline Page StandardInquiry()
{
    Page inquiry{};
    inquiry[0] = 0x00;
    inquiry[4] = 0x7F;
    memcpy(&inquiry[8], "QRT     ", 8);
    memcpy(&inquiry[16], "VRAID           ", 16);
    memcpy(&inquiry[32], "0531", 4);
    memcpy(&inquiry[36], "NAME-OF-THE-VOLUME-X", 20);
    return inquiry;
}

// The pages of one volume: 0x00 lists 0x80, 0xC0 and 0x83; page 0xC0 holds
// the identifier at 50 (count at 49), the port bytes at 7 and 8, the board
// type 4 at 28; page 0x83 a 16-byte binary designator at 24 whose first two
// bytes are the port 0x0123, and a first designator of 12 bytes at 8.
struct Pages {
    std::map<uint8_t, Page> pages;
    std::vector<uint8_t> asked;
    Pages()
    {
        Page p00{};
        p00[1] = 0x00;
        p00[3] = 3;
        p00[4] = 0x80;
        p00[5] = 0xC0;
        p00[6] = 0x83;
        pages[0x00] = p00;
        Page c0{};
        c0[1] = 0xC0;
        c0[3] = 60;
        c0[7] = 0xA7;
        c0[8] = 0xA8;
        memcpy(&c0[10], "C0-NAME-BYTES-16", 16);
        c0[28] = 0x14;
        c0[49] = 16;
        memcpy(&c0[50], "IDENTIFIER-0001!", 16);
        pages[0xC0] = c0;
        Page p83{};
        p83[1] = 0x83;
        p83[7] = 12;
        memcpy(&p83[8], "DESIGNATOR-1", 12);
        p83[24] = 0x01;
        p83[27] = 16;
        p83[28] = 0x01;
        p83[29] = 0x23;
        pages[0x83] = p83;
        Page p80{};
        p80[1] = 0x80;
        p80[3] = 8;
        memcpy(&p80[4], "SERIAL08", 8);
        pages[0x80] = p80;
    }
    static bool Read(void *context, uint8_t page, uint8_t *data)
    {
        Pages *self = static_cast<Pages *>(context);
        self->asked.push_back(page);
        auto found = self->pages.find(page);
        if (found == self->pages.end())
            return false;
        memcpy(data, found->second.data(), found->second.size());
        return true;
    }
};

inline std::string Field(const LamDeviceInfo &record, size_t offset, size_t length)
{
    const char *bytes = reinterpret_cast<const char *>(&record) + offset;
    return std::string(bytes, strnlen(bytes, length));
}

} // namespace vortfix
