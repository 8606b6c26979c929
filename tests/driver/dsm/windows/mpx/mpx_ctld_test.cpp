// CTLD element headers and the bounded walk over trees of them.
#include "hostreg_fixture.h"

// Checks the element format from the bottom up: single headers, then the walk over nested
// elements, then wrapping content in a header, and last a whole reply decoded into the fields of
// the array's frame. The Element and Cat helpers build the byte trees, and the Record callback
// turns a walk into strings that can be compared. Decoding a header looks at the header alone;
// whether the content is really there is for the walk to find out.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_ctld_test
{
namespace
{

using namespace hostregfix;

// The last two fields are the expected widths of the tag and the length, apart from the one lead
// byte.
struct HeaderCase {
    uint32_t tag;
    uint64_t length;
    uint32_t tagBytes, lengthBytes;
};

// The values sit on both sides of each step in width: 0xFF still takes one byte, 0x100 takes two.
// A length of 0 still takes one. Tags go up to four bytes and lengths up to eight.
const HeaderCase kHeaderCases[] = {
    {0x00, 0, 1, 1},
    {0x3D, 1, 1, 1},
    {0xFF, 0xFF, 1, 1},
    {0x100, 0x100, 2, 2},
    {0xFFFF, 0xFFFF, 2, 2},
    {0x10000, 0x10000, 3, 3},
    {0xFFFFFF, 0xFFFFFF, 3, 3},
    {0x1000000, 0x1000000, 4, 4},
    {0xFFFFFFFF, 0xFFFFFFFFull, 4, 4},
    {0x13, 0x100000000ull, 1, 5},
    {0x13, 0x10000000000ull, 1, 6},
    {0x13, 0x1000000000000ull, 1, 7},
    {0x13, 0x100000000000000ull, 1, 8},
    {0x19, 0xFFFFFFFFFFFFFFFFull, 1, 8},
};

TEST(CtldHeader, RoundTripsInTheFewestBytes)
{
    for (const HeaderCase &c : kHeaderCases) {
        // The nested mark must survive the round trip without changing the header's size.
        for (uint32_t nested : {0u, 1u}) {
            MpxCtldElement e{};
            e.tag = c.tag;
            e.length = c.length;
            e.nested = nested;
            uint8_t buffer[MPX_CTLD_MAX_HEADER];
            uint32_t n = MpxCtldEncode(&e, buffer, sizeof buffer);
            // For tag and length 0x10000 this is 1 + 3 + 3 = 7.
            EXPECT_EQ(n, 1 + c.tagBytes + c.lengthBytes) << std::hex << c.tag << " " << c.length;
            EXPECT_EQ(buffer[0] & 0x03, 0);
            MpxCtldElement back{};
            ASSERT_EQ(MpxCtldDecode(buffer, &back, n), n);
            EXPECT_EQ(back.tag, c.tag);
            EXPECT_EQ(back.length, c.length);
            EXPECT_EQ(back.nested, nested);
            EXPECT_EQ(back.tagBytes, c.tagBytes);
            EXPECT_EQ(back.lengthBytes, c.lengthBytes);
            // One byte short: neither fits.
            EXPECT_EQ(MpxCtldDecode(buffer, &back, n - 1), 0u);
            EXPECT_EQ(MpxCtldEncode(&e, buffer, n - 1), 0u);
        }
    }
}

TEST(CtldHeader, ReadsTheKnownForms)
{
    // The reply header, and a two-byte tag with a one-byte length.
    const uint8_t header[] = {0x00, 0x24, 0x06};
    MpxCtldElement e{};
    ASSERT_EQ(MpxCtldDecode(header, &e, sizeof header), 3u);
    EXPECT_EQ(e.tag, 0x24u);
    EXPECT_EQ(e.length, 6u);
    // The lead byte 0x40 announces two tag bytes, read big-endian as 0x0120; one length byte
    // follows. No content is present, and the header decodes all the same.
    const uint8_t item[] = {0x40, 0x01, 0x20, 0x01};
    ASSERT_EQ(MpxCtldDecode(item, &e, sizeof item), 4u);
    EXPECT_EQ(e.tag, 0x120u);
    EXPECT_EQ(e.length, 1u);
}

// Records the walk as "depth:tag" strings.
uint32_t Record(void *context, const MpxCtldElement *e, const uint8_t *, const uint8_t *, uint64_t,
                uint32_t depth)
{
    static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(depth) + ":" +
                                                                std::to_string(e->tag));
    // Zero lets the walk go on to the next element.
    return 0;
}

// Both the code and the visits are compared, because elements met before a fault have already been
// reported.
struct WalkCase {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t code;
    std::vector<std::string> visited;
};

std::vector<WalkCase> WalkCases()
{
    // 0x19 is marked nested and 0x13 is not, yet the walk enters both. Parents come before their
    // children, so 2 is seen at depth 2, and 3 is back at depth 0.
    std::vector<uint8_t> tree = Cat(
        {Element(0x19, Cat({Element(1, {1}), Element(0x13, Element(2, {2}))}), true), Element(3, {3, 3})});
    std::vector<uint8_t> longChild = Element(0x19, Element(1, {1, 1}), true);
    // Offset 5 is the child's length byte, after the parent's three header bytes and the child's
    // lead and tag bytes. Only two content bytes follow it.
    longChild[5] = 5; // the child claims more than its parent holds
    std::vector<uint8_t> cutHeader = Element(0x101, Text("abc"));
    // Tag 0x101 needs a four-byte header, so two bytes end inside the tag.
    cutHeader.resize(2);
    return {
        {"EntersNestedAndInitiatorInfo", tree, 0, {"0:25", "1:1", "1:19", "2:2", "0:3"}},
        {"Empty", {}, 0, {}},
        {"ElementBeyondTheBytes", Element(1, {1, 2, 3}), MPX_HOSTREG_BAD_REPLY, {}},
        {"ChildBeyondItsParent", longChild, MPX_HOSTREG_BAD_REPLY, {"0:25"}},
        {"HeaderCut", cutHeader, MPX_HOSTREG_BAD_REPLY, {}},
    };
}

TEST(CtldWalk, StaysWithinTheBytesAndEachParent)
{
    for (WalkCase c : WalkCases()) {
        // The table builds this element whole and the cut happens here, found by the case's name:
        // it claims three content bytes and two are left. The loop copies each case so that it can
        // be cut.
        if (std::string(c.name) == "ElementBeyondTheBytes")
            c.bytes.pop_back();
        std::vector<std::string> visited;
        EXPECT_EQ(MpxCtldWalk(c.bytes.data(), c.bytes.size(), Record, &visited), c.code) << c.name;
        EXPECT_EQ(visited, c.visited) << c.name;
    }
}

TEST(CtldWalk, DeepTreeEnds)
{
    std::vector<uint8_t> tree = Element(1, {1});
    // The loop runs MPX_CTLD_MAX_DEPTH + 1 times, which puts the innermost element one level past
    // the limit.
    for (uint32_t i = 0; i <= MPX_CTLD_MAX_DEPTH; i++)
        tree = Element(0x19, tree, true);
    std::vector<std::string> visited;
    EXPECT_EQ(MpxCtldWalk(tree.data(), tree.size(), Record, &visited), MPX_HOSTREG_BAD_REPLY);
}

TEST(CtldWrap, MovesContentBehindTheShortestHeader)
{
    uint8_t buffer[64] = {};
    // The content waits behind room for the longest header; the wrap then moves it down behind the
    // three bytes that are really needed.
    std::memcpy(buffer + MPX_CTLD_MAX_HEADER, "abc", 3);
    EXPECT_EQ(MpxCtldWrap(buffer, 0x13, 0, 3), 6);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{0x00, 0x13, 3, 'a', 'b', 'c'}));
    // A two-byte tag makes the header 4 bytes, so with "abc" it takes 7: a capacity of 5 fails and
    // exactly 7 is enough.
    EXPECT_EQ(MpxCtldPut(buffer, 5, 0x101, 0, "abc", 3), -1);
    EXPECT_EQ(MpxCtldPut(buffer, 7, 0x101, 0, "abc", 3), 7);
}

