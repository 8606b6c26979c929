// The drive path of the running program.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/winerror.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

// The path the program was started by (argv[0]), made absolute without
// following links: a program linked into the machine's drives lies there
// even though its image lies elsewhere.
std::filesystem::path started_as()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    if (first.empty())
        return {};
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(first, ec);
    return ec ? std::filesystem::path() : p.lexically_normal();
}

// "C:\..." for a host path under the machine's fs/<DRIVE>/; empty otherwise.
std::string drive_path_of(const std::filesystem::path &host)
{
    std::string machine = qv::machine_dir();
    if (machine.empty() || host.empty())
        return {};
    std::filesystem::path fs = (std::filesystem::path(machine) / "fs").lexically_normal();
    std::filesystem::path rel = host.lexically_relative(fs);
    if (rel.empty() || *rel.begin() == "..")
        return {};
    auto part = rel.begin();
    std::string drive = part->string();
    if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0])))
        return {};
    std::string out = drive + ":";
    for (++part; part != rel.end(); ++part)
        out += "\\" + part->string();
    return out;
}

} // namespace

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    if (module || !fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = drive_path_of(started_as());
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
