// Starting programs and waiting for them. A program is named by a drive
// path of the machine or by a file name that is looked up, with ".exe"
// appended when it has no extension, in the directory of the calling
// program's drive path, then C:\Windows\System32 and C:\Windows of the
// machine's fs/ tree; the image there is run directly (never through a
// shell) with the command line split by the Windows rules into its
// arguments. The process handle is signalled when the program ends.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#define STILL_ACTIVE 259
#define CREATE_NO_WINDOW 0x08000000
#define DETACHED_PROCESS 0x00000008

#define STARTF_USESTDHANDLES 0x00000100

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput; // with STARTF_USESTDHANDLES: a file handle of CreateFile, or NULL for none
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004

#ifdef __cplusplus
extern "C" {
#endif

// Starts a thread of this process running start(parameter). Its handle is
// signalled when the routine returns; GetExitCodeThread gives STILL_ACTIVE
// until then and the routine's result after. CREATE_SUSPENDED is refused
// (ERROR_NOT_SUPPORTED).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Queues routine(parameter) to a thread of CreateThread; it runs when that
// thread next waits alertably (WaitForSingleObjectEx). FALSE with
// ERROR_INVALID_HANDLE for another handle, ERROR_INVALID_PARAMETER without a
// routine, ERROR_GEN_FAILURE once the thread has ended.
typedef void (*PAPCFUNC)(ULONG_PTR parameter);
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter);
DWORD GetCurrentThreadId(void);

// Starts the program. Without STARTF_USESTDHANDLES the child's standard
// input, output and error are discarded, unless handles are inherited by a
// program with a console (neither CREATE_NO_WINDOW nor DETACHED_PROCESS),
// which shares its parent's. FALSE with ERROR_FILE_NOT_FOUND
// when no image is found, ERROR_INVALID_PARAMETER for a missing command, or
// the error of the start. hThread is a second handle on the same process.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// STILL_ACTIVE while it runs; then its exit code: the whole 32-bit code
// of a program that ended with ExitProcess, else its exit status (128 + the
// signal of a program that was killed).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends this process with `exitCode`, which its parent's GetExitCodeProcess
// reads whole; the host sees its low byte (255 where that is 0 and the code
// is not).
[[noreturn]] void ExitProcess(UINT exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetCurrentProcessId(void);

#ifdef __cplusplus
}
#endif