// The array's answers the registration keeps, read from a reply.
TEST_F(HostRegTest, DecodeInitInfoKeepsTheArrayAnswers)
{
    ASSERT_EQ(Store("HOST1", ""), OXS_STATUS_SUCCESS);
    std::vector<uint8_t> data(MPX_HOSTREG_DATA_BYTES);
    // The host's own data is fetched before the reply is decoded, since the decoder compares the
    // two.
    ASSERT_EQ(MpxGetHostRegData(path, data.data()), 1);
    std::strcpy(path->stsys->name, "ZEP");
    std::vector<uint8_t> reply =
        Cat({Element(0x24, {1, 1, 0, 0, 0, 0}), Element(0x3D, {9}), Element(0x3E, {4, 3, 2, 1}),
             Element(0x100, Text("v2")),
             Element(0x13, Cat({Element(0x102, Text("host1")), Element(0x107, Text("array-id")),
                                Element(0x120, {3})}))});
    // The result is 0 although the reply holds a tag the decoder does not know; such an element is
    // logged and passed over.
    EXPECT_EQ(MpxDecodeInitInfo(path, data.data(), reply.data(), (uint32_t)reply.size()), 0u);
    MpxStsys *s = path->stsys;
    EXPECT_EQ(s->initiatorType, 9);
    EXPECT_EQ(std::vector<uint8_t>(s->interfaceOptions, s->interfaceOptions + 4),
              (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(std::string(s->hostRegVersion), "v2");
    ASSERT_NE(s->arrayHostId, nullptr);
    EXPECT_EQ(std::string(s->arrayHostId), "array-id");
    EXPECT_EQ(s->howRegistered, 0); // only 1 is kept
    // The stored HOST1 and the reply's host1 count as the same name, so case does not matter.
    EXPECT_TRUE(LogHas("nameMatch=1"));
    EXPECT_TRUE(LogHas("AAQ response: unknown tag=0x24 len=6"));
    EXPECT_TRUE(LogHas("AAQ Response: INTERFACE_OPTIONS: bytes 0x04 0x03 0x02 0x01"));
}

} // namespace
} // namespace mpx_ctld_test
