// Files on the machine's drives, as handles of the process's table.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#include <string>
#include <string_view>

namespace qvwin
{

HANDLE disk_file_open(std::string_view drivePath, DWORD access, DWORD disposition, DWORD flags);
// ReadFile and WriteFile of a disk file; false in *handled when the handle is
// not one.
BOOL disk_file_read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred,
                          LPOVERLAPPED ov, bool *handled);
// A handle owning `fd`; a pipe's end reads ERROR_BROKEN_PIPE at its end.
HANDLE disk_file_adopt(int fd, bool pipe);
// The descriptor of an open disk file, or -1.
int disk_file_descriptor(HANDLE handle);

// The attributes a file keeps beside its data (FILE_ATTRIBUTE_READONLY,
// HIDDEN, SYSTEM, ARCHIVE), by host path; 0 for none. Setting 0 removes them.
DWORD disk_file_attributes(const std::string &hostPath);
bool disk_file_set_attributes(const std::string &hostPath, DWORD attributes);
// A read-only file refuses writing, truncation, deletion and being replaced,
// also for an administrator (the host's root passes every permission bit).
bool disk_file_read_only(const std::string &hostPath);
DWORD disk_file_error_of_errno(int e);

} // namespace qvwin
