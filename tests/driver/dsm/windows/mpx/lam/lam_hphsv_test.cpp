// The HP HSV module on crafted records: the claim, the array types, the
// owner and transition state, names and port texts.
#include "lam_record_fixture.h"

#include "lam_hphsv.h"

#include <memory>

using namespace lamrec;

TEST_F(LamRecordTest, HsvVendorsAndModels)
{
    struct Case {
        const char *vendor, *product;
        int32_t type;
    } cases[] = {
        {"HPQ", "HSV110", 4}, {"HPQ", "HSV200", -1}, {"DEC", "HSV100", 3},  {"COMPAQ", "HSV110", 4},
        {"HP", "HSV100", 3},  {"HP", "HSV210", -1},  {"HPX", "HSV100", -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record(c.vendor, c.product);
        EXPECT_EQ(HphsvKLam_getArrayType(r.data(), nullptr), c.type) << c.vendor << " " << c.product;
        EXPECT_EQ(HphsvKLam_claim(nullptr, r.data(), 1), c.type != -1 ? 1 : 0)
            << c.vendor << " " << c.product;
        EXPECT_EQ(HphsvKLam_claim(nullptr, r.data(), 0), 0);
    }
}

TEST_F(LamRecordTest, HsvStateOwnerAndPortBytes)
{
    struct Case {
        uint8_t byte0, byte96;
        uint32_t lunState;
        uint8_t defaultOwner;
    } cases[] = {{0x00, 0x00, 1, 1}, {0x00, 0x41, 2, 0}, {0x00, 0x01, 2, 1},
                 {0x20, 0x00, 3, 1}, {0x20, 0x41, 3, 0}, {0x00, 0x40, 1, 0}};
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record("COMPAQ", "HSV110");
        r[0] = c.byte0;
        r[96] = c.byte96;
        MpxStsysInfo info{};
        HphsvKLam_getStorageInfoFromInq(r.data(), &info);
        EXPECT_EQ(info.lunState, c.lunState) << (int)c.byte0 << "/" << (int)c.byte96;
        EXPECT_EQ(info.defaultOwner, c.defaultOwner) << (int)c.byte0 << "/" << (int)c.byte96;
        EXPECT_EQ(info.inquiryByte0, c.byte0 & 0x1F);
    }
    std::vector<uint8_t> r = Record("COMPAQ", "HSV110");
    std::memcpy(r.data() + 36, "5000-1FE1", 9);
    std::memcpy(r.data() + 46, "5000-1FE2", 9);
    const uint8_t identity[8] = {0x50, 0x00, 0x1F, 0xE1, 0x50, 0x00, 0x1F, 0xE0};
    std::memcpy(r.data() + 130, identity, 8);
    r[145] = 0x05;
    MpxStsysInfo info{};
    HphsvKLam_getStorageInfoFromInq(r.data(), &info);
    EXPECT_STREQ(info.name, "COMPAQ");
    EXPECT_STREQ(info.serial, "50001FE150001FE0");
    EXPECT_EQ(info.controller, 1);
    EXPECT_EQ(info.moduleByte, 1);
    EXPECT_STREQ(info.controllerName[1], "Controller B [ID  5000-1FE1]");
    EXPECT_STREQ(info.controllerName[0], "Controller A [ID  5000-1FE2]");
    EXPECT_STREQ((const char *)info.moduleFields, "0.0.0.0");
    EXPECT_EQ(info.lunFlags[3], 0);
    MpxPortKey key;
    HphsvKLam_getPortName(r.data(), &key);
    EXPECT_EQ(Display(key), "B 1");
    const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
    EXPECT_EQ(port->portNumber, 5);
    EXPECT_EQ(std::memcmp(port->serial, identity, 8), 0);
    auto path = std::make_unique<MpxDevice>();
    std::memcpy(path->inquiry, r.data(), 256);
    char first[5] = {}, second[5] = {};
    ASSERT_EQ(Module("hphsx")->getPortNames(path.get(), first, second, nullptr), 0);
    EXPECT_STREQ(first, "1");
    EXPECT_STREQ(second, "1");
    // A space in a vendor's name ends it.
    r = Record("HP", "HSV100");
    HphsvKLam_getStorageInfoFromInq(r.data(), &info);
    EXPECT_STREQ(info.name, "HP");
}
