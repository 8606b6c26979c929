// Objects and kernel handles. An object created by the kernel (a thread, and
// later devices and files) carries a reference count; the last
// ObDereferenceObject deletes it. Kernel handles live in one table; ZwClose
// hands each handle to the close routine of its kind (see qvk.h), so other
// parts of the substitute (registry keys) plug their handles in.
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"

typedef struct _OBJECT_TYPE OBJECT_TYPE, *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// The type of event objects, whose body is a KEVENT. A user process's event
// handle (UserMode) names the kernel event that mirrors the process's own
// event: the process's SetEvent and ResetEvent reach it.
extern POBJECT_TYPE *ExEventObjectType;

// Looks up a kernel handle to an object of ObjectType (NULL accepts any type)
// and returns the object with a reference the caller drops with
// ObDereferenceObject. STATUS_INVALID_HANDLE for a handle that is not open (or
// a kernel handle used with AccessMode UserMode), STATUS_OBJECT_TYPE_MISMATCH
// for an object of another type or a handle that names no object.
// AccessMode UserMode while serving a user process's call: the handle is one
// of that process's, and only its event handles are found (the event mirror
// above); any other handle, or a call outside a user call, gives
// STATUS_INVALID_HANDLE.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Both bug-check (BAD_OBJECT_HEADER) on a pointer that is not a kernel object.
// The last dereference deletes the object at once at PASSIVE_LEVEL; above it,
// the deletion (delete procedure and free) runs soon after on a system worker
// thread at PASSIVE_LEVEL.
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// Closes a kernel handle. STATUS_INVALID_HANDLE for NULL; closing a handle that
// is not open bug-checks (INVALID_KERNEL_HANDLE), as on the real kernel.
NTSTATUS ZwClose(HANDLE Handle);
