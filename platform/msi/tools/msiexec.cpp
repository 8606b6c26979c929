// The machine's msiexec.exe: installs (/i, /package) or removes (/x) a
// package. /qn and /qb- set the user interface level (there is no window in
// either), /l*v FILE writes the verbose log, NAME=VALUE sets a property.
// The exit code is the installer's result: 0, 1602 cancelled, 1603 failed,
// 1605 not installed, 1619 no package, 1639 a bad command line, 3010 done
// and a restart is needed.
#include "install.h"

#include "qvwin/processthreadsapi.h"

#include <cstdio>
#include <string>
#include <strings.h>

namespace
{

bool option(const std::string &a, const char *name)
{
    return a.size() > 1 && (a[0] == '/' || a[0] == '-') && strcasecmp(a.c_str() + 1, name) == 0;
}

int usage(const char *why)
{
    std::fprintf(stderr,
                 "msiexec: %s\nusage: msiexec {/i|/package|/x} PACKAGE|{PRODUCTCODE} [/qn|/qb-] "
                 "[/l*v LOGFILE] [/norestart] [PROPERTY=VALUE ...]\n",
                 why);
    return 1639; // ERROR_INVALID_COMMAND_LINE
}

} // namespace

int main(int argc, char **argv)
{
    qvmsi::InstallRequest request;
    bool haveAction = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (option(a, "i") || option(a, "package") || option(a, "x") || option(a, "uninstall")) {
            if (haveAction || i + 1 >= argc)
                ExitProcess(usage("one package to install or remove"));
            request.uninstall = option(a, "x") || option(a, "uninstall");
            request.package = argv[++i];
            haveAction = true;
        } else if (option(a, "qn") || option(a, "quiet") || option(a, "qn-")) {
            request.ui_level = 2;
        } else if (option(a, "qb-") || option(a, "qb") || option(a, "passive") || option(a, "qb!-")) {
            request.ui_level = 3;
        } else if (a.size() > 2 && (a[0] == '/' || a[0] == '-') && (a[1] == 'l' || a[1] == 'L')) {
            if (i + 1 >= argc)
                ExitProcess(usage("/l needs a log file"));
            request.log = argv[++i];
        } else if (option(a, "norestart") || option(a, "promptrestart") || option(a, "forcerestart")) {
            // The machine is never restarted by the installer: 3010 tells.
        } else if (a.find('=') != std::string::npos && a[0] != '/' && a[0] != '-') {
            size_t eq = a.find('=');
            request.properties.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        } else {
            ExitProcess(usage(("unknown option " + a).c_str()));
        }
    }
    if (!haveAction)
        ExitProcess(usage("no package"));
    ExitProcess(qvmsi::run_install(request));
}
