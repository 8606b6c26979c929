// Drive paths of the machine ("C:\Program Files\x.dll") and where they lie
// on the host, for the platform and for programs that hand a path to a
// library that opens host files itself (a database environment's home):
// the machine's fs/<DRIVE>/ tree, each component found case-insensitively as
// Windows finds it (the case stored is the case given when it was made).
#pragma once

#include "qvwin/wintypes.h"

#include <string>
#include <string_view>

namespace qvwin
{

// True for "X:\..." or "X:/..." (an absolute drive path).
bool is_drive_path(std::string_view path);
// True for a bare file name without drive or folder ("davo"): a file of the
// process's current directory, which is the host's working directory.
bool is_plain_file_name(std::string_view path);

// The host path of an absolute drive path. `lastMayBeMissing`: the last
// component need not exist (it is then given as written); every directory on
// the way must. ".." steps back (never above the drive's root), "." and
// empty components are skipped. Empty with `error` set:
// ERROR_INVALID_NAME (not a drive path), ERROR_PATH_NOT_FOUND (a directory is
// missing, or no machine), ERROR_FILE_NOT_FOUND (the last component is).
std::string host_path(std::string_view drivePath, bool lastMayBeMissing, DWORD &error);

} // namespace qvwin
