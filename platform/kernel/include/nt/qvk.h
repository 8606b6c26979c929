// Control and inspection interface of the kernel substitute itself: what
// simhost, other platform pieces and tests use to look inside the executive
// (pool accounting and failure injection, the debug log capture, the kernel
// handle table, kernel objects). Drivers do not call these.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "nt/ob.h"

// ---- pool tags -------------------------------------------------------------------

// The tag whose four bytes in memory are s[0..3], which is how tools show tags:
// QvkTag("OxaA") == 0x4161784F, shown as "OxaA". (A multi-character literal
// 'OxaA' is 0x4F786141, which tools show reversed, as "AaxO".)
constexpr ULONG QvkTag(const char (&s)[5])
{
    return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) |
           ((ULONG)(UCHAR)s[3] << 24);
}

// The four characters of a tag in memory order; bytes outside printable ASCII
// show as '?'.
std::string QvkTagText(ULONG Tag);

// ---- pool accounting -------------------------------------------------------------

typedef struct _QVK_POOL_TAG_USAGE {
    ULONG Tag;
    ULONGLONG LiveCount; // blocks allocated and not yet freed
    ULONGLONG LiveBytes; // their requested sizes added up
    ULONGLONG Allocations;
    ULONGLONG Frees;
    ULONGLONG Failures; // allocations that returned NULL (injected or real)
} QVK_POOL_TAG_USAGE;

// One entry per tag ever used, ordered by tag value.
std::vector<QVK_POOL_TAG_USAGE> QvkPoolSnapshot();
// A mark in the allocation sequence: QvkPoolLeakReport(mark) considers only the
// blocks allocated after it (a driver's allocations between load and unload).
ULONGLONG QvkPoolMark();
// One line per tag with blocks still allocated (after Mark, 0 = all):
// "Pool leak: tag 'OxaA' 3 blocks 96 bytes\n". Empty when nothing is left.
std::string QvkPoolLeakReport(ULONGLONG Mark = 0);
// Number of blocks still allocated after Mark.
ULONGLONG QvkPoolLiveBlocks(ULONGLONG Mark = 0);

// Failure injection: the next Count allocations (of any tag) return NULL; with
// a tag, the next Count allocations of that tag. Count 0 cancels. Lookaside
// allocations count as allocations of the list's tag.
VOID QvkPoolFailNext(ULONG Count);
VOID QvkPoolFailTag(ULONG Tag, ULONG Count);
// Cancels all pending injected failures.
VOID QvkPoolFailReset();

// ---- debug log ---------------------------------------------------------------------

// Everything written by DbgPrint and the bug checks since the last clear (the
// newest 4 MiB at most).
std::string QvkDebugLogText();
VOID QvkDebugLogClear();

// The kernel formatter behind DbgPrint and RtlStringCbPrintfA: formats into
// Buffer (Size bytes, always terminated when Size > 0) and returns the length the
// whole text has, as vsnprintf does.
SIZE_T QvkFormatV(PCHAR Buffer, SIZE_T Size, PCSTR Format, va_list Args);
std::string QvkFormat(PCSTR Format, ...);

// ---- kernel handle table -------------------------------------------------------------

// Kinds of handles. QVK_HANDLE_OBJECT names a kernel object (referenced by the
// handle, dereferenced by its close); others are private to the piece that
// creates them. New kinds are numbered from QVK_HANDLE_FIRST_FREE.
#define QVK_HANDLE_ANY 0
#define QVK_HANDLE_OBJECT 1
#define QVK_HANDLE_REGISTRY_KEY 2
#define QVK_HANDLE_FILE 3
#define QVK_HANDLE_DIRECTORY 4
#define QVK_HANDLE_SYMBOLIC_LINK 5
#define QVK_HANDLE_FIRST_FREE 16

// Called by ZwClose with the object given at creation, with no lock held.
typedef VOID QVK_HANDLE_CLOSE_ROUTINE(PVOID Object);
typedef QVK_HANDLE_CLOSE_ROUTINE *PQVK_HANDLE_CLOSE_ROUTINE;

// Opens a kernel handle of Kind for Object. CloseRoutine may be NULL.
// STATUS_INSUFFICIENT_RESOURCES when the table is full.
NTSTATUS QvkHandleCreate(ULONG Kind, PVOID Object, PQVK_HANDLE_CLOSE_ROUTINE CloseRoutine, PHANDLE Handle);
// The object behind an open handle of Kind (QVK_HANDLE_ANY: any kind).
// STATUS_INVALID_HANDLE when it is not open, STATUS_OBJECT_TYPE_MISMATCH when it
// is of another kind. The object stays valid while the handle is open; the
// handle's owner must not close it while another thread uses it.
NTSTATUS QvkHandleLookup(HANDLE Handle, ULONG Kind, PVOID *Object);
// The kind of an open handle, or QVK_HANDLE_ANY when it is not open.
ULONG QvkHandleKind(HANDLE Handle);
// Number of open kernel handles (for leak checks).
ULONG QvkHandleCount();

// ---- kernel objects -----------------------------------------------------------------------

// An object type. DeleteProcedure (may be NULL) runs when the last reference
// goes, before the object's memory is freed.
struct _OBJECT_TYPE {
    PCSTR Name;
    VOID (*DeleteProcedure)(PVOID Object);
};

// Allocates a zeroed object body of BodySize bytes with one reference.
// STATUS_INSUFFICIENT_RESOURCES when memory is short.
NTSTATUS QvkObjectCreate(POBJECT_TYPE Type, SIZE_T BodySize, PVOID *Object);
// Opens a QVK_HANDLE_OBJECT handle for Object; the handle holds a reference.
NTSTATUS QvkObjectCreateHandle(PVOID Object, PHANDLE Handle);
POBJECT_TYPE QvkObjectType(PVOID Object);
LONG_PTR QvkObjectReferenceCount(PVOID Object);

// ---- threads --------------------------------------------------------------------------------

// The next Count calls of PsCreateSystemThread fail with
// STATUS_INSUFFICIENT_RESOURCES. Count 0 cancels.
VOID QvkThreadFailNext(ULONG Count);
