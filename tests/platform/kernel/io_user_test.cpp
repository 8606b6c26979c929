// User requests: a process opens the test driver's administrators-only
// control device and sends it requests whose buffers live in the caller's
// memory; its pending requests are cancelled when it exits.
#include "iomgr_test_support.h"

#include <functional>

namespace io_user_test
{
namespace
{

using namespace iotest;

// A caller that makes a call of its own from the answer to another: its
// process and handle, and the status of that call.
struct AnsweringCaller {
    FakeProcess *process;
    QVK_USER_HANDLE handle;
    NTSTATUS status = STATUS_PENDING;
};

class UserTest : public IoTest
{
protected:
    void PrepareRegistry() override { install_service("qvtestdrv", SERVICE_SYSTEM_START); }
    void SetUp() override
    {
        IoTest::SetUp();
        ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    }
    // `options` 0 or FILE_SYNCHRONOUS_IO_NONALERT (the handle serialises its
    // requests).
    static QVK_USER_HANDLE Open(FakeProcess &p, NTSTATUS expected = STATUS_SUCCESS, ULONG options = 0)
    {
        QVK_USER_HANDLE h = 0;
        EXPECT_EQ(QvkUserCreateFile(p.process, u"\\\\.\\QvTest", GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN,
                                    options, &h),
                  expected);
        return h;
    }
    static QVTEST_COUNTERS Counters()
    {
        FakeProcess admin(999);
        QVK_USER_HANDLE h = Open(admin);
        QVTEST_COUNTERS c{};
        QVK_USER_IO io{};
        io.OutputBytes = &c;
        io.OutputLength = sizeof c;
        EXPECT_EQ(QvkUserDeviceIoControl(admin.process, h, IOCTL_QVTEST_COUNTERS, &io), STATUS_SUCCESS);
        EXPECT_EQ(io.OutputReturned, sizeof c);
        QvkUserCloseHandle(admin.process, h);
        return c;
    }
};

TEST_F(UserTest, AdministratorsOnlyDeviceRefusesOtherUsers)
{
    // The legacy driver's control device shows in the tree as a legacy node.
    std::string tree = QvkPnpDeviceTreeText();
    EXPECT_NE(tree.find("  Root\\LEGACY_QVTESTDRV\\0000  [started]  service=qvtestdrv\n"
                        "      qvtestdrv \\Device\\QvTest flags="),
              std::string::npos)
        << tree;
    FakeProcess user(2000, 1000), admin(2001, 0);
    Open(user, STATUS_ACCESS_DENIED);
    QVK_USER_HANDLE h = Open(admin);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(QvkUserCloseHandle(admin.process, h), STATUS_SUCCESS);
    EXPECT_EQ(QvkUserCloseHandle(admin.process, h), STATUS_INVALID_HANDLE);
    QVK_USER_HANDLE other;
    EXPECT_EQ(QvkUserCreateFile(admin.process, u"\\??\\NoSuchDevice", GENERIC_READ, 0, FILE_OPEN, 0, &other),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(UserTest, CommandBlockDataIsCopiedInChangedAndCopiedOut)
{
    FakeProcess p(2100);
    QVK_USER_HANDLE h = Open(p);
    std::memcpy(p.at(4096), "\x01\x02\x03", 3);
    QVTEST_IOCMD block{};
    std::strcpy(block.Module, "oxav");
    block.Command = 7;
    block.Status = 0xFFFF;
    block.Data = p.address(4096);
    block.Length = 3;
    QVTEST_IOCMD reply{};
    QVK_USER_IO io{};
    io.InputAddress = p.address(0);
    io.InputBytes = &block;
    io.InputLength = sizeof block;
    io.OutputAddress = p.address(0);
    io.OutputBytes = &reply;
    io.OutputLength = sizeof reply;
    ASSERT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_IOCMD, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.IoStatus.Information, 56u);
    EXPECT_EQ(io.OutputReturned, 56u);
    EXPECT_EQ(reply.Status, 0u);
    EXPECT_EQ(std::vector<UCHAR>(p.at(4096), p.at(4099)), (std::vector<UCHAR>{2, 3, 4}));

    // A data address the caller has not mapped is refused; nothing changes.
    p.unmap(20000, 4096);
    block.Data = p.address(20000);
    QVK_USER_IO bad{};
    bad.InputBytes = &block;
    bad.InputLength = sizeof block;
    bad.OutputBytes = &reply;
    bad.OutputLength = sizeof reply;
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_IOCMD, &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad.OutputReturned, 0u);

    // The block itself read from the caller's memory, answer written back there.
    std::memcpy(p.at(0), &block, sizeof block);
    reinterpret_cast<QVTEST_IOCMD *>(p.at(0))->Data = p.address(4096);
    QVK_USER_IO inPlace{};
    inPlace.InputAddress = inPlace.OutputAddress = p.address(0);
    inPlace.InputLength = inPlace.OutputLength = sizeof block;
    ASSERT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_IOCMD, &inPlace), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<QVTEST_IOCMD *>(p.at(0))->Status, 0u);
    EXPECT_EQ(*p.at(4096), 3);
    // Input that cannot be read fails before the driver sees it.
    QVK_USER_IO unreadable{};
    unreadable.InputAddress = p.address(20000);
    unreadable.InputLength = sizeof block;
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_IOCMD, &unreadable), STATUS_ACCESS_VIOLATION);
}

