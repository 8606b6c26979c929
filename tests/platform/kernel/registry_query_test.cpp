/*
 * Exercises RtlQueryRegistryValues, which works through a table of entries until it meets a zeroed
 * one; the tables here therefore have at least one entry more than they fill in. The fixture
 * creates a service key with a Parameters subkey and keeps the latter open, so tests write values
 * through that handle and query them back by path or handle. Results arrive in one of two ways:
 * DIRECT entries store into a variable named by EntryContext, while other entries call the record
 * routine, which appends what it was given to a vector passed as the query's context.
 */
#include "nt/kernel.h"
#include "nt/qvk.h"

#include "../registry/temp_machine.h"
#include "registry_test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace registry_query_test
{

using namespace regtest;

namespace
{

// Names the key that SetUp leaves open in params, so a test can write through the handle and read
// by path.
constexpr const char16_t *parameters =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\OxavBase\\Parameters";

class KernelRegistryQuery : public ::testing::Test
{
protected:
    // The service key has to come first, because a create does not make missing parents. Its
    // handle closes at the end of this function, while params stays open for the test. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override
    {
        KeyHandle service;
        ASSERT_EQ(create_key(service, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\OxavBase"),
                  STATUS_SUCCESS);
        ASSERT_EQ(create_key(params, u"Parameters", service.get()), STATUS_SUCCESS);
    }
    // Members are destroyed in reverse order, so with machine declared first, params closes its
    // handle while machine still exists.
    TempMachine machine;
    KeyHandle params;
};

// A direct REG_DWORD query whose default is the variable's current content,
// as the drivers read their Parameters.
NTSTATUS read_dword(ULONG relative_to, PCWSTR path, const char16_t *name, ULONG *value, bool required = false)
{
    // The zeroing also makes table[1] the end marker and leaves QueryRoutine null.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | (required ? RTL_QUERY_REGISTRY_REQUIRED : 0);
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = value;
    table[0].DefaultType = REG_DWORD;
    // Default and destination are the same address, so an absent value leaves the variable as the
    // caller set it: level below starts at 3 and is still 3 afterwards. With the required flag the
    // absent value is an error instead.
    table[0].DefaultData = value;
    table[0].DefaultLength = sizeof(ULONG);
    return RtlQueryRegistryValues(relative_to, path, table, nullptr, nullptr);
}

TEST_F(KernelRegistryQuery, DirectDwordReadsThePresentValueAndKeepsTheDefaultOfAnAbsentOne)
{
    ASSERT_EQ(set_dword(params.get(), u"PassThruTimeout", 45), STATUS_SUCCESS);
    ULONG timeout = 30, level = 3;
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"PassThruTimeout", &timeout), STATUS_SUCCESS);
    EXPECT_EQ(timeout, 45u);
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"MaximumLogLevel", &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 3u);

    // With REG_NONE as the default type an absent value leaves the variable alone.
    ULONG untouched = 77;
    // Built by hand because read_dword always supplies a REG_DWORD default.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Absent");
    table[0].EntryContext = &untouched;
    table[0].DefaultType = REG_NONE;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(untouched, 77u);

    // A default of its own is written in.
    ULONG def = 9;
    // The table still names the absent value, so the new default alone changes the outcome, from
    // 77 to 9.
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &def;
    table[0].DefaultLength = sizeof def;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(untouched, 9u);
}

TEST_F(KernelRegistryQuery, AValueOfTheWrongKindIsNotWrittenOverTheVariable)
{
    // A string where the driver keeps a ULONG, and eight bytes for a DWORD.
    ASSERT_EQ(set_sz(params.get(), u"PassThruTimeout", u"45"), STATUS_SUCCESS);
    ULONGLONG wide = 0x1122334455667788ULL;
    UNICODE_STRING name = ustr(u"MaximumLogLevel");
    ASSERT_EQ(ZwSetValueKey(params.get(), &name, 0, REG_QWORD, &wide, sizeof wide), STATUS_SUCCESS);
    // The fence lies directly behind the ULONG, so a copy longer than four bytes would show up in
    // it: the eight bytes of the QWORD, or the six of "45" with its terminator, would reach
    // fence[0].
    struct Guarded {
        ULONG value;
        ULONG fence[4];
    } timeout{30, {1, 2, 3, 4}}, level{3, {1, 2, 3, 4}};
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"PassThruTimeout", &timeout.value),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"MaximumLogLevel", &level.value),
              STATUS_OBJECT_TYPE_MISMATCH);
    // The mismatch has to be found before anything is stored, so both variables keep their
    // starting values.
    EXPECT_EQ(timeout.value, 30u);
    EXPECT_EQ(level.value, 3u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(timeout.fence[i], ULONG(i + 1));
        EXPECT_EQ(level.fence[i], ULONG(i + 1));
    }

    // And a number where the driver keeps a counted string.
    ASSERT_EQ(set_dword(params.get(), u"Name", 5), STATUS_SUCCESS);
    // Starts with a null Buffer, so a Buffer that is still null after the failure shows that no
    // string was allocated and there is nothing to free.
    UNICODE_STRING text = {0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Name");
    table[0].EntryContext = &text;
    table[0].DefaultType = REG_SZ;
    table[0].DefaultData = const_cast<char16_t *>(u"");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(text.Buffer, nullptr);
    EXPECT_EQ(text.Length, 0u);
}

