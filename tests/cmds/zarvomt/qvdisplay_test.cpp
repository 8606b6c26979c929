// The display frame: headers and row formats by width, the width rule, the
// ordered lists, the comparators and the number cells.
#include "qvdisplay.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qvdisplay_test
{

namespace
{

// Checks how the display code lays out its output and orders its entries. Header tests run
// DisplayHeaders through a helper that captures standard output, splits it into lines and compares
// both the lines and the row format left in the context. The remaining tests call the width rule,
// the cell formatters, the sorted list and the comparators directly with small tables of inputs.
// The width rule also reads the global zarvomtDisplay, so the test that changes it puts 80 back at
// the end.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The context is zeroed before each call, so the row format and extra width a test reads
// afterwards come from this call and not from an earlier one. The caller keeps the context for
// those checks; the return value is the printed text.
std::string headers(uint32_t type, uint32_t width, DisplayContext *context)
{
    memset(context, 0, sizeof *context);
    context->listMode = type;
    context->width = width;
    testing::internal::CaptureStdout();
    DisplayHeaders(context);
    return testing::internal::GetCapturedStdout();
}

TEST(DisplayHeaders, RulersAreSeventyEightWideAndGrowByWholeQuarters)
{
    struct Case {
        uint32_t width;
        size_t length;
        const char *row;
    } cases[] = {
        {80, 78, "%4d %-22s %-10s %-9s %-8s %-6s %5d %6d\n"},
        {120, 118, "%4d %-32s %-20s %-29s %-8s %-6s %5d %6d\n"},
        {121, 118, "%4d %-32s %-20s %-29s %-8s %-6s %5d %6d\n"},
        {160, 158, "%4d %-42s %-30s %-49s %-8s %-6s %5d %6d\n"},
    };
    // The space beyond 80 columns is shared out in whole quarters: at 120 a quarter is 10, the
    // first two text columns gain one each (22 to 32, 10 to 20) and the third gains two (9 to 29).
    // At 121 the division still gives 10, so the row stays 118 wide.
    for (const Case &c : cases) {
        DisplayContext context;
        std::vector<std::string> lines = lines_of(headers(1, c.width, &context));
        ASSERT_EQ(lines.size(), 4u) << c.width;
        for (const std::string &line : lines)
            EXPECT_EQ(line.size(), c.length) << c.width << ": " << line;
        EXPECT_EQ(lines[0], lines[3]);
        EXPECT_EQ(lines[0].find_first_not_of('='), std::string::npos);
        EXPECT_NE(lines[1].find(" Host "), std::string::npos);
        EXPECT_EQ(lines[2].rfind("###  HW Path", 0), 0u);
        EXPECT_STREQ(context.rowFormat, c.row) << c.width;
        // Type 1 reports half of the extra columns, rounded down: 121 gives 41 / 2 = 20.
        EXPECT_EQ(context.extraWidth, (c.width - 80) / 2);
    }
}

TEST(DisplayHeaders, EveryTypeHasItsShape)
{
    DisplayContext context;
    std::vector<std::string> latency = lines_of(headers(2, 80, &context));
    ASSERT_EQ(latency.size(), 4u);
    EXPECT_EQ(latency[0].size(), 81u);
    EXPECT_EQ(latency[3].size(), 80u); // line 4 has one "=" less
    EXPECT_STREQ(context.rowFormat, "%4d %-22s %-11s %-9s %-7s %-8s %4d %6d\n");
    // Here the printed text is ignored and the context is what counts. Type 0 gives its whole
    // surplus to one column, so extraWidth is 120 - 80 = 40, not the half that type 1 reports.
    headers(0, 120, &context);
    EXPECT_STREQ(context.rowFormat, "%4d %-68s  %-8s %6d %6d  %6s %5d %6d\n");
    EXPECT_EQ(context.extraWidth, 40u);
    std::vector<std::string> perf = lines_of(headers(9, 140, &context));
    EXPECT_EQ(perf[0].size(), 78u); // always at 80 columns
    headers(8, 100, &context);
    EXPECT_STREQ(context.rowFormat, "%4d %-21s %-19s %-31s %-7s %-6s %5d\n");
    EXPECT_EQ(headers(12, 80, &context),
              "===============================================\n-------------------- Host "
              "---------------------\nHW Path                            I/O Paths   \n"
              "===============================================\n");
    // A type can print headers and still have no row format; type 15 below prints nothing either.
    EXPECT_STREQ(context.rowFormat, "");
    EXPECT_EQ(headers(15, 80, &context), "");
}

// An explicit width wins but is capped, so 200 becomes 160. Next, wide gives 80 even when the
// generic class is set and the default is 150. The generic class then raises the default to at
// least 144, so 100 becomes 144 while 150 stays. With none of these the default is used as it is.
TEST(DisplayPickWidth, TheRuleTakesWidthThenWideThenTheGenericClass)
{
    struct Case {
        uint32_t width;
        uint32_t wide;
        int generic;
        int32_t defaultWidth;
        uint32_t expected;
    } cases[] = {
        {120, 0, 0, 80, 120}, {0, 1, 1, 150, 80},  {0, 0, 1, 80, 144},   {0, 0, 1, 150, 150},
        {0, 0, 1, 100, 144},  {0, 0, 0, 100, 100}, {200, 0, 0, 80, 160}, {0, 0, 0, 80, 80},
    };
    for (const Case &c : cases) {
        ZarvomtDisplayReq request{};
        request.width = c.width;
        request.wide = c.wide;
        zarvomtDisplay.width = c.defaultWidth;
        DisplayContext context{};
        DisplayPickWidth(&request, &context, c.generic);
        EXPECT_EQ(context.width, c.expected) << c.width << " " << c.wide << " " << c.generic;
    }
    // The global outlives this test, so the last case's value must not be left to chance for tests
    // that run later.
    zarvomtDisplay.width = 80;
}

// A value that cannot be shown in six characters at the asked precision gives the error code and a
// right-aligned dash, so the cell is printable even on failure. That happens to 5 with six
// decimals, while 1234 with two decimals becomes 1.23K.
TEST(Cells, ScaledValuesFitSixCharacters)
{
    struct Case {
        uint64_t value;
        int precision;
        const char *cell;
        uint32_t result;
    } cases[] = {
        {1234, 2, " 1.23K", 0},
        {12345, 1, " 12.3K", 0},
        {123456, 0, "  123K", 0},
        {999, 0, "   999", 0},
        {1000000000000000ull, 0, "     -", 0x0EBAD000},
        {5, 6, "     -", 0x0EBAD000},
        {2500000, 1, "  2.5M", 0},
    };
    for (const Case &c : cases) {
        char cell[DISPLAY_CELL_BYTES];
        EXPECT_EQ(FormatScaledValue(c.value, 1, cell, 1, c.precision), c.result) << c.value;
        EXPECT_STREQ(cell, c.cell) << c.value;
    }
    char cell[DISPLAY_CELL_BYTES];
    // A zero second argument is refused with the same code as a value that does not fit.
    EXPECT_EQ(FormatScaledValue(1, 0, cell, 1, 0), 0x0EBAD000u);
}

// The top counter values are markers, not amounts: 0xFFFFFFFF prints a dash in the millisecond
// cell and 0xFFFFFFFE prints OVF in the rate cell. Milliseconds come out as seconds, with fewer
// decimals as the value grows: 500 gives 0.500 and 1234 gives 1.23.
TEST(Cells, CountersPrintWithTheirLeadingBlanks)
{
    struct Case {
        void (*print)();
        const char *text;
    } cases[] = {
        {[] { PrintMillisCell(500); }, "      0.500"},
        {[] { PrintMillisCell(0xFFFFFFFFu); }, "          -"},
        {[] { PrintMillisCell(1234); }, "       1.23"},
        {[] { PrintRatePerSecCell(0xFFFFFFFEu, 2); }, "     OVF"},
        {[] { PrintRatePerSecCell(12345, 1); }, "  12.3K"},
        {[] { PrintBytesPerSecCell(4, 0, 3); }, "    2.05K"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        c.print();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
}

// Comparing instead of subtracting keeps the sign right for operands whose difference would
// overflow an int.
int compare_ints(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The list's destroy callback is a lambda without captures, so its count has to live outside the
// test.
int g_destroyed;

TEST(DisplayList, NodesGoBeforeTheFirstThatIsNotSmaller)
{
    DisplayList *list = nullptr;
    ASSERT_EQ(ListCreate(&list, compare_ints, [](void *) { ++g_destroyed; }), DLIST_OK);
    for (int v : {5, 1, 3, 3, 9}) {
        DisplayListNode *node = nullptr;
        ASSERT_EQ(ListNodeAlloc(&node, sizeof(int)), DLIST_OK);
        *static_cast<int *>(node->data) = v;
        // Inserting 5, 1, 3, 3, 9 covers an empty list, a new head, the middle, a duplicate that
        // is kept, and a new tail.
        ASSERT_EQ(ListInsertSorted(list, node), DLIST_OK);
    }
    std::vector<int> order;
    for (DisplayListNode *n = list->head; n; n = n->next)
        order.push_back(*static_cast<int *>(n->data));
    EXPECT_EQ(order, (std::vector<int>{1, 3, 3, 5, 9}));
    EXPECT_EQ(list->count, 5u);
    EXPECT_EQ(*static_cast<int *>(list->tail->data), 9);
    g_destroyed = 0;
    // Destroying runs the callback once per node and clears the caller's pointer through its
    // address.
    EXPECT_EQ(ListDestroy(&list), DLIST_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(g_destroyed, 5);
    EXPECT_EQ(ListCreate(nullptr, compare_ints, nullptr), DLIST_MISSING);
    EXPECT_EQ(ListInsertSorted(nullptr, nullptr), DLIST_MISSING);
}

TEST(Comparators, AdaptersByNumberThenPathAndPortsByTheirText)
{
    HbaEntry a{}, b{};
    a.busId = 2;
    b.busId = 10;
    // Bus numbers compare as numbers; as text, 10 would sort before 2.
    EXPECT_LT(DisplayCompareHba(&a, &b), 0);
    b.busId = 2;
    strcpy(a.hwPath, "port2\\path0");
    EXPECT_EQ(DisplayCompareHba(&a, &b), 0); // an empty path is the same adapter
    strcpy(b.hwPath, "UNKNOWN");
    EXPECT_EQ(DisplayCompareHba(&a, &b), 0);
    strcpy(b.hwPath, "port2\\path1");
    EXPECT_LT(DisplayCompareHba(&a, &b), 0);
    PortEntry p{}, q{};
    strcpy(p.frameId, "APM00001");
    strcpy(p.storageInterface, "SP A0");
    q = p;
    EXPECT_EQ(DisplayCompareArrayPort(&p, &q), 0);
    strcpy(q.frameId, "APM00002");
    // With equal interfaces, a differing frame id gives 1 here, although p's id is the smaller
    // text. Once the interfaces differ too, as in the last check, the result is -1, so the
    // interface outweighs the frame id.
    EXPECT_EQ(DisplayCompareArrayPort(&p, &q), 1);
    HbaPortEntry r{};
    strcpy(r.frameId, "APM00001");
    strcpy(r.storageInterface, "SP A0");
    EXPECT_EQ(DisplayCompareArrayPort(&p, &r), 0); // both entries share the key
    strcpy(q.storageInterface, "SP B0");
    EXPECT_EQ(DisplayCompareArrayPort(&p, &q), -1);
}

TEST(DisplayCommand, AMissingSlotOrErrorRecordIsAUsageFailure)
{
    char *slot = nullptr;
    OxavLibError_t error{};
    ZarvomtDisplayReq request{};
    EXPECT_EQ(DisplayCommand(&request, nullptr, &error), 4);
    EXPECT_EQ(DisplayCommand(&request, &slot, nullptr), 4);
}

} // namespace
} // namespace qvdisplay_test