TEST_F(UserTest, ThirtyTwoBitCallersSendTheShortBlock)
{
    FakeProcess p32(2200, 0, true), p64(2201);
    QVTEST_IOCMD32 small{};
    std::strcpy(small.Module, "oxav");
    small.Status = 0xFFFF;
    std::vector<UCHAR> reply(48);
    for (FakeProcess *p : {&p32, &p64}) {
        QVK_USER_HANDLE h = Open(*p);
        QVK_USER_IO io{};
        io.InputBytes = &small;
        io.InputLength = sizeof small;
        io.OutputBytes = reply.data();
        io.OutputLength = 48;
        NTSTATUS status = QvkUserDeviceIoControl(p->process, h, IOCTL_QVTEST_IOCMD, &io);
        if (p == &p32) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(io.IoStatus.Information, 48u);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
}

TEST_F(UserTest, PendedRequestIsCancelledOnceWhenTheProcessExits)
{
    auto p = std::make_unique<FakeProcess>(2300);
    QVK_USER_HANDLE h = Open(*p);
    std::atomic<bool> pended{false};
    NTSTATUS result = STATUS_PENDING;
    QVK_USER_IO io{};
    io.Context = &pended;
    io.Pended = [](PQVK_USER_IO self) { static_cast<std::atomic<bool> *>(self->Context)->store(true); };
    std::thread caller([&] { result = QvkUserDeviceIoControl(p->process, h, IOCTL_QVTEST_PEND, &io); });
    ASSERT_TRUE(eventually([&] { return pended.load(); }));
    p->exit();
    caller.join();
    EXPECT_EQ(result, STATUS_CANCELLED);
    QVTEST_COUNTERS c = Counters();
    EXPECT_EQ(c.CancelRoutineRuns, 1u);
    EXPECT_EQ(c.LastExitedPid, 2300u);
    EXPECT_EQ(c.Cleanups, c.Creates - 1); // the reader's own handle is still open
    EXPECT_EQ(trace("process 2300 exited").size(), 1u);
    EXPECT_EQ(QvkUserProcessLookup(2300), nullptr);
}

TEST_F(UserTest, CancelIoCancelsOneCallAndLeavesTheOthers)
{
    FakeProcess p(2400);
    QVK_USER_HANDLE h = Open(p);
    QVK_USER_IO first{}, second{};
    std::atomic<int> pended{0};
    for (QVK_USER_IO *io : {&first, &second}) {
        io->Context = &pended;
        io->Pended = [](PQVK_USER_IO self) { (*static_cast<std::atomic<int> *>(self->Context))++; };
    }
    NTSTATUS r1 = STATUS_PENDING, r2 = STATUS_PENDING;
    std::thread a([&] { r1 = QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_PEND, &first); });
    std::thread b([&] { r2 = QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_PEND, &second); });
    ASSERT_TRUE(eventually([&] { return pended.load() == 2; }));
    QvkUserCancelIo(&first);
    a.join();
    EXPECT_EQ(r1, STATUS_CANCELLED);
    EXPECT_EQ(r2, STATUS_PENDING);
    // Closing the handle completes the other through the driver's cleanup.
    EXPECT_EQ(QvkUserCloseHandle(p.process, h), STATUS_SUCCESS);
    b.join();
    EXPECT_EQ(r2, STATUS_CANCELLED);
    // A call cancelled before it started sends its request cancelled.
    h = Open(p);
    QVK_USER_IO early{};
    QvkUserCancelIo(&early);
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_PEND, &early), STATUS_CANCELLED);
}

