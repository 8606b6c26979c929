// The host agent's exceptions. Inside the agent's classes an error is
// thrown; every thread body and the agent's construction catch it and report
// it with its place ("%s, File:%s, Line:%d in %s").
#pragma once

#include <stdexcept>
#include <string>

// Where an error was raised and with what.
struct OxavErrorReport {
    int code = 0;
    std::string message;
    std::string file;
    std::string function;
    int line = 0;
};

// An error of the agent's own logic, or another exception rethrown with its
// text as this one's message.
class OxavErrorException : public std::runtime_error
{
public:
    OxavErrorException(const std::string &what, const std::string &file, const std::string &function,
                       int line);
    OxavErrorException(const OxavErrorException &) = default;
    OxavErrorException &operator=(const OxavErrorException &) = default;

    int code() const { return code_; }
    // The system error number, -1 when none.
    int system_error() const { return systemError_; }
    const OxavErrorReport &report() const { return report_; }

private:
    int code_ = 0;
    int systemError_ = -1;
    OxavErrorReport report_;
};

// A failed call of the threads library: the error number and the system's
// text for it.
class OxavErrnoException : public std::runtime_error
{
public:
    OxavErrnoException(int error, const std::string &message, const std::string &file,
                       const std::string &function, int line);
    OxavErrnoException(const OxavErrnoException &) = default;
    OxavErrnoException &operator=(const OxavErrnoException &) = default;

    int error() const { return error_; }
    const OxavErrorReport &report() const { return report_; }

private:
    int error_;
    OxavErrorReport report_;
};

// The system's text of an error number, at most 255 characters;
// "Unknown/unexpected error code." when it has none.
std::string OxavErrnoText(int error);
