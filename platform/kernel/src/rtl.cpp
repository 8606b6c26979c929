// Run-time library routines that are not inline: memory comparison and the
// fail-fast stop.
#include "nt/bugcheck.h"
#include "nt/rtl.h"

SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    const UCHAR *a = static_cast<const UCHAR *>(Source1);
    const UCHAR *b = static_cast<const UCHAR *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

VOID RtlFailFast(ULONG Code)
{
    PCSTR reason = Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "fail fast: corrupted list entry" : "fail fast";
    QvkBugCheck(KERNEL_SECURITY_CHECK_FAILURE, reason, Code, 0, 0, 0);
}