TEST_F(UserTest, DirectOutputAndReadsReachTheCallersBuffer)
{
    FakeProcess p(2500);
    QVK_USER_HANDLE h = Open(p);
    QVK_USER_IO io{};
    io.OutputAddress = p.address(300);
    io.OutputLength = 4;
    ASSERT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_FILL_DIRECT, &io), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(p.at(300), p.at(304)), (std::vector<UCHAR>{0, 1, 2, 3}));
    EXPECT_EQ(io.OutputReturned, 0u); // written in place

    QVK_USER_IO read{};
    read.OutputAddress = p.address(600);
    read.OutputLength = 3;
    ASSERT_EQ(QvkUserReadFile(p.process, h, &read), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(600)), 3), "abc");
    QVK_USER_IO again{};
    again.OutputAddress = p.address(600);
    again.OutputLength = 3;
    ASSERT_EQ(QvkUserReadFile(p.process, h, &again), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(600)), 3), "def"); // the position moved on
    QVK_USER_IO write{};
    write.InputBytes = "xyz";
    write.InputLength = 3;
    EXPECT_EQ(QvkUserWriteFile(p.process, h, &write), STATUS_SUCCESS);
    EXPECT_EQ(write.IoStatus.Information, 3u);
}

// What a Completed callback saw when it ran.
struct CompletedSeen {
    FakeProcess *process = nullptr;
    std::atomic<bool> pended{false};
    int calls = 0;
    NTSTATUS status = 0;
    std::vector<UCHAR> buffer; // the caller's direct buffer at 300..303
};

void record_completed(PQVK_USER_IO io)
{
    auto *seen = static_cast<CompletedSeen *>(io->Context);
    seen->calls++;
    seen->status = io->IoStatus.Status;
    seen->buffer.assign(seen->process->at(300), seen->process->at(304));
}

// A call of `p` answered through record_completed into `seen`; `fill`: with
// the caller's direct buffer at 300..303 for the driver to fill.
QVK_USER_IO recorded_call(CompletedSeen &seen, FakeProcess &p, ULONG flags, bool fill)
{
    seen.process = &p;
    QVK_USER_IO io{};
    io.Flags = flags;
    if (fill) {
        io.OutputAddress = p.address(300);
        io.OutputLength = 4;
    }
    io.Completed = record_completed;
    io.Context = &seen;
    return io;
}

TEST_F(UserTest, CompletedHasTheResultsInPlaceBeforeTheCallReturns)
{
    FakeProcess p(2600);
    QVK_USER_HANDLE h = Open(p);
    CompletedSeen seen;
    QVK_USER_IO io = recorded_call(seen, p, 0, true);
    ASSERT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_FILL_DIRECT, &io), STATUS_SUCCESS);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.buffer, (std::vector<UCHAR>{0, 1, 2, 3})); // written back before the answer

    // A pended request completes on the thread that ends it.
    CompletedSeen cancelled;
    cancelled.process = &p;
    QVK_USER_IO pend{};
    pend.Completed = record_completed;
    pend.Context = &cancelled;
    pend.Pended = [](PQVK_USER_IO self) { static_cast<CompletedSeen *>(self->Context)->pended = true; };
    NTSTATUS result = 0;
    std::thread caller([&] { result = QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_PEND, &pend); });
    ASSERT_TRUE(eventually([&] { return cancelled.pended.load(); }));
    QvkUserCancelIo(&pend);
    caller.join();
    EXPECT_EQ(result, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
}

