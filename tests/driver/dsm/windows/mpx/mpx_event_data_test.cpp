// The bus, path and volume records of the event data block, from the
// objects of the test module.
#include "objects_fixture.h"

#include "mpx_services.h"

// Fills event data blocks from device, bus and volume objects and compares the record fields with
// those objects. The tests build their objects through Add and Inq, then pass a zeroed
// MpxEventData to a fill function, so bytes left unwritten read as zero. Fallback texts are
// provoked by detaching a link for a second fill and restoring it afterwards.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_event_data_test
{
namespace
{

using namespace objfix;

int32_t PortNames(MpxDevice *, char *first, char *second, MpxBusPort *)
{
    std::strcpy(first, "A");
    std::strcpy(second, "0b");
    return 0;
}
int32_t ProcessorNames(MpxDevice *, char *first, char *second, MpxBusPort *)
{
    // Two bytes are the digit and its terminator.
    std::memcpy(first, "1", 2);
    std::memcpy(second, "SP B", 4); // four characters fill the field
    return 0;
}
int pathHookCalls = 0;
// The 0x5A mark shows that the hook was handed the same record the caller reads afterwards.
void PathHook(MpxDevice *, MpxPathEventRecord *record)
{
    pathHookCalls++;
    record->platform[0] = 0x5A;
}

TEST_F(ObjectsTest, PathRecordNamesVolumeBusPortFrameAndDescriptions)
{
    // The 6 comes back as hbaPort, and the 2 in the inquiry as the array port name "SP-2".
    MpxDevice *a = Add(6, 0, Inq("FRAME1", 2), 1);
    std::strcpy(a->port->description, "array port two");
    std::strcpy(a->bus->hbaPort->description, "hba six");
    MpxEventData data{};
    MpxFillPathEventData(a, &data);
    const MpxPathEventRecord &r = data.record.path;
    EXPECT_STREQ(r.volumeName, a->vol->idName);
    EXPECT_EQ(r.hbaPort, 6u);
    EXPECT_STREQ(r.arrayPortName, "SP-2");
    EXPECT_STREQ(r.serial, "FRAME1");
    EXPECT_STREQ(r.arrayPortDescription, "array port two");
    EXPECT_STREQ(r.hbaPortDescription, "hba six");
    EXPECT_STREQ(r.firstPortText, "N/A");
    EXPECT_STREQ(r.secondPortText, "N/A");
    EXPECT_EQ(data.dumpData, 0u);

    lam->getPortNames = PortNames;
    mpxPlatformHooks.pathEventData = PathHook;
    MpxEventData named{};
    MpxFillPathEventData(a, &named);
    EXPECT_STREQ(named.record.path.firstPortText, "A");
    EXPECT_STREQ(named.record.path.secondPortText, "0b");
    EXPECT_EQ(pathHookCalls, 1);
    EXPECT_EQ(named.record.path.platform[0], 0x5A);
    // Cleared so that later fills, starting with the processor one below, no longer reach
    // PathHook.
    mpxPlatformHooks.pathEventData = nullptr;

    lam->getPortNames = ProcessorNames;
    MpxEventData processor{};
    MpxFillPathEventData(a, &processor);
    // Compared by length, because ProcessorNames copies no terminator after the four characters.
    EXPECT_EQ(std::string(processor.record.path.secondPortText, 4), "SP B");
    // The explicit length keeps the embedded zeros, so the bytes behind "1" are checked too.
    EXPECT_EQ(std::string(processor.record.path.firstPortText, 4), std::string("1\0\0\0", 4));
}

TEST_F(ObjectsTest, BusRecordSaysUnknownWithoutAFrame)
{
    MpxDevice *a = Add(6, 0, Inq("FRAME1", 2), 1);
    MpxEventData data{};
    MpxFillBusEventData(a->bus, &data);
    EXPECT_EQ(data.record.bus.hbaPort, 6u);
    EXPECT_STREQ(data.record.bus.arrayPortName, "SP-2");
    EXPECT_STREQ(data.record.bus.serial, "FRAME1");
    // This test sets no HBA port description, which gives the capitalised text, unlike the
    // "Unknown" of a missing frame.
    EXPECT_STREQ(data.record.bus.hbaPortDescription, "UNKNOWN");

    MpxStsys *frame = a->port->stsys;
    // Both the array port name and the serial depend on this link, so both fall back.
    a->port->stsys = nullptr;
    MpxEventData none{};
    MpxFillBusEventData(a->bus, &none);
    EXPECT_STREQ(none.record.bus.arrayPortName, "Unknown");
    EXPECT_STREQ(none.record.bus.serial, "Unknown");
    a->port->stsys = frame;
}

TEST_F(ObjectsTest, VolumeRecordTakesTheFirstPathsFrame)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxVol *volume = a->vol;
    std::strcpy(volume->niceName, "payroll");
    volume->policy = 4;
    MpxEventData data{};
    MpxFillVolEventData(volume, &data);
    EXPECT_STREQ(data.record.volume.serial, "FRAME1");
    EXPECT_STREQ(data.record.volume.volumeName, volume->idName);
    EXPECT_STREQ(data.record.volume.niceName, "payroll");
    EXPECT_EQ(data.record.volume.policy, 4u);

    MpxDevice *paths = volume->paths;
    // With the path list empty there is no frame to take a serial from.
    volume->paths = nullptr;
    MpxEventData none{};
    MpxFillVolEventData(volume, &none);
    EXPECT_STREQ(none.record.volume.serial, "Unknown");
    volume->paths = paths;
}

TEST_F(ObjectsTest, EventDataBlocksAreOptional)
{
    // Makes the next pool allocation fail, so the allocator must return null, which the fill and
    // free calls below must accept.
    QvkPoolFailNext(1);
    EXPECT_EQ(MpxAllocEventData(), nullptr);
    MpxFillPathEventData(nullptr, nullptr);
    MpxFreeEventData(nullptr);
    MpxEventData *data = MpxAllocEventData();
    ASSERT_NE(data, nullptr);
    MpxFreeEventData(data);
}

} // namespace
} // namespace mpx_event_data_test
