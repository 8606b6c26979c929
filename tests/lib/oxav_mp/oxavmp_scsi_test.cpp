// The query library's buffers and the SCSI exports' argument checks, and the
// status texts it carries.
#include "oxav_mp/oxavmp.h"

#include <gtest/gtest.h>

namespace oxavmp_scsi_test
{

namespace
{

// Exercises the parts of the SCSI interface that can be checked without a booted machine.
// Initialise and release calls are paired and the structures inspected after each, then the
// command exports are given arguments they must refuse, and last the status decoder is asked for
// two texts. A refusal shows in the return value and, apart from it, in the status code.
TEST(OxavmpScsi, BuffersAreAllocatedZeroedAndReleased)
{
    int status = 1;
    oxavmp_PathInfo_t info{};
    ASSERT_EQ(oxavmp_PathInfoInitialize(&info, &status), 0);
    EXPECT_EQ(info.inquiry.length, 255u);
    EXPECT_EQ(info.deviceId.length, 88u);
    EXPECT_EQ(info.inquiry.data[254], 0);
    EXPECT_EQ(oxavmp_PathInfoRelease(&info, &status), 0);
    // Release also resets the structure, so no stale pointer or length is left to be used again.
    EXPECT_EQ(info.inquiry.data, nullptr);
    EXPECT_EQ(info.deviceId.length, 0u);

    oxavmp_ScsiInquiryData_t inquiry{};
    ASSERT_EQ(oxavmp_ScsiInquiryDataInitialize(&inquiry, &status), 0);
    EXPECT_EQ(inquiry.length, 255u);
    EXPECT_EQ(oxavmp_ScsiInquiryDataRelease(&inquiry, &status), 0);
    oxavmp_ZarvoDeviceIdInfo_t deviceId{};
    ASSERT_EQ(oxavmp_ZarvoDeviceIdInfoInitialize(&deviceId, &status), 0);
    EXPECT_EQ(deviceId.length, 88u);
    EXPECT_EQ(oxavmp_ZarvoDeviceIdInfoRelease(&deviceId, nullptr), 0) << "released without a status";
    EXPECT_EQ(deviceId.data, nullptr);
    // A refused initialisation must leave no buffer behind, since the caller would not know to
    // release it.
    EXPECT_EQ(oxavmp_ScsiInquiryDataInitialize(&inquiry, nullptr), 1);
    EXPECT_EQ(inquiry.data, nullptr);
}

TEST(OxavmpScsi, RefusedArguments)
{
    oxavmp_DirectedScsiRequest_t request{};
    oxavmp_DirectedScsiReply_t reply{};
    int status = 0;
    EXPECT_EQ(oxavmp_SendDirectedScsiIo(0, "Mp", &request, nullptr, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
    EXPECT_EQ(oxavmp_SendDirectedScsiIo(0, "Mp", nullptr, &reply, &status), 1);
    // 17 is the first length past the limit. It is refused with -2 and 0x0EBAD000, unlike the null
    // pointers above, which return 1.
    request.cdbLength = 17;
    EXPECT_EQ(oxavmp_SendDirectedScsiIo(0, "Mp", &request, &reply, &status), -2) << "a CDB beyond 16 bytes";
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD000u);
    // Never initialised, so its data pointer is null and its length 0; both calls below are given
    // it.
    oxavmp_ScsiInquiryData_t empty{};
    EXPECT_EQ(oxavmp_ScsiGetInquiryData(0, "Mp", &empty, nullptr, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
    oxavmp_ZarvoDeviceIdInfo_t deviceId{};
    EXPECT_EQ(oxavmp_ScsiGetDeviceIdInfo(0, "Mp", &empty, &deviceId, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
}

TEST(OxavmpScsi, TheStatusTextsAreTheAdministrationToolsTable)
{
    EXPECT_STREQ(oxavmp_DecodeStatus(0), "Success.");
    // Only the presence of a text is checked for this code, not its wording.
    EXPECT_NE(std::string(oxavmp_DecodeStatus(0x0EBAD003)), "");
}

} // namespace

} // namespace oxavmp_scsi_test
