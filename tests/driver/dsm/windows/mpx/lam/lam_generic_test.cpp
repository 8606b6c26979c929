// The generic module on a fake path whose every INQUIRY answers one page:
// the claim by list and designator, the kept VPD 0x83 copy, the identities,
// and the Tobrask server's serial and network address.
#include "mpx_fixture.h"

#include "dsm_zarvodev.h"
#include "lam_generic.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_generic_test
{
namespace
{

using namespace mpxfix;

// A VPD 0x83 page of the given designators (code set, type, data).
std::vector<uint8_t>
Page83(const std::vector<std::tuple<uint8_t, uint8_t, std::vector<uint8_t>>> &designators)
{
    std::vector<uint8_t> page = {0, 0x83, 0, 0};
    for (const auto &[codeSet, type, data] : designators) {
        page.insert(page.end(), {codeSet, type, 0, (uint8_t)data.size()});
        page.insert(page.end(), data.begin(), data.end());
    }
    page[3] = (uint8_t)(page.size() - 4);
    page.resize(255, 0);
    return page;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// Standard INQUIRY of a Tobrask server of version `major`.`minor` with a
// serial and a network address at the places its lengths give.
std::vector<uint8_t> Tobrask(char major, char minor, const std::string &serial,
                             const std::vector<uint8_t> &address, uint8_t additional = 250)
{
    std::vector<uint8_t> q = DiskInquiry("OXA", "Tobrask");
    q.resize(256, 0);
    q[4] = additional;
    q[45] = (uint8_t)major;
    q[46] = '.';
    q[47] = (uint8_t)minor;
    q[120] = (uint8_t)serial.size();
    std::memset(q.data() + 124, 0, 132);
    std::memcpy(q.data() + 124, serial.data(), serial.size());
    size_t field = ((serial.size() + 123) / 4 + 1) * 4;
    q[field] = 3; // a further field of three bytes
    size_t after = ((field + 3 + 3) / 4 + 1) * 4;
    if (!address.empty())
        std::memcpy(q.data() + after + 4, address.data(), address.size());
    return q;
}

class GenericTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        mpxLamRegistrations = table;
        MpxInitLams();
        generic = MpxLamDescriptorFind("generic");
        ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "ABC", "XY"), 0);
        OxsDevIdUnion id;
        DsmMakePathIdentity("mpio", 1, 0, 2, &id, 0);
        record = DsmZarvoDevOpen(&id);
        device = NewPathDevice();
        DsmZarvoDevSetTargets(record, device, nullptr);
    }
    void TearDown() override
    {
        DsmZarvoDevClearTargets(record);
        DsmZarvoDevRelease(record);
        IoDeleteDevice(device);
        MpxFreeLamDescriptors();
        mpxLamRegistrations = mpxLamRegistrationTable;
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
    // Claims a device of that vendor and product whose VPD 0x83 is `page`.
    int32_t ClaimWith(const char *vendor, const char *product, const std::vector<uint8_t> &page)
    {
        inquiry = DiskInquiry(vendor, product);
        inquiry.resize(256, 0);
        fakePath.inquiry = page;
        return GenericKLam_claim(record, inquiry.data(), 0);
    }
    static constexpr MpxLamRegistrationFn table[] = {GenericKLam_register, nullptr};
    LamDescriptor *generic = nullptr;
    DsmZarvoDev *record = nullptr;
    DEVICE_OBJECT *device = nullptr;
    std::vector<uint8_t> inquiry;
};

