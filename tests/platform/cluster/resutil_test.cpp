/*
 * Checks the ResUtil functions that move properties between three forms: a property list in bytes,
 * values in a registry key and a parameter block in memory. kTable describes the block Params to
 * all of them, by name, format, limits, default and offset. PropertyListBuilder makes the input
 * lists and, after its own bytes are checked against a list written out by hand, the expected ones
 * too. Strings in a block are allocated singly, so a test frees each block it fills with
 * ResUtilFreeParameterBlock.
 */
#include "cluster_test_key.h"

#include "qv/cluster/proplist.h"
#include "qvwin/resapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// The parameter block that kTable describes. The functions reach the fields by the offsets in the
// table, so a field added here needs a row there. source is a pointer to a string of its own,
// which the block's user must free.
struct Params {
    DWORD kind;
    LPWSTR source;
    DWORD state;
};

// kind: required, 1..2; source: required text; state: default 5, any value.
RESUTIL_PROPERTY_ITEM kTable[] = {
    {const_cast<LPWSTR>(u"kind"),
     nullptr,
     CLUSPROP_FORMAT_DWORD,
     {0},
     1,
     2,
     RESUTIL_PROPITEM_REQUIRED,
     offsetof(Params, kind)},
    {const_cast<LPWSTR>(u"source"),
     nullptr,
     CLUSPROP_FORMAT_SZ,
     {0},
     0,
     0,
     RESUTIL_PROPITEM_REQUIRED,
     offsetof(Params, source)},
    {const_cast<LPWSTR>(u"state"),
     nullptr,
     CLUSPROP_FORMAT_DWORD,
     {5},
     0,
     0xFFFFFFFF,
     0,
     offsetof(Params, state)},
    {nullptr, nullptr, 0, {0}, 0, 0, 0, 0},
};

// Lays 32-bit words out in the byte order of the host, so a list can be written as words. The
// comparison with the wire format holds on a little-endian machine.
std::vector<uint8_t> bytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * 4);
    std::memcpy(out.data(), std::data(words), out.size());
    return out;
}

// An ASSERT in a helper leaves only the helper: the test goes on, with the failure recorded.
void set_dword(HKEY key, const char16_t *name, DWORD v)
{
    ASSERT_EQ(ClusterRegSetValue(key, name, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), 0u);
}

void set_text(HKEY key, const char16_t *name, std::u16string_view text)
{
    // The view need not end in a null, so the text is copied to get one. The stored size is in
    // bytes and includes it: "disk" takes (4 + 1) * 2 = 10.
    std::u16string t(text);
    ASSERT_EQ(ClusterRegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE *>(t.c_str()),
                                 static_cast<DWORD>((t.size() + 1) * 2)),
              0u);
}

} // namespace

TEST(ResUtil, BuiltListMatchesTheWireFormatByteForByte)
{
    // The first word is the count of properties. A word holds two UTF-16 units with the first in
    // the low half, so 'a' | 'b' << 16 is "ab" and the 0 after it is the terminator and two bytes
    // of padding. The lengths, such as 6, leave the padding out. A 0 after each value ends that
    // property's values.
    qv::cluster::PropertyListBuilder b;
    b.add_dword(u"ab", 0x11223344);
    b.add_text(u"c", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"xyz");
    // "ab\0" is 6 bytes padded to 8; "c\0" 4; "xyz\0" 8.
    std::vector<uint8_t> want = bytes(
        {2, CLUSPROP_SYNTAX_NAME, 6, 'a' | 'b' << 16, 0, CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 4, 0x11223344, 0,
         CLUSPROP_SYNTAX_NAME, 4, 'c', CLUSPROP_SYNTAX_LIST_VALUE_SZ, 8, 'x' | 'y' << 16, 'z', 0});
    EXPECT_EQ(b.finish(), want);
}

TEST(ResUtil, FindsValuesAndRefusesMalformedLists)
{
    qv::cluster::PropertyListBuilder b;
    b.add_dword(u"state", 3);
    b.add_text(u"source", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"src");
    std::vector<uint8_t> list = b.finish();
    DWORD v = 0;
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), static_cast<DWORD>(list.size()), u"STATE", &v), 0u);
    EXPECT_EQ(v, 3u);
    LPWSTR text = nullptr;
    ASSERT_EQ(ResUtilFindSzProperty(list.data(), static_cast<DWORD>(list.size()), u"source", &text), 0u);
    EXPECT_EQ(std::u16string(text), u"src");
    // The text is a copy made for the caller, who has to free it.
    LocalFree(text);
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), static_cast<DWORD>(list.size()), u"none", &v),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A property that is present with another format is told apart from one that is absent.
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), static_cast<DWORD>(list.size()), u"source", &v),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    // The list is 84 bytes long. The cuts fall inside the count (2), inside the length of the
    // first name (9), just before the last end mark (80) and inside it (83). In the last two,
    // state is still whole, so the search must check the list to its end before it answers.
    for (size_t cut : {size_t{2}, size_t{9}, list.size() - 4, list.size() - 1})
        EXPECT_EQ(ResUtilFindDwordProperty(list.data(), static_cast<DWORD>(cut), u"state", &v),
                  static_cast<DWORD>(ERROR_INVALID_DATA))
            << cut;
}

