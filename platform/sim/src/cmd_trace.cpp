// simctl trace FILE [DIR]: the records of a trace session's log file, one a
// line: time (UTC), provider, message GUID, message number and text. FILE is
// a drive path of the machine ("C:\Logs\q.etl") or a host path.
#include "command.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace simctl
{
namespace
{

// Turns a tab-separated trace log into readable lines. run_trace maps the file name to a host path
// with host_file, then reads record by record, rewriting the time with time_text and passing the
// other fields on as they are. The drive mapping needs the machine directory, so that is settled
// first. With directory /m, "c:\Logs\q.etl" becomes "/m/fs/C/Logs/q.etl"; a name without a drive
// prefix is returned unchanged.
std::string host_file(const std::string &file, const std::string &dir)
{
    if (file.size() < 3 || !std::isalpha(static_cast<unsigned char>(file[0])) || file[1] != ':')
        return file;
    std::string rest = file.substr(2);
    for (char &c : rest)
        if (c == '\\')
            c = '/';
    return dir + "/fs/" + static_cast<char>(std::toupper(static_cast<unsigned char>(file[0]))) + rest;
}

// 100 ns since 1601 as "YYYY-MM-DD hh:mm:ss.mmm".
std::string time_text(const std::string &field)
{
    unsigned long long ticks = std::strtoull(field.c_str(), nullptr, 10);
    constexpr unsigned long long kEpochDelta = 116444736000000000ull;
    // The subtraction below is unsigned and would wrap for times before 1970. Those, and text that
    // does not parse as a number, are shown as they stand.
    if (ticks < kEpochDelta)
        return field;
    // Ten million ticks make a second and ten thousand a millisecond: 15000000 ticks past the
    // epoch give 1 second and 500 ms, printed as 1970-01-01 00:00:01.500.
    std::time_t seconds = static_cast<std::time_t>((ticks - kEpochDelta) / 10000000ull);
    unsigned ms = static_cast<unsigned>((ticks - kEpochDelta) / 10000ull % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

int run_trace(const Invocation &invocation)
{
    if (invocation.args.empty() || invocation.args.size() > 2) {
        report_error("trace", "takes the log file and at most the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.size() > 1 ? invocation.args[1] : std::string());
    std::string path = host_file(invocation.args[0], dir);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report_error("trace", "cannot read " + path);
        return kExitFailed;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, provider, message, number, text;
        // The first four fields must be present. A bad line ends the command with a failure,
        // though the records before it have already been printed.
        if (!std::getline(fields, time, '\t') || !std::getline(fields, provider, '\t') ||
            !std::getline(fields, message, '\t') || !std::getline(fields, number, '\t')) {
            report_error("trace", "not a trace record: " + line);
            return kExitFailed;
        }
        // Reads the rest of the line, so the text may itself contain tabs; missing text leaves it
        // empty and is no error.
        std::getline(fields, text);
        std::cout << time_text(time) << " " << provider << " " << message << " " << number << " " << text
                  << "\n";
    }
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailed;
}

} // namespace

extern const Command trace_command = {
    "trace",   "FILE [DIR]", "print the records of a trace session's log file (a drive path of the machine)",
    run_trace, false,
};

} // namespace simctl