TEST_F(KernelRegistryQuery, RequiredFailsForAnAbsentValue)
{
    ULONG value = 5;
    // The required flag wins over the default that read_dword passes along, so the query fails and
    // value stays 5.
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"Absent", &value, true),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 5u);
    ASSERT_EQ(set_dword(params.get(), u"Present", 1), STATUS_SUCCESS);
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"Present", &value, true), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
}

TEST_F(KernelRegistryQuery, RelativeToFormsNameTheSameKey)
{
    ASSERT_EQ(set_dword(params.get(), u"ExtraStacks", 2), STATUS_SUCCESS);
    // Each row reaches the same Parameters key. For RTL_REGISTRY_HANDLE the path argument carries
    // the handle itself, cast to a string pointer, and the last row shows that case does not
    // matter and that OPTIONAL changes nothing for a key that exists.
    struct Case {
        ULONG relative_to;
        PCWSTR path;
    } cases[] = {
        {RTL_REGISTRY_ABSOLUTE, parameters},
        {RTL_REGISTRY_SERVICES, u"OxavBase\\Parameters"},
        {RTL_REGISTRY_SERVICES, parameters}, // a leading backslash is absolute
        {RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(params.get())},
        {RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"oxavbase\\parameters"},
    };
    for (const auto &c : cases) {
        ULONG value = 0;
        EXPECT_EQ(read_dword(c.relative_to, c.path, u"ExtraStacks", &value), STATUS_SUCCESS) << c.relative_to;
        EXPECT_EQ(value, 2u) << c.relative_to;
    }
    KeyHandle control;
    ASSERT_EQ(create_key(control, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel"),
              STATUS_SUCCESS);
    ASSERT_EQ(set_dword(control.get(), u"HostId", 0x1234), STATUS_SUCCESS);
    ULONG host = 0;
    EXPECT_EQ(read_dword(RTL_REGISTRY_CONTROL, u"OxaQuorvanel", u"HostId", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, 0x1234u);
    // RTL_REGISTRY_MAXIMUM is the bound of the base numbers and not a base itself.
    EXPECT_EQ(read_dword(RTL_REGISTRY_MAXIMUM, u"x", u"HostId", &host), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryQuery, AMissingKeyFailsUnlessOptional)
{
    ULONG value = 4;
    EXPECT_EQ(read_dword(RTL_REGISTRY_SERVICES, u"NoSuchService\\Parameters", u"x", &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // OPTIONAL turns the missing key into success, and value keeps its 4 because there was nothing
    // to read.
    EXPECT_EQ(
        read_dword(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"NoSuchService\\Parameters", u"x", &value),
        STATUS_SUCCESS);
    EXPECT_EQ(value, 4u);
    // A required value still fails the query: OPTIONAL excuses the missing key but not the entry
    // that needed something from it.
    EXPECT_EQ(read_dword(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"NoSuchService", u"x", &value, true),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelRegistryQuery, DirectStringsGoIntoACountedString)
{
    ASSERT_EQ(set_sz(params.get(), u"Name", u"OxavBase"), STATUS_SUCCESS);
    // Taken after the value is set and before the query, so that the count after the free covers
    // the buffer the query allocates.
    ULONGLONG mark = QvkPoolMark();

    // A null Buffer asks the query to allocate one, which the caller then owns and releases with
    // RtlFreeUnicodeString.
    UNICODE_STRING allocated = {0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"Name");
    table[0].EntryContext = &allocated;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(params.get()), table,
                                     nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"OxavBase");
    // The terminator is stored but not counted: Length is 16 for the eight characters of
    // "OxavBase", and index 8 holds the zero.
    EXPECT_EQ(allocated.Buffer[allocated.Length / 2], 0);
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);

    // A Buffer supplied by the caller is not replaced by a larger one. This one holds 8 bytes and
    // the name needs 16 even without a terminator, so the query fails.
    WCHAR small[4];
    UNICODE_STRING given;
    RtlInitEmptyUnicodeString(&given, small, sizeof small);
    table[0].EntryContext = &given;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);

    // An absent string with an empty REG_SZ default gives an empty string.
    UNICODE_STRING empty = {0, 0, nullptr};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Absent");
    table[0].EntryContext = &empty;
    table[0].DefaultType = REG_SZ;
    table[0].DefaultData = const_cast<char16_t *>(u"");
    table[0].DefaultLength = 0;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(empty.Length, 0u);
    // A result of zero length still gets a buffer of its own, so it too has to be freed.
    ASSERT_NE(empty.Buffer, nullptr);
    RtlFreeUnicodeString(&empty);
}

TEST_F(KernelRegistryQuery, DirectDataLargerThanAUlongNeedsASizedBuffer)
{
    const UCHAR blob[6] = {1, 2, 3, 4, 5, 6};
    UNICODE_STRING name = ustr(u"Blob");
    ASSERT_EQ(ZwSetValueKey(params.get(), &name, 0, REG_BINARY, const_cast<UCHAR *>(blob), sizeof blob),
              STATUS_SUCCESS);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Blob");

    alignas(4) UCHAR data_only[8];
    // For data longer than a ULONG the first LONG of the destination says how large it is. A
    // negative number gives the capacity and asks for the data alone: -8 means eight bytes, with
    // the blob written from offset 0 over the size itself.
    LONG size = -8;
    std::memcpy(data_only, &size, 4);
    table[0].EntryContext = data_only;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data_only, blob, 6), 0);

    alignas(4) UCHAR with_header[16] = {};
    // A positive size counts the whole buffer and asks for a header of length and type before the
    // data. The 8 header bytes and the 6 of the blob make 14, which fits in 16.
    size = 16;
    std::memcpy(with_header, &size, 4);
    table[0].EntryContext = with_header;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_SUCCESS);
    // The length of 6 has taken the place of the 16 that was passed in.
    ULONG head[2];
    std::memcpy(head, with_header, 8);
    EXPECT_EQ(head[0], 6u);
    EXPECT_EQ(head[1], ULONG(REG_BINARY));
    EXPECT_EQ(std::memcmp(with_header + 8, blob, 6), 0);

    // The size has to be stored again, because the first query put blob bytes over it. Four bytes
    // cannot hold the six of the blob.
    size = -4;
    std::memcpy(data_only, &size, 4);
    table[0].EntryContext = data_only;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
}