TEST(ResUtil, EnumeratesNamesAndAsksForRoomWhenShort)
{
    DWORD returned = 0, required = 0;
    // Four characters are 8 bytes, too few even for the first name with its terminator.
    WCHAR small[4];
    EXPECT_EQ(ResUtilEnumProperties(kTable, small, sizeof small, &returned, &required),
              static_cast<DWORD>(ERROR_MORE_DATA));
    // The length is given because the constructor would otherwise stop at the first null. The
    // names with their terminators take 5 + 7 + 6 characters and the closing null 1, which is 19,
    // or 38 bytes.
    const std::u16string want(u"kind\0source\0state\0\0", 19);
    EXPECT_EQ(required, want.size() * 2);
    std::vector<WCHAR> out(want.size());
    ASSERT_EQ(ResUtilEnumProperties(kTable, out.data(), required, &returned, &required), 0u);
    EXPECT_EQ(std::u16string(out.data(), out.size()), want);
}

// One row: what the key holds, whether required values are checked, and what
// the block gets.
struct ReadCase {
    const char *name;
    // The first three flags choose which values are written to the key, and check is passed on to
    // the call.
    bool setKind, setSource, setState, check;
    DWORD result, kind, state;
    const char16_t *source;
    // Null when no property is to be blamed.
    const char16_t *nameInError;
};

TEST(ResUtil, ReadsTheKeyIntoTheBlock)
{
    // When state is missing, the block gets the 5 of the table. When the required kind is missing,
    // the block keeps its old contents, though source and state could be read, and the name of
    // kind is returned. Without the check the same key succeeds and kind takes its table default,
    // 0.
    const ReadCase cases[] = {
        {"all set", true, true, true, true, 0, 2, 9, u"disk", nullptr},
        {"state missing takes its default", true, true, false, true, 0, 2, 5, u"disk", nullptr},
        {"required kind missing", false, true, true, true, ERROR_FILE_NOT_FOUND, 77, 77, u"old", u"kind"},
        {"required missing, not checked", false, true, true, false, 0, 0, 9, u"disk", nullptr},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempClusterKey t;
        if (c.setKind)
            set_dword(t.key(), u"kind", 2);
        if (c.setSource)
            set_text(t.key(), u"source", u"disk");
        if (c.setState)
            set_dword(t.key(), u"state", 9);
        // The 77s and "old" are marks that show whether the call wrote a field. The string comes
        // from LocalAlloc because a successful read replaces it and frees the old one. Its 8 bytes
        // hold three characters and the null.
        Params p{77, static_cast<LPWSTR>(LocalAlloc(LPTR, 8)), 77};
        std::memcpy(p.source, u"old", 8);
        LPWSTR inError = nullptr;
        EXPECT_EQ(ResUtilGetPropertiesToParameterBlock(t.key(), kTable, reinterpret_cast<LPBYTE>(&p), c.check,
                                                       &inError),
                  c.result);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(std::u16string(p.source), c.source);
        EXPECT_EQ(inError ? std::u16string(inError) : std::u16string(), c.nameInError ? c.nameInError : u"");
        LocalFree(inError);
        ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&p), nullptr, kTable);
    }
}

// One row: a list to verify against the table and the answer.
struct VerifyCase {
    const char *name;
    std::vector<uint8_t> list;
    BOOL allowUnknown;
    DWORD result;
};

// Builds a list in one expression, so that it can stand in a row of cases. The parameter is a
// plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<uint8_t> list_of(void (*fill)(qv::cluster::PropertyListBuilder &))
{
    qv::cluster::PropertyListBuilder b;
    fill(b);
    return b.finish();
}

