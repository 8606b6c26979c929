// SRB execution on a LUN PDO: transport errors, the SRB time-out, the queue
// frozen by an error until released, claims, resets, and reservations as the
// target enforces them across initiators and restarts; and a teardown that
// replies come back into.
#include "reply_hold.h"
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

// A READ (10) of one block at ReplyHold::kLba whose IRP frees itself when it
// completes, so nothing of it is left for the pool check of a shutdown it
// completes in.
struct HeldRead {
    SCSI_REQUEST_BLOCK Srb{};
    UCHAR Data[512]{};
    KEVENT Done;
    UCHAR SrbStatus = 0;
    ULONG Transferred = 0;
    explicit HeldRead(PDEVICE_OBJECT pdo)
    {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        std::vector<UCHAR> cdb = cdb_rw10(false, ReplyHold::kLba, 1);
        Srb.Length = sizeof Srb;
        Srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        Srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(Srb.Cdb, cdb.data(), cdb.size());
        Srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE;
        Srb.TimeOutValue = 30;
        Srb.DataBuffer = Data;
        Srb.DataTransferLength = sizeof Data;
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &Srb;
        IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, irp);
    }
    static NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto *self = static_cast<HeldRead *>(context);
        self->SrbStatus = self->Srb.SrbStatus;
        self->Transferred = self->Srb.DataTransferLength;
        IoFreeIrp(irp);
        KeSetEvent(&self->Done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    bool finished() { return KeReadStateEvent(&Done) != 0; }
};

// The port driver reaches simsan through a ReplyHold.
class TeardownTest : public SrbTest
{
protected:
    void PrepareRegistry(qv::reg::Registry &r) override
    {
        std::string error, held = dir_ + "/held";
        ASSERT_TRUE(hold_.listen(held, fabric_, error)) << error;
        ASSERT_EQ(r.set_string(kSystem + "\\Services\\" + qv::storport::kPortService + "\\Parameters",
                               "FabricDirectory", held),
                  qv::reg::Status::ok);
    }
    void TearDown() override
    {
        hold_.release(); // a test that failed midway must not leave its shutdown waiting
        SrbTest::TearDown();
    }
    ReplyHold hold_;
};

// Replies that simsan sent before the machine began to shut down arrive
// while its LUN is being removed: the removal waits for them, they complete
// their requests, and the adapters go and the driver unloads after them with
// nothing left behind.
TEST_F(TeardownTest, ShutdownWaitsForRepliesThatArriveDuringIt)
{
    PDEVICE_OBJECT pdo = lun_pdo(0);
    ASSERT_NE(pdo, nullptr);
    PendingSrb(pdo, kTur, SRB_FLAGS_NO_QUEUE_FREEZE).wait(); // the power-on unit attention
    constexpr size_t kReads = 8;
    std::vector<std::unique_ptr<HeldRead>> reads;
    for (size_t i = 0; i < kReads; ++i)
        reads.push_back(std::make_unique<HeldRead>(pdo));
    ASSERT_TRUE(eventually([&] { return hold_.held() == kReads; }));

    NTSTATUS shutdownStatus = STATUS_PENDING;
    std::string report;
    std::thread shutting([&] { shutdownStatus = QvkIoShutdown(&report); });
    // A request that finds the LUN gone shows that its removal has begun;
    // the removal cannot end while the reads are out.
    const std::vector<UCHAR> inquiry = {0x12, 0, 0, 0, 96, 0};
    bool removing = eventually([&] {
        return SRB_STATUS(PendingSrb(pdo, inquiry, SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE)
                              .wait()
                              .SrbStatus) == SRB_STATUS_NO_DEVICE;
    });
    ObDereferenceObject(pdo);
    for (auto &read : reads)
        EXPECT_FALSE(read->finished());
    hold_.release();
    shutting.join();

    EXPECT_TRUE(removing);
    EXPECT_EQ(shutdownStatus, STATUS_SUCCESS) << report;
    for (auto &read : reads) {
        EXPECT_TRUE(read->finished());
        EXPECT_EQ(SRB_STATUS(read->SrbStatus), SRB_STATUS_SUCCESS);
        EXPECT_EQ(read->Transferred, sizeof read->Data);
    }
}

} // namespace
} // namespace sptest