// One call of the record routine. The length is kept as delivered, in bytes and with the
// terminator, while text is filled for the string types alone.
struct Seen {
    std::u16string name;
    ULONG type;
    std::u16string text; // string data without its terminator
    ULONG length;
};

// Query routine shared by the tests. context is the vector given to RtlQueryRegistryValues, and
// entry is the EntryContext of the table entry: when it is not null it points to the status to
// return, which lets a test stop the query.
NTSTATUS record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entry)
{
    auto *seen = static_cast<std::vector<Seen> *>(context);
    // A NOVALUE entry calls with a null name, which must not reach the string constructor.
    Seen s{name ? std::u16string(name) : u"<null>", type, {}, length};
    // Turns bytes into characters and drops one terminator: 12 bytes for "first" give 6 - 1 = 5.
    // Data shorter than one character gives 0, since subtracting from 0 would wrap around.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
        s.text.assign(static_cast<const char16_t *>(data), length / 2 ? length / 2 - 1 : 0);
    seen->push_back(s);
    return entry ? *static_cast<NTSTATUS *>(entry) : STATUS_SUCCESS;
}

TEST_F(KernelRegistryQuery, RoutinesSeeEveryValueWithListsSplitAndStringsExpanded)
{
    KeyHandle env;
    // Strings are expanded from the Environment key below this one, which is where QvRoot has to
    // be set for the query to find it.
    ASSERT_EQ(create_key(env, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager"),
              STATUS_SUCCESS);
    KeyHandle vars;
    ASSERT_EQ(create_key(vars, u"Environment", env.get()), STATUS_SUCCESS);
    ASSERT_EQ(set_sz(vars.get(), u"QvRoot", u"C:\\Qv"), STATUS_SUCCESS);

    ASSERT_EQ(set_dword(params.get(), u"One", 1), STATUS_SUCCESS);
    // The compiler adds a third zero, which ends the list after the one that ends "second". That
    // makes 14 characters, so sizeof is 28.
    const char16_t list[] = u"first\0second\0";
    UNICODE_STRING n = ustr(u"List");
    ASSERT_EQ(ZwSetValueKey(params.get(), &n, 0, REG_MULTI_SZ, const_cast<char16_t *>(list), sizeof list),
              STATUS_SUCCESS);
    // Covers a variable that is set, one that is not, and a lone percent sign; the last two must
    // come through unchanged.
    ASSERT_EQ(set_sz(params.get(), u"Path", u"%QvRoot%\\bin;%Unknown%;100%", REG_EXPAND_SZ), STATUS_SUCCESS);

    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // With no Name the routine is called for the values of the key in turn, here in the order they
    // were set.
    table[0].QueryRoutine = record;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, &seen, nullptr),
              STATUS_SUCCESS);
    // Three values make four calls, because the two strings of List arrive separately, each as
    // REG_SZ.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, u"One");
    EXPECT_EQ(seen[0].type, ULONG(REG_DWORD));
    EXPECT_EQ(seen[1].name, u"List");
    EXPECT_EQ(seen[1].type, ULONG(REG_SZ));
    EXPECT_EQ(seen[1].text, u"first");
    EXPECT_EQ(seen[2].text, u"second");
    EXPECT_EQ(seen[3].type, ULONG(REG_SZ));
    EXPECT_EQ(seen[3].text, u"C:\\Qv\\bin;%Unknown%;100%");

    // NOEXPAND hands both over as stored.
    seen.clear();
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, &seen, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].type, ULONG(REG_MULTI_SZ));
    EXPECT_EQ(seen[1].length, sizeof list);
    EXPECT_EQ(seen[2].type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(seen[2].text, u"%QvRoot%\\bin;%Unknown%;100%");

    // A caller's environment block replaces the system's.
    seen.clear();
    // Holds NAME=value strings up to an empty one. QVROOT also shows that variable names match in
    // any case, and Unknown, left alone before, now has a value.
    const char16_t block[] = u"QVROOT=D:\\Other\0Unknown=known\0";
    // Clearing NOEXPAND brings expansion back, and naming Path limits the query to that one value.
    table[0].Flags = 0;
    table[0].Name = const_cast<PWSTR>(u"Path");
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, &seen,
                                     const_cast<char16_t *>(block)),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, u"D:\\Other\\bin;known;100%");
}