TEST_F(GenericTest, ClaimsListedPrefixesWithASuitableDesignator)
{
    std::vector<uint8_t> naa = Page83({{1, 3, Bytes(16)}});
    EXPECT_EQ(ClaimWith("ABCDEF", "XYZ", naa), 1);
    EXPECT_EQ(std::memcmp(inquiry.data() + 128, naa.data(), 112), 0);
    EXPECT_EQ(std::memcmp(inquiry.data() + 240, naa.data() + 112, 5), 0);
    OxsDiskIdUnion id;
    ASSERT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &id), 0);
    EXPECT_EQ(id.di_typeTag, 9u);
    EXPECT_EQ(std::memcmp(id.di_value, Bytes(16).data(), 16), 0);
    EXPECT_EQ(ClaimWith("ABD", "XYZ", naa), 0);
    EXPECT_EQ(ClaimWith("ABC", "XZ", naa), 0);
    // The path-add command claims on the list alone; mismatched calls never.
    EXPECT_EQ(GenericKLam_claim(nullptr, inquiry.data(), 1), 0);
    inquiry = DiskInquiry("ABC", "XY");
    inquiry.resize(256, 0);
    EXPECT_EQ(GenericKLam_claim(nullptr, inquiry.data(), 1), 1);
    EXPECT_EQ(GenericKLam_claim(record, inquiry.data(), 1), 0);
    EXPECT_TRUE(LogHas("GenericKLam_claim failed new claim"));
    EXPECT_EQ(GenericKLam_claim(nullptr, inquiry.data(), 0), 0);
    EXPECT_TRUE(LogHas("GenericKLam_claim failed MP_IOCMD_ADD_PATH"));
    inquiry[0] = 0x05;
    EXPECT_EQ(GenericKLam_claim(nullptr, inquiry.data(), 1), 0);
}

TEST_F(GenericTest, DesignatorsAreSuitableByTypeCodeSetAndLength)
{
    struct Case {
        uint8_t codeSet, type;
        size_t length;
        int32_t claimed;
        uint32_t kind;
    } cases[] = {
        {2, 8, 20, 0, 0},  // a SCSI name only
        {2, 1, 32, 1, 7},  // ASCII of 32 kept
        {2, 2, 33, 0, 0},  // ASCII of 33 not
        {1, 3, 21, 1, 9},  // binary of 21 kept
        {1, 3, 22, 0, 0},  // binary of 22 not
        {1, 0, 8, 0, 0},   // vendor specific
        {3, 3, 16, 0, 0},  // UTF-8
        {1, 0x13, 8, 1, 9} // type 3 of the target port association
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "code set " << (int)c.codeSet << " type " << (int)c.type << " length " << c.length);
        EXPECT_EQ(ClaimWith("ABC", "XY", Page83({{c.codeSet, c.type, Bytes(c.length, 'A')}})), c.claimed);
        OxsDiskIdUnion id;
        if (c.claimed) {
            ASSERT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &id), 0);
            EXPECT_EQ(id.di_typeTag, c.kind);
        }
    }
    EXPECT_EQ(ClaimWith("ABC", "XY", Page83({{2, 8, Bytes(20)}, {1, 2, Bytes(8)}})), 1);
}

TEST_F(GenericTest, WalksOfTheKeptCopyEndAtTheBytesKept)
{
    // A page whose length byte points past the 117 bytes kept: its second
    // designator straddles the end of the copy and is not read.
    std::vector<uint8_t> page = Page83({{1, 0, Bytes(100)}, {1, 3, Bytes(16)}});
    page[3] = 250;
    EXPECT_EQ(ClaimWith("ABC", "XY", page), 1); // the page as received holds it
    OxsDiskIdUnion id;
    EXPECT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &id), 1);
    // A page walk ends at the bytes received.
    EXPECT_EQ(GenericSuitableDesignator(page.data(), 100 + 4 + 4 + 10), nullptr);
    EXPECT_NE(GenericSuitableDesignator(page.data(), 255), nullptr);
    std::vector<uint8_t> empty(256, 0);
    EXPECT_EQ(GenericKLam_getVolIdFromInq(empty.data(), &id), 1);
}

