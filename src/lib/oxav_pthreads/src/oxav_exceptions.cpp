// The host agent's exceptions (see oxav_exceptions.h).
#include "oxav_pthreads/oxav_exceptions.h"

#include <string.h>

OxavErrorException::OxavErrorException(const std::string &what, const std::string &file,
                                       const std::string &function, int line)
    : std::runtime_error(what), report_{0, what, file, function, line}
{
}

OxavErrnoException::OxavErrnoException(int error, const std::string &message, const std::string &file,
                                       const std::string &function, int line)
    : std::runtime_error(message), error_(error), report_{error, message, file, function, line}
{
}

std::string OxavErrnoText(int error)
{
    char buffer[256];
    buffer[0] = '\0';
    // The GNU form may hand back a static text instead of filling the buffer.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    if (!text || !*text || strncmp(text, "Unknown error", 13) == 0)
        return "Unknown/unexpected error code.";
    std::string result(text);
    if (result.size() > 255)
        result.resize(255);
    return result;
}