// A detached call does not wait for a request that pends: the thread that
// ends the request answers and ends the call, whether a cancel, the
// process's exit or the handle's cleanup ends it; one that completes at once
// returns its final status.
TEST_F(UserTest, ADetachedCallIsEndedByTheThreadThatEndsItsRequest)
{
    struct Ending {
        const char *name;
        std::function<void(FakeProcess &, QVK_USER_HANDLE, PQVK_USER_IO)> end;
        ULONG cancelRoutineRuns; // the handle's cleanup completes the request itself
    };
    const Ending endings[] = {
        {"cancel", [](FakeProcess &, QVK_USER_HANDLE, PQVK_USER_IO io) { QvkUserCancelIo(io); }, 1},
        {"exit", [](FakeProcess &p, QVK_USER_HANDLE, PQVK_USER_IO) { p.exit(); }, 1},
        {"close",
         [](FakeProcess &p, QVK_USER_HANDLE h, PQVK_USER_IO) {
             EXPECT_EQ(QvkUserCloseHandle(p.process, h), STATUS_SUCCESS);
         },
         0},
    };
    ULONG pid = 2700;
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        auto p = std::make_unique<FakeProcess>(pid++);
        QVK_USER_HANDLE h = Open(*p);
        ULONG cancels = Counters().CancelRoutineRuns;
        CompletedSeen seen;
        QVK_USER_IO io = recorded_call(seen, *p, QVK_USER_IO_DETACH, false);
        ASSERT_EQ(QvkUserDeviceIoControl(p->process, h, IOCTL_QVTEST_PEND, &io), STATUS_PENDING);
        EXPECT_EQ(seen.calls, 0);
        ending.end(*p, h, &io);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.status, STATUS_CANCELLED);
        EXPECT_EQ(QvkUserEndIo(&io), STATUS_CANCELLED);
        EXPECT_EQ(Counters().CancelRoutineRuns, cancels + ending.cancelRoutineRuns);
        QvkUserCancelIo(&io); // ended: nothing left to cancel
    }

    FakeProcess p(pid);
    QVK_USER_HANDLE h = Open(p);
    CompletedSeen seen;
    QVK_USER_IO io = recorded_call(seen, p, QVK_USER_IO_DETACH, true);
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_FILL_DIRECT, &io), STATUS_SUCCESS);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.buffer, (std::vector<UCHAR>{0, 1, 2, 3}));
    EXPECT_EQ(QvkUserEndIo(&io), STATUS_SUCCESS);
}

// On a handle that serialises its requests, a detached call lets go of the
// file before its answer, so that the caller's next request on the handle
// (here sent from the answer itself) does not wait for the call's end.
TEST_F(UserTest, ADetachedCallFreesItsSynchronousFileBeforeTheAnswer)
{
    FakeProcess p(2750);
    QVK_USER_HANDLE h = Open(p, STATUS_SUCCESS, FILE_SYNCHRONOUS_IO_NONALERT);
    AnsweringCaller next{&p, h};
    QVK_USER_IO io{};
    io.Flags = QVK_USER_IO_DETACH;
    io.Completed = [](PQVK_USER_IO self) {
        auto *n = static_cast<AnsweringCaller *>(self->Context);
        QVK_USER_IO again{};
        n->status = QvkUserDeviceIoControl(n->process->process, n->handle, IOCTL_QVTEST_NULL, &again);
    };
    io.Context = &next;
    ASSERT_EQ(QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_PEND, &io), STATUS_PENDING);
    QvkUserCancelIo(&io);
    EXPECT_EQ(QvkUserEndIo(&io), STATUS_CANCELLED);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
}

// A caller answered by Completed may close its handle before the call has
// left the kernel: the call's own reference then is the file object's last,
// and nothing of the call may touch the object after dropping it.
TEST_F(UserTest, AHandleClosedOnTheAnswerOutlivesNothingOfItsCall)
{
    FakeProcess p(2601);
    QVK_USER_HANDLE h = Open(p, STATUS_SUCCESS, FILE_SYNCHRONOUS_IO_NONALERT);
    AnsweringCaller closing{&p, h};
    QVK_USER_IO io{};
    io.OutputAddress = p.address(300);
    io.OutputLength = 4;
    io.Completed = [](PQVK_USER_IO self) {
        auto *c = static_cast<AnsweringCaller *>(self->Context);
        c->status = QvkUserCloseHandle(c->process->process, c->handle);
    };
    io.Context = &closing;
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, closing.handle, IOCTL_QVTEST_FILL_DIRECT, &io),
              STATUS_SUCCESS);
    EXPECT_EQ(closing.status, STATUS_SUCCESS);
    EXPECT_EQ(QvkUserDeviceIoControl(p.process, closing.handle, IOCTL_QVTEST_NULL, &io),
              STATUS_INVALID_HANDLE);
}

using namespace iotest;

TEST_F(UserTest, ManyThreadsCallAtOnceOnOneHandle)
{
    FakeProcess p(2600);
    QVK_USER_HANDLE h = Open(p);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                QVK_USER_IO io{};
                if (QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_NULL, &io) != STATUS_SUCCESS)
                    failures++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(QvkPoolLiveBlocks(0), 0u);
}

} // namespace
} // namespace io_user_test
