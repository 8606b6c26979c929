// The mappings' identities and what is removed: "did" decoding, the logical
// id of each kind, and the choice of the mappings a removal takes, dead by
// the driver's answer only.
#include "zarvokmd.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kmd_devices_test
{

namespace
{

// A "did" of `kind` with `bytes` from the union's offset 8 (hex of the
// 40-byte union: kind, 4 spare bytes, 32 identifying bytes).
std::string Did(uint32_t kind, const std::vector<uint8_t> &bytes)
{
    uint8_t u[40] = {};
    memcpy(u, &kind, 4);
    memcpy(u + 8, bytes.data(), bytes.size() < 32 ? bytes.size() : 32);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : u) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::vector<uint8_t> Text(const std::string &s)
{
    return {s.begin(), s.end()};
}

TEST(KmdDidToIdentity, BuildsTheIdentityTheDriverKnows)
{
    OxsDevIdUnion id;
    std::string did = Did(2, {0x01, 0xAB, 0xff});
    ASSERT_EQ(KmdDidToIdentity(did.c_str(), &id), 0);
    EXPECT_EQ(id.reserved, 0u);
    EXPECT_STREQ(id.owner, "oxav");
    EXPECT_EQ(id.version, 1u);
    EXPECT_EQ(id.kind, 2u);
    EXPECT_EQ(id.value[0], 0x01);
    EXPECT_EQ(id.value[1], 0xAB);
    EXPECT_EQ(id.value[2], 0xFF);
    // Upper- and lower-case digits decode alike; a short text does not.
    std::string upper = did;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    OxsDevIdUnion same;
    ASSERT_EQ(KmdDidToIdentity(upper.c_str(), &same), 0);
    EXPECT_EQ(memcmp(&id, &same, sizeof id), 0);
    EXPECT_EQ(KmdDidToIdentity(did.substr(0, 79).c_str(), &id), 1);
}

TEST(KmdLogicalIdText, ShowsEachKindItsWay)
{
    std::vector<uint8_t> seq(32);
    for (int i = 0; i < 32; ++i)
        seq[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string kald = "CKM00123456789-0000000000000A3";
    struct Case {
        uint32_t kind;
        std::vector<uint8_t> bytes;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {2, {0x00, 0x31, 0x12, 0x00, 0x76, 0x19, 0x00, 0x00}, 0, "0031120076190000"},
        {5, seq, 0, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
        {9, seq, 0, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
        {6, Text("...." + std::string(28, 'Z')), 0, std::string(28, 'Z')},
        {7, Text(std::string(32, 'S')), 0, std::string(32, 'S')},
        {8, seq, 0, "A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"},
        {3, seq, 1, ""},
        {0, seq, 1, ""},
    };
    for (const Case &c : cases) {
        OxsDevIdUnion id;
        ASSERT_EQ(KmdDidToIdentity(Did(c.kind, c.bytes).c_str(), &id), 0);
        char text[KMD_LOGICAL_ID_CHARS + 1];
        uint32_t detail = 0;
        EXPECT_EQ(KmdLogicalIdText(&id, text, &detail), c.result) << c.kind;
        EXPECT_EQ(std::string(text), c.text) << c.kind;
        EXPECT_EQ(detail, c.result ? static_cast<uint32_t>(MPAPI_ERR_CANNOT_OPEN) : 0u) << c.kind;
    }
}

KmdDevice Device(const char *logicalId, uint32_t top, uint32_t dead, int32_t status = 0, uint32_t detail = 0)
{
    KmdDevice d = {};
    snprintf(d.logicalId, sizeof d.logicalId, "%s", logicalId);
    d.hasTopDevice = top;
    d.dead = dead;
    d.status = status;
    d.detail = detail;
    return d;
}

TEST(KmdSelectRemovals, RemovesOnlyWhatTheDriverCallsDead)
{
    const KmdDevice devices[] = {
        Device("LIVE", 1, 0),                              // command 101: a top device
        Device("GONE", 0, 1),                              // command 101: flag 0
        Device("UNKNOWN", 0, 1, -3, OXS_STATUS_NOT_FOUND), // the driver does not know it
        Device("UNASKED", 0, 0, -1, ERROR_FILE_NOT_FOUND), // the control device is unreachable
        Device("BUSY", 0, 0, -3, 0x81C0),                  // another driver answer
        Device("", 0, 0, 1, MPAPI_ERR_CANNOT_OPEN),        // a kind that cannot be shown
        Device("GONE", 0, 1),                              // a second mapping of one id
    };
    const uint32_t n = sizeof devices / sizeof devices[0];
    struct Case {
        const char *device;
        int status;
        uint32_t detail;
        std::vector<uint8_t> removed;
    };
    const Case cases[] = {
        {nullptr, 0, 0, {0, 1, 1, 0, 0, 0, 1}},
        {"GONE", 0, 0, {0, 1, 0, 0, 0, 0, 1}},
        {"UNKNOWN", 0, 0, {0, 0, 1, 0, 0, 0, 0}},
        {"LIVE", KMD_STATUS_TOOL, KMD_DETAIL_ALIVE, {0, 0, 0, 0, 0, 0, 0}},
        {"UNASKED", -1, ERROR_FILE_NOT_FOUND, {0, 0, 0, 0, 0, 0, 0}},
        {"BUSY", -3, 0x81C0, {0, 0, 0, 0, 0, 0, 0}},
        {"gone", KMD_STATUS_TOOL, KMD_DETAIL_NOT_FOUND, {0, 0, 0, 0, 0, 0, 0}},
        {"", KMD_STATUS_TOOL, KMD_DETAIL_NOT_FOUND, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> removed(n, 9);
        uint32_t detail = 77;
        EXPECT_EQ(KmdSelectRemovals(devices, n, c.device, removed.data(), &detail), c.status)
            << (c.device ? c.device : "all");
        EXPECT_EQ(detail, c.detail) << (c.device ? c.device : "all");
        if (c.status == 0) {
            EXPECT_EQ(removed, c.removed) << (c.device ? c.device : "all");
        }
    }
}

} // namespace

} // namespace kmd_devices_test
