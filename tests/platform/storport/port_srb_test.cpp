// SRB execution on a LUN PDO: transport errors, the SRB time-out, the queue
// frozen by an error until released, claims, resets, and reservations as the
// target enforces them across initiators and restarts.
#include "storport_fixture.h"

namespace sptest
{
namespace
{

struct SrbRun {
    NTSTATUS Status;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR Sense[32];
    UCHAR SenseLength;
};

NTSTATUS done_event(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP_MJ_SCSI request in flight, waited for on demand.
struct PendingSrb {
    SCSI_REQUEST_BLOCK Srb{};
    UCHAR Sense[32]{};
    UCHAR Data[512]{};
    KEVENT Done;
    PIRP Irp = nullptr;
    PendingSrb(PDEVICE_OBJECT pdo, std::vector<UCHAR> cdb, ULONG flags = 0, ULONG timeout = 10,
               UCHAR function = SRB_FUNCTION_EXECUTE_SCSI, PSCSI_REQUEST_BLOCK next = nullptr)
    {
        Srb.NextSrb = next;
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        Srb.Length = sizeof Srb;
        Srb.Function = function;
        Srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(Srb.Cdb, cdb.data(), cdb.size());
        Srb.SrbFlags = flags;
        Srb.TimeOutValue = timeout;
        Srb.SenseInfoBuffer = Sense;
        Srb.SenseInfoBufferLength = sizeof Sense;
        if ((flags & SRB_FLAGS_DATA_IN) || (flags & SRB_FLAGS_DATA_OUT)) {
            Srb.DataBuffer = Data;
            Srb.DataTransferLength = sizeof Data;
        }
        send(pdo);
    }
    void send(PDEVICE_OBJECT pdo)
    {
        Irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &Srb;
        IoSetCompletionRoutine(Irp, done_event, &Done, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, Irp);
    }
    bool finished() { return KeReadStateEvent(&Done) != 0; }
    SrbRun wait()
    {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
        SrbRun r{Irp->IoStatus.Status, Srb.SrbStatus, Srb.ScsiStatus, {}, Srb.SenseInfoBufferLength};
        std::memcpy(r.Sense, Sense, sizeof Sense);
        IoFreeIrp(Irp);
        Irp = nullptr;
        return r;
    }
    ~PendingSrb()
    {
        if (Irp != nullptr)
            wait();
    }
};

SrbRun run_function(PDEVICE_OBJECT pdo, UCHAR function)
{
    return PendingSrb(pdo, {0, 0, 0, 0, 0, 0}, 0, 10, function).wait();
}

class SrbTest : public StorportTest
{
protected:
    // The PDO under a disk of kald1 LUN 0 on adapter `port`, referenced.
    PDEVICE_OBJECT lun_pdo(int port)
    {
        int n = disk_of("KALDERION", naa_of("kald1", 0), port);
        Device d(drive(n));
        return d.ok() ? IoGetDeviceAttachmentBaseRef(d.Top) : nullptr;
    }
    static const std::vector<UCHAR> kTur;
};
const std::vector<UCHAR> SrbTest::kTur = {0, 0, 0, 0, 0, 0};

TEST_F(SrbTest, TransportFaultsEndWithTheirSrbStatusAndRecover)
{
    PDEVICE_OBJECT pdo = lun_pdo(0);
    ASSERT_NE(pdo, nullptr);
    // Clear any power-on unit attention first.
    PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    fault("{\"kind\":\"hba\",\"port\":\"hba0-p0\"}");
    EXPECT_EQ(SRB_STATUS(PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait().SrbStatus),
              SRB_STATUS_SELECTION_TIMEOUT);
    clear_faults();
    fault("{\"kind\":\"controller\",\"array\":\"kald1\",\"controller\":\"1A\",\"state\":\"hung\"}");
    fault("{\"kind\":\"controller\",\"array\":\"kald1\",\"controller\":\"2A\",\"state\":\"hung\"}");
    auto start = std::chrono::steady_clock::now();
    SrbRun hung = PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE, 1).wait();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(SRB_STATUS(hung.SrbStatus), SRB_STATUS_TIMEOUT);
    EXPECT_EQ(hung.Status, STATUS_IO_TIMEOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    clear_faults();
    SrbRun ok = PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    EXPECT_EQ(SRB_STATUS(ok.SrbStatus), SRB_STATUS_SUCCESS);
    ObDereferenceObject(pdo);
}

// ABORT_COMMAND ends each of several commands that simsan holds, long
// before their time-out, as aborted.
TEST_F(SrbTest, AbortEndsEachHeldCommand)
{
    PDEVICE_OBJECT pdo = lun_pdo(0);
    ASSERT_NE(pdo, nullptr);
    PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    fault("{\"kind\":\"controller\",\"array\":\"kald1\",\"controller\":\"1A\",\"state\":\"hung\"}");
    fault("{\"kind\":\"controller\",\"array\":\"kald1\",\"controller\":\"2A\",\"state\":\"hung\"}");
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<PendingSrb>> hung;
    for (int i = 0; i < 4; ++i)
        hung.push_back(std::make_unique<PendingSrb>(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE, 30));
    for (auto &victim : hung) {
        EXPECT_FALSE(victim->finished());
        PendingSrb(pdo, kTur, 0, 10, SRB_FUNCTION_ABORT_COMMAND, &victim->Srb).wait();
    }
    for (auto &victim : hung)
        EXPECT_EQ(SRB_STATUS(victim->wait().SrbStatus), SRB_STATUS_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    clear_faults();
    ObDereferenceObject(pdo);
}

TEST_F(SrbTest, ErrorFreezesTheQueueUntilReleased)
{
    PDEVICE_OBJECT pdo = lun_pdo(0);
    ASSERT_NE(pdo, nullptr);
    PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    fault("{\"kind\":\"lun\",\"array\":\"kald1\",\"lun\":0,\"effect\":\"check\",\"sense\":\"3/11/"
          "0\",\"once\":true}");
    SrbRun failed = PendingSrb(pdo, kTur).wait();
    EXPECT_EQ(failed.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(failed.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(failed.Sense[2] & 0x0F, 3);
    EXPECT_EQ(failed.Sense[12], 0x11);
    // A request behind the frozen queue waits; one that bypasses it runs.
    PendingSrb held(pdo, kTur);
    EXPECT_EQ(SRB_STATUS(PendingSrb(pdo, kTur, SRB_FLAGS_BYPASS_FROZEN_QUEUE).wait().SrbStatus),
              SRB_STATUS_SUCCESS);
    EXPECT_FALSE(held.finished());
    EXPECT_EQ(SRB_STATUS(run_function(pdo, SRB_FUNCTION_RELEASE_QUEUE).SrbStatus), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SRB_STATUS(held.wait().SrbStatus), SRB_STATUS_SUCCESS);
    ObDereferenceObject(pdo);
}

TEST_F(SrbTest, ASecondClaimIsRefusedUntilReleased)
{
    PDEVICE_OBJECT pdo = lun_pdo(1);
    ASSERT_NE(pdo, nullptr);
    // The disk class driver holds the claim.
    SrbRun second = run_function(pdo, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(SRB_STATUS(second.SrbStatus), SRB_STATUS_BUSY);
    EXPECT_EQ(second.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(SRB_STATUS(run_function(pdo, SRB_FUNCTION_RELEASE_DEVICE).SrbStatus), SRB_STATUS_SUCCESS);
    EXPECT_EQ(SRB_STATUS(run_function(pdo, SRB_FUNCTION_CLAIM_DEVICE).SrbStatus), SRB_STATUS_SUCCESS);
    ObDereferenceObject(pdo);
}

TEST_F(SrbTest, LogicalUnitResetRaisesAUnitAttention)
{
    PDEVICE_OBJECT pdo = lun_pdo(0), other = lun_pdo(1);
    ASSERT_NE(pdo, nullptr);
    ASSERT_NE(other, nullptr);
    PendingSrb(other, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    EXPECT_EQ(SRB_STATUS(run_function(pdo, SRB_FUNCTION_RESET_LOGICAL_UNIT).SrbStatus), SRB_STATUS_SUCCESS);
    // The other initiator learns of the reset.
    SrbRun after = PendingSrb(other, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait();
    ObDereferenceObject(other);
    EXPECT_EQ(after.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(after.Sense[2] & 0x0F, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(after.Sense[12], 0x29);
    ObDereferenceObject(pdo);
}

} // namespace
} // namespace sptest
