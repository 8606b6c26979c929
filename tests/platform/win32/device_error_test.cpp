/*
 * Checks how NTSTATUS values become Win32 error codes and that the last error belongs to the
 * thread that set it. The first test runs a table through RtlNtStatusToDosError, including a
 * status that carries a Win32 code in its low 16 bits and one that ends as ERROR_MR_MID_NOT_FOUND.
 * The second sets different errors on two threads.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

TEST(DeviceError, StatusesMapToTheirWin32Codes)
{
    struct Case {
        uint32_t status;
        ULONG error;
    } cases[] = {
        {0x00000000, ERROR_SUCCESS},
        {0x00000103, ERROR_IO_PENDING},
        {0x80000005, ERROR_MORE_DATA},
        {0xC0000001, ERROR_GEN_FAILURE},
        {0xC0000005, ERROR_NOACCESS},
        {0xC0000008, ERROR_INVALID_HANDLE},
        {0xC000000D, ERROR_INVALID_PARAMETER},
        {0xC0000010, ERROR_INVALID_FUNCTION},
        {0xC0000022, ERROR_ACCESS_DENIED},
        {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
        {0xC0000034, ERROR_FILE_NOT_FOUND},
        {0xC000003A, ERROR_PATH_NOT_FOUND},
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
        {0xC00000A3, ERROR_NOT_READY},
        {0xC00000BB, ERROR_NOT_SUPPORTED},
        {0xC0000120, ERROR_OPERATION_ABORTED},
        {0xC0000185, ERROR_IO_DEVICE},
        {0xC00002B6, ERROR_DEVICE_REMOVED},
        {0xC0070005, ERROR_ACCESS_DENIED}, // a Win32 code carried in an NTSTATUS
        {0xC0DEC0DE, ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.status)), c.error) << std::hex << c.status;
}

TEST(DeviceError, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1, so the 0 expected below must have been read by the new thread, whose last error
    // is untouched by the one set here.
    DWORD other = 1;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_NOT_READY);
    });
    t.join();
    EXPECT_EQ(other, (DWORD)0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

} // namespace
