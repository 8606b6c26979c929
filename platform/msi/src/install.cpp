/*
 * Carries out one request from start to finish: it finds the package file, opens it read-only and
 * hands it to a Session, whose install() supplies the return code. A removal needs an installed
 * product and works from the cached package, so a different file named in the request serves just
 * to look up the product code. The log is opened before the properties are set, and those are set
 * before install() runs.
 */
#include "install.h"

#include "products.h"
#include "session.h"

#include "qvwin/drive_path.h"
#include "qvwin/winerror.h"

#include <ctime>
#include <filesystem>

namespace qvmsi
{
namespace
{

// Paths that are not drive paths pass through unchanged. `mayBeMissing` is for files that need not
// exist yet, such as the log.
std::string host_for(const std::string &path, bool mayBeMissing)
{
    if (!qvwin::is_drive_path(path))
        return path;
    DWORD error = 0;
    return qvwin::host_path(path, mayBeMissing, error);
}

std::string stamp()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%d/%m/%Y  %H:%M:%S", &tm);
    return b;
}

} // namespace

UINT run_install(const InstallRequest &request)
{
    std::string package = request.package;
    // A leading brace marks a product code instead of a path; it is exchanged for the cached
    // package before anything is opened.
    if (request.uninstall && !package.empty() && package.front() == '{') {
        package = local_package(package);
        if (package.empty())
            return ERROR_UNKNOWN_PRODUCT;
    }
    std::shared_ptr<Database> db;
    UINT rc = open_database(package, false, false, db);
    if (rc != ERROR_SUCCESS)
        return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    std::vector<Record> rows;
    query(*db, "SELECT `Value` FROM `Property` WHERE `Property`='ProductCode'", {}, rows);
    // Fields count from 1, so the single selected column is field 1. Without a ProductCode row the
    // code is empty.
    const std::string code = rows.empty() ? std::string() : rows[0].text(1);
    const std::string installedPackage = local_package(code);
    if (request.uninstall) {
        if (installedPackage.empty())
            return ERROR_UNKNOWN_PRODUCT;
        // A removal runs the cached copy, which it deletes at its end.
        if (installedPackage != package) {
            package = installedPackage;
            // Lets go of the first package before the cached one is opened in its place.
            db.reset();
            if (open_database(package, false, false, db) != ERROR_SUCCESS)
                return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
        }
    }
    Session s(db, host_for(package, false));
    if (!request.log.empty()) {
        std::string log = host_for(request.log, true);
        if (!log.empty())
            s.open_log(log);
    }
    s.log("=== Verbose logging started: " + stamp() + "  Build type: SHIP UNICODE 5.00.10011.00 ===");
    s.log("MSI (s): Original package ==> " + package);
    s.set_property("DATABASE", package);
    s.set_property("OriginalDatabase", package);
    s.set_property("UILevel", std::to_string(request.ui_level));
    if (!installedPackage.empty())
        s.set_property("Installed", "1");
    if (request.uninstall)
        s.set_property("REMOVE", "ALL");
    // Set after the properties above, so the request's own values come last.
    for (const auto &[name, value] : request.properties) {
        s.log("MSI (s): Command line property: " + name + " = " + value);
        s.set_property(name, value);
    }
    rc = s.install();
    s.log("MSI (s): MainEngineThread is returning " + std::to_string(rc));
    s.log("=== Verbose logging stopped: " + stamp() + " ===");
    return rc;
}

} // namespace qvmsi