TEST_F(GenericTest, StorageInformationOfAnOrdinaryDevice)
{
    ASSERT_EQ(ClaimWith("ABC", "XY", Page83({{2, 1, Bytes(12, 'a')}})), 1);
    MpxStsysInfo info;
    ASSERT_EQ(GenericKLam_getStorageInfoFromInq(inquiry.data(), &info), 0);
    EXPECT_EQ(info.lunState, 1u);
    EXPECT_EQ(info.controller, 0);
    EXPECT_EQ(info.luIdType, 7u);
    EXPECT_STREQ(info.name, "generic");
    EXPECT_STREQ(info.serial, "");
    EXPECT_EQ(info.lunFlags[3], 3);
    MpxPortKey key;
    std::memset(&key, 0xEE, sizeof key);
    EXPECT_EQ(GenericKLam_getPortName(inquiry.data(), &key), 0);
    std::vector<uint8_t> zero(100, 0);
    EXPECT_EQ(std::memcmp(&key, zero.data(), 100), 0);

    // A path test reads the page again: the path answers for the volume the
    // designator names, active-active.
    OxsDiskIdUnion volId;
    ASSERT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &volId), 0);
    MpxDevice path = {};
    path.lower = record;
    MpxPathState state;
    std::memset(&state, 0, sizeof state);
    std::memcpy(state.inquiry, inquiry.data(), sizeof state.inquiry);
    ASSERT_EQ(GenericKLam_getPathStorageInfo(&path, &state), 0);
    EXPECT_EQ(std::memcmp(state.volId, &volId, sizeof state.volId), 0);
    EXPECT_EQ(state.ifopt, 3u);
}

TEST_F(GenericTest, TobraskNamesItsPortByItsNetworkAddress)
{
    std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    struct Case {
        char major, minor;
        std::vector<uint8_t> address;
        const char *text;
    } cases[] = {
        {'6', '0', mapped, "10.1.2.3"},
        {'6', '0', v6, "fe80:0000:0000:0000:0211:22ff:fe33:4455"},
        {'5', '6', v6, "254.51.68.85"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> q = Tobrask(c.major, c.minor, "TB0001234", c.address);
        ASSERT_TRUE(GenericIsTobrask(q.data()));
        MpxPortKey key;
        ASSERT_EQ(GenericKLam_getPortName(q.data(), &key), 0);
        EXPECT_STREQ(key.portName, c.text);
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&key) + 44, c.address.data(), 16), 0);
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&key) + 24, "TB0001234", 9), 0);
        MpxStsysInfo info;
        GenericKLam_getStorageInfoFromInq(q.data(), &info);
        EXPECT_STREQ(info.serial, "TB0001234");
        EXPECT_EQ(info.moduleByte, c.address[0]);
    }
    // 5.5 is an ordinary device: no port record, the copy at byte 128.
    std::vector<uint8_t> old = Tobrask('5', '5', "TB0001234", mapped);
    EXPECT_FALSE(GenericIsTobrask(old.data()));
    MpxPortKey key;
    GenericKLam_getPortName(old.data(), &key);
    EXPECT_STREQ(key.portName, "");
}

TEST_F(GenericTest, ATobraskAddressPastTheInquiryDataIsAbsent)
{
    std::vector<uint8_t> q =
        Tobrask('6', '0', "TB0001234", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_NE(GenericTobraskAddress(q.data()), nullptr);
    q[4] = 150; // the data end before the address
    EXPECT_EQ(GenericTobraskAddress(q.data()), nullptr);
    q[4] = 250;
    q[136] = 250; // a further field whose length runs off the record
    EXPECT_EQ(GenericTobraskAddress(q.data()), nullptr);
    MpxPortKey key;
    EXPECT_EQ(GenericKLam_getPortName(q.data(), &key), 0);
    EXPECT_STREQ(key.portName, "");
}

TEST_F(GenericTest, TobraskKeepsItsCopyAtByte208)
{
    std::vector<uint8_t> q = Tobrask('6', '0', "TB1", {});
    inquiry = q;
    fakePath.inquiry = Page83({{1, 3, Bytes(17)}});
    ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "OXA", "Tobrask"), 0);
    ASSERT_EQ(GenericKLam_claim(record, inquiry.data(), 0), 1);
    EXPECT_EQ(std::memcmp(inquiry.data() + 208, fakePath.inquiry.data(), 24), 0);
    // Only 24 bytes are kept: a designator of 17 bytes runs past them.
    OxsDiskIdUnion id;
    EXPECT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &id), 1);
    fakePath.inquiry = Page83({{1, 3, Bytes(8)}});
    ASSERT_EQ(GenericKLam_claim(record, inquiry.data(), 0), 1);
    ASSERT_EQ(GenericKLam_getVolIdFromInq(inquiry.data(), &id), 0);
    EXPECT_EQ(id.di_typeTag, 9u);
}

} // namespace
} // namespace lam_generic_test
