// Device control of adapters and LUNs: SCSI pass-through (buffered, direct,
// checked headers), persistent reservations through it, reservation
// breaks, the adapter's inquiry data and the storage properties.
#include "storport_fixture.h"

namespace sptest
{
namespace
{

// Sends SCSI commands and storage controls to disks and adapters and checks the status of the
// request apart from that of the command. The helpers build one pass-through block per call, open
// the disk by number and return the PassThroughResult. The reservation tests use one LUN through
// ports 0 and 1 as two initiators, and their order matters: a pending unit attention is reported
// once, to the next command, so tur() is called either to use it up or to look at it. The
// remaining tests read inquiry data and property descriptors.
class IoctlTest : public StorportTest
{
protected:
    // The same LUN through another port is another disk number and, to the array, another
    // initiator.
    int kald0(int port) { return disk_of("KALDERION", naa_of("kald1", 0), port); }

    // PERSISTENT RESERVE OUT through a disk.
    PassThroughResult pr_out(int disk, UCHAR action, UCHAR type, uint64_t key, uint64_t actionKey)
    {
        Device d(drive(disk));
        PassThroughBlock block{};
        // SCSI wants both keys big-endian: the caller's reservation key in bytes 0 to 7, the
        // service action key in 8 to 15. For 0xAAAA the shifts of 8 and 0 put AA into the last two
        // bytes of its field and the rest stay zero.
        for (int i = 0; i < 8; i++) {
            block.Data[i] = static_cast<UCHAR>(key >> (56 - 8 * i));
            block.Data[8 + i] = static_cast<UCHAR>(actionKey >> (56 - 8 * i));
        }
        PassThroughBlock copy = block;
        (void)copy;
        // The 24 in byte 8 of the CDB is the parameter list length and has to agree with the data
        // length passed at the end. The type goes into byte 2 with the scope bits zero, which
        // means the whole logical unit.
        return pass_through(d.Top, {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0}, SCSI_IOCTL_DATA_OUT, block,
                            24);
    }
    PassThroughResult write_block(int disk, ULONG lba)
    {
        Device d(drive(disk));
        PassThroughBlock block{};
        // One block of 512 zero bytes goes to lba, so whatever was stored there is overwritten
        // when the command succeeds.
        return pass_through(d.Top, cdb_rw10(true, lba, 1), SCSI_IOCTL_DATA_OUT, block, 512);
    }
    PassThroughResult tur(int disk)
    {
        Device d(drive(disk));
        PassThroughBlock block{};
        // Six zero bytes are TEST UNIT READY, which moves no data. Being harmless, it suits
        // collecting a pending unit attention.
        return pass_through(d.Top, {0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, block, 0);
    }
};

TEST_F(IoctlTest, PassThroughReadsInquiryAndReportsCheckConditionInItsSense)
{
    Device d(drive(kald0(0)));
    ASSERT_TRUE(d.ok());
    PassThroughBlock block{};
    PassThroughResult r = pass_through(d.Top, {0x12, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, block, 96);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(r.Transferred, 96u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block.Data + 8), 8), "OXA     ");
    // Information counts from the start of the block, so it covers the header and the sense area
    // as well as the 96 data bytes.
    EXPECT_EQ(r.Information, offsetof(PassThroughBlock, Data) + 96);
    // A read past the end: CHECK CONDITION, ILLEGAL REQUEST, the request itself succeeds.
    r = pass_through(d.Top, cdb_rw10(false, 0x7FFFFFFF, 1), SCSI_IOCTL_DATA_IN, block, 512);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.SenseKey, SCSI_SENSE_ILLEGAL_REQUEST);
    // Additional sense code 0x21 stands for a logical block address out of range.
    EXPECT_EQ(r.Asc, 0x21);
}

TEST_F(IoctlTest, PassThroughRefusesBadHeaders)
{
    Device d(drive(kald0(0)));
    ASSERT_TRUE(d.ok());
    // A case spoils one field of an otherwise valid INQUIRY header, so the status it gets can be
    // put down to that field.
    struct Case {
        const char *what;
        void (*change)(PassThroughBlock &);
        NTSTATUS expected;
    } cases[] = {
        {"header length", [](PassThroughBlock &b) { b.Header.Length = 44; }, ((NTSTATUS)0xC0000059L)},
        {"no CDB", [](PassThroughBlock &b) { b.Header.CdbLength = 0; }, STATUS_INVALID_PARAMETER},
        {"no time-out", [](PassThroughBlock &b) { b.Header.TimeOutValue = 0; }, STATUS_INVALID_PARAMETER},
        {"data past the buffer", [](PassThroughBlock &b) { b.Header.DataTransferLength = 8192; },
         STATUS_INVALID_PARAMETER},
        {"sense past the buffer",
         [](PassThroughBlock &b) { b.Header.SenseInfoOffset = sizeof(PassThroughBlock) - 8; },
         STATUS_INVALID_PARAMETER},
        {"data over the header", [](PassThroughBlock &b) { b.Header.DataBufferOffset = 8; },
         STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        // The block is built anew in each round; otherwise the damage of one case would carry over
        // into the next.
        PassThroughBlock block{};
        block.Header.Length = sizeof(SCSI_PASS_THROUGH);
        block.Header.CdbLength = 6;
        block.Header.Cdb[0] = 0x12;
        // The allocation length in the CDB matches DataTransferLength below, so the unchanged
        // header is consistent.
        block.Header.Cdb[4] = 36;
        block.Header.DataIn = SCSI_IOCTL_DATA_IN;
        block.Header.DataTransferLength = 36;
        block.Header.TimeOutValue = 10;
        block.Header.DataBufferOffset = offsetof(PassThroughBlock, Data);
        block.Header.SenseInfoOffset = offsetof(PassThroughBlock, Sense);
        block.Header.SenseInfoLength = sizeof block.Sense;
        // The change comes last, after the valid values are in place, or they would overwrite it.
        c.change(block);
        EXPECT_EQ(ioctl(d.Top, IOCTL_SCSI_PASS_THROUGH, &block, sizeof block, &block, sizeof block),
                  c.expected)
            << c.what;
    }
    // Too short for a header at all.
    UCHAR shortInput[20] = {};
    EXPECT_EQ(
        ioctl(d.Top, IOCTL_SCSI_PASS_THROUGH, shortInput, sizeof shortInput, shortInput, sizeof shortInput),
        STATUS_INVALID_PARAMETER);
}

TEST_F(IoctlTest, ReservationConflictsAcrossInitiatorsSurvivesRestartsAndPreemptRaisesUnitAttention)
{
    int a = kald0(0), b = kald0(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // These two calls use up unit attentions that may be pending on either path. Without them the
    // first registration could end in CHECK CONDITION instead of GOOD.
    tur(a);
    tur(b);
    // Registering passes 0 as the current key, as none is registered yet, and the new key as the
    // action key.
    ASSERT_EQ(pr_out(a, 0x00, 0, 0, 0xAAAA).ScsiStatus, SCSISTAT_GOOD); // register
    ASSERT_EQ(pr_out(b, 0x00, 0, 0, 0xBBBB).ScsiStatus, SCSISTAT_GOOD);
    ASSERT_EQ(pr_out(a, 0x01, 0x01, 0xAAAA, 0).ScsiStatus, SCSISTAT_GOOD); // reserve, write exclusive
    // B is registered as well, but plain write exclusive lets only the holder write, so
    // registration does not help it.
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(write_block(a, 10).ScsiStatus, SCSISTAT_GOOD);
    // A disk write on the other path fails without retries.
    {
        Device d(drive(b));
        std::vector<UCHAR> data(512, 0x5A);
        // Byte offset 5120 is block 10 of 512 bytes, the block that the pass-through writes use.
        EXPECT_EQ(read_write(d.Top, true, data.data(), 512, 5120), STATUS_DEVICE_BUSY);
    }
    // simsan restarts: the reservation stays.
    stop_san();
    start_san();
    // The restart may leave a unit attention on this path; it is collected here so that the write
    // below meets the reservation itself.
    tur(b);
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    // The host restarts: it still stays.
    shutdown();
    boot();
    // Disk numbers are assigned again at boot, so the old ones cannot be relied on.
    a = kald0(0);
    b = kald0(1);
    tur(a);
    tur(b);
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    // B preempts A: A's next command gets the unit attention.
    ASSERT_EQ(pr_out(b, 0x04, 0x01, 0xBBBB, 0xAAAA).ScsiStatus, SCSISTAT_GOOD);
    // Here the result of tur() is the thing under test. Reporting the unit attention also clears
    // it, which is why A's write at the end gets the reservation conflict instead.
    PassThroughResult r = tur(a);
    EXPECT_EQ(r.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.SenseKey, SCSI_SENSE_UNIT_ATTENTION);
    // 0x2A is the code for changed parameters, which includes reservations and registrations that
    // were preempted.
    EXPECT_EQ(r.Asc, 0x2A);
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(write_block(a, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
}

TEST_F(IoctlTest, BreakingAReservationResetsTheLogicalUnit)
{
    int a = kald0(0), b = kald0(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    tur(a);
    tur(b);
    {
        Device d(drive(a));
        PassThroughBlock block{};
        // Operation code 0x16 is RESERVE(6), the older kind of reservation. It has no keys and a
        // reset of the logical unit ends it, unlike the persistent one in the test before.
        ASSERT_EQ(
            pass_through(d.Top, {0x16, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, block, 0).ScsiStatus,
            SCSISTAT_GOOD);
    }
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    // Through the adapter, by the unit's address (a LUN answers for itself).
    SCSI_ADDRESS address = disk_info(b).Address;
    // The adapter must be the one that owns the address, so its name is built from the port number
    // of B's disk.
    Device adapter("\\DosDevices\\Scsi" + std::to_string(address.PortNumber) + ":");
    ASSERT_TRUE(adapter.ok());
    STORAGE_BREAK_RESERVATION_REQUEST request{};
    request.Length = sizeof request;
    request.PathId = address.PathId;
    request.TargetId = address.TargetId;
    request.Lun = (UCHAR)(address.Lun + 100); // no such unit
    EXPECT_EQ(ioctl(adapter.Top, IOCTL_STORAGE_BREAK_RESERVATION, &request, sizeof request, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    request.Lun = address.Lun;
    // The address is right this time, but an input one byte short must be refused as well.
    EXPECT_EQ(ioctl(adapter.Top, IOCTL_STORAGE_BREAK_RESERVATION, &request, sizeof request - 1, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    {
        Device d(drive(b));
        EXPECT_EQ(ioctl(d.Top, IOCTL_STORAGE_BREAK_RESERVATION, &request, sizeof request - 1, nullptr, 0),
                  STATUS_INVALID_PARAMETER);
    }
    // None of the refused requests may have touched the reservation, so B is still locked out
    // before the valid one is sent.
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    ASSERT_EQ(ioctl(adapter.Top, IOCTL_STORAGE_BREAK_RESERVATION, &request, sizeof request, nullptr, 0),
              STATUS_SUCCESS);
    // The holder learns of the reset; the other initiator writes.
    PassThroughResult r = tur(a);
    EXPECT_EQ(r.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.SenseKey, SCSI_SENSE_UNIT_ATTENTION);
    // 0x29 reports a power-on or reset, as opposed to the 0x2A that follows a preemption.
    EXPECT_EQ(r.Asc, 0x29);
    // No tur(b) comes first, so this also expects that no unit attention is waiting on B's path,
    // through whose adapter the reset was requested.
    EXPECT_EQ(write_block(b, 10).ScsiStatus, SCSISTAT_GOOD);
}

TEST_F(IoctlTest, AdapterInquiryDataListsEveryLunOfItsBus)
{
    Device adapter("\\DosDevices\\Scsi0:");
    ASSERT_TRUE(adapter.ok());
    std::vector<UCHAR> out(8192);
    ULONG_PTR got = 0;
    ASSERT_EQ(ioctl(adapter.Top, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, out.data(),
                    static_cast<ULONG>(out.size()), &got),
              STATUS_SUCCESS);
    auto *info = reinterpret_cast<PSCSI_ADAPTER_BUS_INFO>(out.data());
    ASSERT_EQ(info->NumberOfBuses, 1);
    // One adapter has half of the 24 disks: six LUNs on two paths each.
    EXPECT_EQ(info->BusData[0].NumberOfLogicalUnits, 12);
    int claimed = 0, count = 0;
    // The entries form a chain of offsets counted from the start of the buffer, and 0 ends it.
    for (ULONG at = info->BusData[0].InquiryDataOffset; at != 0;) {
        // An offset is checked against the returned length before it is followed, so a broken
        // chain stops the test instead of leading outside the valid data.
        ASSERT_LT(at, got);
        auto *item = reinterpret_cast<PSCSI_INQUIRY_DATA>(out.data() + at);
        claimed += item->DeviceClaimed;
        count++;
        at = item->NextInquiryDataOffset;
    }
    EXPECT_EQ(count, 12);
    // Every unit is expected to be claimed, as each one has a disk on top of it.
    EXPECT_EQ(claimed, 12);
    // Too small a buffer.
    EXPECT_EQ(ioctl(adapter.Top, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, out.data(), 16),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(IoctlTest, StoragePropertiesDescribeAdapterAndDevice)
{
    Device d(drive(kald0(0)));
    ASSERT_TRUE(d.ok());
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    STORAGE_DESCRIPTOR_HEADER header{};
    // A buffer with room for the header alone is accepted, and Size then tells how much the full
    // descriptor needs. The next query passes a buffer of that size.
    ASSERT_EQ(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header),
              STATUS_SUCCESS);
    EXPECT_EQ(header.Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    ASSERT_EQ(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter, sizeof adapter),
              STATUS_SUCCESS);
    EXPECT_EQ(adapter.MaximumTransferLength, 1u << 20);
    EXPECT_EQ(adapter.BusType, BusTypeFibre);
    DiskInfo info = disk_info(kald0(0));
    EXPECT_EQ(info.Vendor, "OXA     ");
    // The product field is padded with blanks, so only its first nine characters, the length of
    // the name, are compared.
    EXPECT_EQ(info.Product.substr(0, 9), "KALDERION");
    EXPECT_EQ(info.Naa, naa_of("kald1", 0));
    query.PropertyId = static_cast<STORAGE_PROPERTY_ID>(40);
    EXPECT_EQ(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter, sizeof adapter),
              STATUS_NOT_SUPPORTED);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyExistsQuery;
    // An exists query asks only whether the property is supported, so it succeeds without an
    // output buffer.
    EXPECT_EQ(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, nullptr, 0), STATUS_SUCCESS);
}

} // namespace
} // namespace sptest