TEST(ResUtil, VerifiesListsAgainstTheTable)
{
    // The list is well formed but for its count, whose low byte is raised from 1 to 2, so a reader
    // looks for a second property beyond the end.
    std::vector<uint8_t> badCount = list_of([](auto &b) { b.add_dword(u"kind", 1); });
    badCount[0] = 2;
    const VerifyCase cases[] = {
        {"minimum", list_of([](auto &b) { b.add_dword(u"kind", 1); }), FALSE, 0},
        {"maximum", list_of([](auto &b) { b.add_dword(u"kind", 2); }), FALSE, 0},
        {"below the minimum", list_of([](auto &b) { b.add_dword(u"kind", 0); }), FALSE,
         ERROR_INVALID_PARAMETER},
        {"above the maximum", list_of([](auto &b) { b.add_dword(u"kind", 3); }), FALSE,
         ERROR_INVALID_PARAMETER},
        {"text", list_of([](auto &b) { b.add_text(u"source", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"s"); }), FALSE,
         0},
        {"text for a dword",
         list_of([](auto &b) { b.add_text(u"kind", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"1"); }), FALSE,
         ERROR_INVALID_PARAMETER},
        {"unknown allowed", list_of([](auto &b) { b.add_dword(u"other", 1); }), TRUE, 0},
        {"unknown refused", list_of([](auto &b) { b.add_dword(u"other", 1); }), FALSE,
         ERROR_INVALID_PARAMETER},
        {"count beyond the entries", badCount, TRUE, ERROR_INVALID_DATA},
        {"empty", {}, TRUE, ERROR_INVALID_DATA},
    };
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // kind starts at 1, a value within its limits that the refused rows do not carry as a
        // valid kind, so a write from a refused 0 or 3 would show.
        Params p{1, nullptr, 0};
        EXPECT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, c.allowUnknown,
                                             const_cast<uint8_t *>(c.list.data()),
                                             static_cast<DWORD>(c.list.size()), reinterpret_cast<LPBYTE>(&p)),
                  c.result);
        if (c.result != 0) {
            EXPECT_EQ(p.kind, 1u) << "a refused list changes nothing";
        }
        // The row with a valid source leaves an allocated string in the block; in the others
        // source is still null.
        ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&p), nullptr, kTable);
    }
}

TEST(ResUtil, StoresABlockAndReadsItBackAsAllProperties)
{
    TempClusterKey t;
    // This value has no row in kTable. It must survive the store and come back after the
    // properties of the table.
    set_text(t.key(), u"extra", u"kept");
    std::vector<uint8_t> list = list_of([](auto &b) {
        b.add_dword(u"state", 4);
        b.add_text(u"source", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"abc");
    });
    // current stands for the values in use and copy for the proposed ones, so the list can be
    // checked and applied to copy before current is touched.
    Params current{1, nullptr, 0}, copy{};
    ASSERT_EQ(
        ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(&copy), reinterpret_cast<LPBYTE>(&current), kTable),
        0u);
    // Besides checking the list, this writes its values into copy: state becomes 4 and source
    // "abc", while kind keeps the 1 it was copied with.
    ASSERT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, TRUE, list.data(), static_cast<DWORD>(list.size()),
                                         reinterpret_cast<LPBYTE>(&copy)),
              0u);
    ASSERT_EQ(ResUtilSetPropertyParameterBlock(t.key(), kTable, nullptr, reinterpret_cast<LPBYTE>(&copy),
                                               list.data(), static_cast<DWORD>(list.size()),
                                               reinterpret_cast<LPBYTE>(&current)),
              0u);
    EXPECT_EQ(current.state, 4u);
    EXPECT_EQ(std::u16string(current.source), u"abc");
    // The two blocks must not share the string, since each of them is freed on its own.
    EXPECT_NE(current.source, copy.source);
    // Given current as the second block, this frees only strings of copy that current does not
    // point to.
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&copy), reinterpret_cast<LPBYTE>(&current), kTable);

    // kind was not in the list, so it is not stored: its default (0) comes back.
    DWORD returned = 0, required = 0;
    // The call without a buffer asks for the size, which the next one then brings.
    EXPECT_EQ(ResUtilGetAllProperties(t.key(), kTable, nullptr, 0, &returned, &required),
              static_cast<DWORD>(ERROR_MORE_DATA));
    std::vector<uint8_t> all(required);
    ASSERT_EQ(ResUtilGetAllProperties(t.key(), kTable, all.data(), required, &returned, &required), 0u);
    // The order is that of the table and not of the stored list, where state came first; extra
    // follows as the value outside the table.
    std::vector<uint8_t> want = list_of([](auto &b) {
        b.add_dword(u"kind", 0);
        b.add_text(u"source", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"abc");
        b.add_dword(u"state", 4);
        b.add_text(u"extra", CLUSPROP_SYNTAX_LIST_VALUE_SZ, u"kept");
    });
    EXPECT_EQ(all, want);
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&current), nullptr, kTable);
}

TEST(ResUtil, PrivatePropertyListWritesEveryValue)
{
    TempClusterKey t;
    // The call takes no table, so a name that kTable does not know is stored as well.
    std::vector<uint8_t> list = list_of([](auto &b) { b.add_dword(u"dev_fault", 2); });
    ASSERT_EQ(ResUtilSetPrivatePropertyList(t.key(), list.data(), static_cast<DWORD>(list.size())), 0u);
    DWORD v = 0, size = 4, type = 0;
    ASSERT_EQ(ClusterRegQueryValue(t.key(), u"dev_fault", &type, reinterpret_cast<BYTE *>(&v), &size), 0);
    EXPECT_EQ(v, 2u);
    // One byte less breaks the end mark of the only property, and the whole list is refused.
    list.resize(list.size() - 1);
    EXPECT_EQ(ResUtilSetPrivatePropertyList(t.key(), list.data(), static_cast<DWORD>(list.size())),
              static_cast<DWORD>(ERROR_INVALID_DATA));
}
