// File operations that wait for the machine's restart, and the images a
// running machine holds.
#pragma once

#include "qvwin/wintypes.h"

#include <string>

namespace qvwin
{

// True when `hostPath` is the image file of a driver the machine has loaded
// (simhost's record run/images): Windows refuses to delete or replace it.
bool is_loaded_image(const std::string &hostPath);

// MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT: appends the pair to the
// machine's PendingFileRenameOperations ("\??\" drive paths; an empty target
// deletes, a target after "!" is replaced), which simhost carries out at the
// next boot before any driver loads. Administrators only
// (ERROR_ACCESS_DENIED); a name that is not a drive path is
// ERROR_INVALID_NAME. Sets the last error.
BOOL queue_move_at_restart(LPCSTR existingName, LPCSTR newName, DWORD flags);

} // namespace qvwin
