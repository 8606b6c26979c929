// Tokens of OpenProcessToken, for the membership test.
#pragma once

#include "qvwin/wintypes.h"

#include <sys/types.h>

namespace qvwin
{

// The effective user a token stands for; false when the handle is no token.
bool token_user(HANDLE token, uid_t &uid);

} // namespace qvwin