TEST_F(KernelRegistryQuery, SubkeyTopkeyNovalueAndDelete)
{
    KeyHandle sub;
    ASSERT_EQ(create_key(sub, u"Sub", params.get()), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(sub.get(), u"InSub", 1), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(params.get(), u"InTop", 2), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(params.get(), u"Once", 3), STATUS_SUCCESS);

    std::vector<Seen> seen;
    ULONG in_top = 0, once = 0;
    // Entries run in order and the current key carries over from one to the next: Sub for the
    // first, then back to Parameters for the rest. The two unused entries end the table.
    RTL_QUERY_REGISTRY_TABLE table[6] = {};
    table[0].QueryRoutine = record; // all values of Sub
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Sub");
    // InTop exists in Parameters alone, so without TOPKEY this entry would look for it in Sub.
    table[1].Flags = RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"InTop");
    table[1].EntryContext = &in_top;
    // NOVALUE calls the routine once without reading a value, giving the null name and REG_NONE
    // checked below.
    table[2].QueryRoutine = record;
    table[2].Flags = RTL_QUERY_REGISTRY_NOVALUE;
    // DELETE removes the value after it has been read, so once still receives the 3.
    table[3].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_DELETE;
    table[3].Name = const_cast<PWSTR>(u"Once");
    table[3].EntryContext = &once;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, &seen, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, u"InSub");
    EXPECT_EQ(seen[1].name, u"<null>");
    EXPECT_EQ(seen[1].type, ULONG(REG_NONE));
    EXPECT_EQ(in_top, 2u);
    EXPECT_EQ(once, 3u);
    once = 0;
    // Asks for the value as required, since otherwise its absence would pass as success with the
    // default.
    EXPECT_EQ(read_dword(RTL_REGISTRY_ABSOLUTE, parameters, u"Once", &once, true),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A required subkey that is missing fails the query.
    RTL_QUERY_REGISTRY_TABLE missing[2] = {};
    missing[0].Flags = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED;
    missing[0].Name = const_cast<PWSTR>(u"NoSub");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, missing, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelRegistryQuery, ARoutineFailureEndsTheQuery)
{
    // Two values are needed: a query that carried on after the failure would record a second one.
    ASSERT_EQ(set_dword(params.get(), u"A", 1), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(params.get(), u"B", 2), STATUS_SUCCESS);
    std::vector<Seen> seen;
    NTSTATUS stop = STATUS_INSUFFICIENT_RESOURCES;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = record;
    table[0].EntryContext = &stop;
    // The routine's own status comes back unchanged, and the one value recorded shows that the
    // walk ended there.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, table, &seen, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(seen.size(), 1u);

    RTL_QUERY_REGISTRY_TABLE direct_without_name[2] = {};
    // A direct entry has to name its value. Supplying a routine as well does not make up for the
    // missing Name.
    direct_without_name[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    direct_without_name[0].QueryRoutine = record;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parameters, direct_without_name, &seen, nullptr),
              STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace registry_query_test
