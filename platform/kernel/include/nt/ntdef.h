// Basic kernel types with the widths the drivers were written for (LONG is 32
// bits, WCHAR is a UTF-16 code unit), and the list and string records the
// executive and the drivers share.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps the kernel type names onto fixed-width standard integers, so record layouts and sign
// behaviour do not depend on the host's long or wchar_t. Status codes, handles and IRQLs are plain
// typedefs, so the compiler does not keep them apart from other values of the same underlying
// type. The records have no constructors and own nothing; whoever declares one fills it in and
// keeps the memory behind its pointers alive.
typedef void VOID;
typedef void *PVOID;
typedef char CHAR;
typedef CHAR *PCHAR;
typedef CHAR *PSTR;
typedef const CHAR *PCSTR;
typedef char CCHAR;
typedef uint8_t UCHAR;
typedef UCHAR *PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT *PUSHORT;
typedef int32_t LONG;
typedef LONG *PLONG;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONGLONG *PLONGLONG;
typedef ULONGLONG *PULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint32_t ULONG32;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR *PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T *PSIZE_T;
typedef ULONG_PTR KAFFINITY;
// A byte, not bool: assigning a wider value keeps only its low 8 bits, so a flag test yielding
// 0x100 would be stored as FALSE. Compare such results with 0 first.
typedef uint8_t BOOLEAN;
typedef BOOLEAN *PBOOLEAN;
// Distinct from wchar_t, so literals need the u prefix rather than L.
typedef char16_t WCHAR;
typedef WCHAR *PWCHAR;
typedef WCHAR *PWSTR;
typedef const WCHAR *PCWSTR;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Tests the sign bit only, so informational codes (0x40000000 and up) pass too, while warnings and
// errors are negative and fail.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
// The cast to ULONG makes the shift bring in zeros: 0xC0000001 gives 3, where a signed shift would
// give -1 and match no severity.
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Counted strings: Length and MaximumLength are in bytes, the buffer need not
// be terminated.
typedef struct _UNICODE_STRING {
    // Being 16 bits, it caps a string at 65535 bytes. Divide by sizeof(WCHAR) before indexing
    // Buffer: Length 6 means 3 code units.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING *PCANSI_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;

// The PCHAR cast makes the subtraction count bytes. With 64-bit pointers TimerListEntry lies 32
// bytes into KTIMER, so an entry at 0x1020 yields the timer at 0x1000. Nothing checks that address
// really points at that field of that type.
#define CONTAINING_RECORD(address, type, field) ((type *)((PCHAR)(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define ARGUMENT_PRESENT(p) ((p) != NULL)
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// Object attributes, as passed to the Zw* routines and to thread creation.
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while makes the expansion a single statement, usable in an unbraced if/else. The argument
// p is expanded six times, so it must have no side effects. Only pointers are stored: the name and
// the descriptor must outlive the record's use.
#define InitializeObjectAttributes(p, n, a, r, s)                                                          \
    do {                                                                                                   \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                           \
        (p)->RootDirectory = (r);                                                                          \
        (p)->Attributes = (a);                                                                             \
        (p)->ObjectName = (n);                                                                             \
        (p)->SecurityDescriptor = (s);                                                                     \
        (p)->SecurityQualityOfService = NULL;                                                              \
    } while (0)

// Access rights used by the drivers.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define DIRECTORY_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0xF)
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// Works out to 0x20019.
#define KEY_READ ((READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// STANDARD_RIGHTS_REQUIRED plus the six KEY_ bits above (0x3F), without SYNCHRONIZE. It is a
// literal, so a new KEY_ bit has to be added here by hand.
#define KEY_ALL_ACCESS 0xF003F
