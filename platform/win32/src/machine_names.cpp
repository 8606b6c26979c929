// Files of the machine's run directory that stand for named objects.
#include "machine_names.h"

#include "qv/machine.h"

#include <stdio.h>
#include <sys/stat.h>

namespace qvwin
{

std::string machine_object_path(const char *folder, const std::string &name)
{
    std::string dir = qv::machine_path(std::string("run/") + folder);
    if (dir.empty())
        return dir;
    ::mkdir(qv::machine_path("run").c_str(), 0755);
    if (::mkdir(dir.c_str(), 01777) == 0)
        ::chmod(dir.c_str(), 01777); // whatever the umask, every user makes its objects here
    std::string file;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            file += static_cast<char>(c);
        } else {
            char code[4];
            snprintf(code, sizeof code, "%%%02X", c);
            file += code;
        }
    }
    return dir + "/" + file;
}

} // namespace qvwin
