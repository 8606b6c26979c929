// The process's command line as one text, as Windows hands it to a program.
#include "qvwin/processenv.h"

#include "qv/regstring.h"
#include "qv/windows_argument.h"

#include <fstream>
#include <iterator>
#include <string>

namespace
{

// Rebuilds the command line once from /proc/self/cmdline, passing each argument through
// qv::windows_argument and joining them with single spaces. Both exported calls start from this
// cached text.
const std::string &line()
{
    static const std::string text = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string out;
        for (size_t at = 0; at < raw.size();) {
            size_t end = raw.find('\0', at);
            // The last argument may lack its terminating NUL; it then runs to the end.
            if (end == std::string::npos)
                end = raw.size();
            if (!out.empty())
                out += ' ';
            out += qv::windows_argument(raw.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }();
    return text;
}

} // namespace

extern "C" LPSTR GetCommandLineA(void)
{
    // Static, so the returned pointer stays valid and is the same at each call.
    static std::string copy = line();
    return copy.data();
}

extern "C" LPWSTR GetCommandLineW(void)
{
    static std::u16string wide = qv::reg::to_utf16(line());
    return reinterpret_cast<LPWSTR>(wide.data());
}
