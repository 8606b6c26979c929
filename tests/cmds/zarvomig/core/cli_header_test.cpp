// The table heading: the line over it, the titles in their widths two blanks
// apart, the line under each column, and the width it returns.
#include "mig_cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace cli_header_test
{

namespace
{

TEST(CliPrintHeader, PrintsTheHeadingsByTheTableOfFormats)
{
    testing::internal::CaptureStdout();
    int width = CliPrintHeader("^_%-*s%-*s\n", 17, "Logical device ID", 11, "Pseudo name");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(30, '=') + "\nLogical device ID  Pseudo name\n" + std::string(17, '=') + "  " +
                  std::string(11, '=') + "\n");
    EXPECT_EQ(width, 30);

    testing::internal::CaptureStdout();
    width = Oxav_PrintTableHeading("_%*s%-*s%*s\n", 5, "Hnd", 6, "Source", 4, "Tech");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Hnd  Source  Tech\n=====  ======  ====\n");
    EXPECT_EQ(width, 19);

    testing::internal::CaptureStdout();
    width = CliPrintHeader(">%-*s\n", 3, "A");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ">A  \n");
    EXPECT_EQ(width, 3);
}

} // namespace

} // namespace cli_header_test
