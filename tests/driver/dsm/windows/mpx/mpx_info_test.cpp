// The user-mode records of a path and of a volume with its paths.
#include "objects_fixture.h"

#include "dsm_disk.h"
#include "mpx_services.h"

#include <memory>

// Builds paths and a volume with the object fixture, gives their fields distinct values and checks
// that the fill functions carry these into the flat records. The records are first filled with
// 0xCC, so a field the function forgets does not pass for zero. Two fields are also inputs:
// lastLatency is kept while the latency monitor is off, and deadMark selects which dead flag the
// volume record reports.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_info_test
{
namespace
{

using namespace objfix;

TEST_F(ObjectsTest, PathRecordCarriesThePathItsAddressAndItsPort)
{
    // The 3 and the 5 come back in the record as portWord and lun.
    MpxDevice *a = Add(3, 5, Inq("FRAME1", 2), 1);
    a->accessState = 1;
    a->dead = 0;
    a->everAlive = 1;
    a->deadCount = 2;
    a->testAnswered = 1;
    a->testUsable = 1;
    a->testInquiry[0] = 0x7E;
    a->inFlight = 4;
    std::strcpy(a->port->description, "array port");
    auto *block = reinterpret_cast<uint8_t *>(a->port->key.identity);
    block[0] = 0x11;

    MpxPathInfo record;
    std::memset(&record, 0xCC, sizeof record);
    // Set after the 0xCC fill, because this value has to survive the call.
    record.lastLatency = 77;
    MpxFillPathInfo(&record, a);
    EXPECT_EQ(std::memcmp(&record.devId, &a->devId, 64), 0);
    EXPECT_EQ(std::memcmp(record.inquiry + 8, "TST", 3), 0);
    // The volume's identity under the name of its array-class extension.
    OxsDevIdUnion volume;
    MpxMakeVolDeviceId(&a->vol->volId, &volume);
    // The owner field is wiped before the copy. The comparison covers all 64 bytes, so remains of
    // a longer name behind the terminator would make it fail.
    std::memset(volume.owner, 0, sizeof volume.owner);
    std::strcpy(volume.owner, a->vol->extensionName);
    EXPECT_EQ(std::memcmp(&record.volumeIdentity, &volume, 64), 0);
    EXPECT_EQ(record.slot, 0u);
    EXPECT_EQ(record.accessState, 1);
    EXPECT_EQ(record.deadCount, 2u);
    EXPECT_EQ(record.inquiryValid, 1u);
    EXPECT_EQ(record.testUsable, 1u);
    EXPECT_EQ(record.testInquiry[0], 0x7E);
    EXPECT_EQ(record.zero416, 0u);
    EXPECT_EQ(record.zero700, 0u);
    EXPECT_EQ(record.inFlight, 4u);
    EXPECT_EQ(record.userDevice, -1); // no native device
    EXPECT_EQ(record.portWord, 3u);
    EXPECT_EQ(record.target, 0u);
    EXPECT_EQ(record.lun, 5u);
    EXPECT_STREQ(reinterpret_cast<const char *>(record.portDisplay), "P2");
    EXPECT_EQ(record.portIdentity[0], 0x11);
    EXPECT_STREQ(record.arrayPortDescription, "array port");
    // No description was given for the host side, and the record then says "UNKNOWN" instead of
    // staying empty.
    EXPECT_STREQ(record.hbaPortDescription, "UNKNOWN");
    EXPECT_EQ(record.lastLatency, 77u); // the latency monitor is off
    EXPECT_NE(record.timeStamp, 0u);
}

TEST_F(ObjectsTest, VolumeRecordListsTheSlottedPathsAndTheChosenDeadMark)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(2, 0, Inq("FRAME1", 2), 1);
    MpxVol *volume = a->vol;
    // dead and allDead get opposite values, so the result shows which of the two was read.
    volume->dead = 1;
    volume->allDead = 0;
    volume->logMask = 5;
    volume->ready = 1;
    volume->failoverMode = 3;
    volume->policy = 2;
    std::strcpy(volume->niceName, "payroll");
    if (volume->pseudo != nullptr)
        volume->pseudo->inFlight = 5;
    b->inFlight = 1;

    auto record = std::make_unique<MpxVolInfo>();
    std::memset(record.get(), 0xCC, sizeof *record);
    // Selects volume->dead, so the call replaces this 0 with 1. Since the field is overwritten by
    // the answer, it has to be set again before each call.
    record->deadMark = 0;
    MpxFillVolInfo(record.get(), volume);
    EXPECT_EQ(record->pathCount, 2);
    EXPECT_EQ(record->deadMark, 1u);
    EXPECT_EQ(record->ready, 1u);
    EXPECT_EQ(record->failoverMode, 3u);
    EXPECT_EQ(record->mode.policy, 2u);
    EXPECT_EQ(record->mode.loggingFlags, 5u);
    EXPECT_EQ(record->mode.streamThreshold, volume->streamThreshold);
    EXPECT_STREQ(record->niceName, "payroll");
    EXPECT_EQ(record->stsysNiceName[0], 0);
    EXPECT_EQ(std::memcmp(&record->identity, &record->identityAgain, 64), 0);
    EXPECT_STRNE(volume->extensionName, "Mpx"); // set by the first path
    EXPECT_STREQ(record->identity.owner, volume->extensionName);
    // The identity is 24 bytes of owner name followed by the 40 bytes of the volume ID.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&record->identity) + 24, &volume->volId, 40), 0);
    for (uint64_t word : record->reserved)
        EXPECT_EQ(word, 0u);
    // Newest first; the pseudo record's in-flight count joins the first.
    EXPECT_EQ(std::memcmp(&record->paths[0].devId, &b->devId, 64), 0);
    // b has one request in flight and the pseudo record five, which gives six on the first listed
    // path. Without a pseudo record b's own count stands alone.
    EXPECT_EQ(record->paths[0].inFlight, volume->pseudo != nullptr ? 6u : 1u);
    EXPECT_EQ(std::memcmp(&record->paths[1].devId, &a->devId, 64), 0);
    EXPECT_EQ(record->pseudoUserDevice, -1);

    record->deadMark = 1;  // the selector asks for the all-paths-dead mark
    a->slot = MPX_NO_SLOT; // a path without a slot is not listed
    // The record still holds the results of the first call, so the count of 1 shows that it is
    // written anew.
    MpxFillVolInfo(record.get(), volume);
    EXPECT_EQ(record->deadMark, 0u);
    EXPECT_EQ(record->pathCount, 1);
    // Gives the path its slot back before the fixture takes the objects down.
    a->slot = 0;
}

} // namespace
} // namespace mpx_info_test
