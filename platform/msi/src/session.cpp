/*
 * Runs one installer package from its opened database. The constructor fills the properties, then
 * install() walks InstallExecuteSequence through run_sequence, which tests each row's condition
 * and hands the action to do_action. Until resolve_folders and resolve_states have filled their
 * maps, folder lookups come back empty and state lookups unknown. Actions meant for the script are
 * collected in order and carried out later by run_script, which rolls the journal back when one
 * fails. Formatting, conditions and folder resolution all read the same property map, so the
 * moment a property is set matters.
 */
#include "session.h"

#include "condition.h"
#include "products.h"

#include "qvwin/drive_path.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace qvmsi
{
namespace
{

namespace fs = std::filesystem;

// The folders every Windows installation has, as the properties of their
// names.
const std::pair<const char *, const char *> kSystemFolders[] = {
    {"ROOTDRIVE", "C:\\"},
    {"WindowsFolder", "C:\\Windows\\"},
    {"WindowsVolume", "C:\\"},
    {"SystemFolder", "C:\\Windows\\System32\\"},
    {"System64Folder", "C:\\Windows\\System32\\"},
    {"System16Folder", "C:\\Windows\\System\\"},
    {"ProgramFilesFolder", "C:\\Program Files\\"},
    {"ProgramFiles64Folder", "C:\\Program Files\\"},
    {"CommonFilesFolder", "C:\\Program Files\\Common Files\\"},
    {"CommonFiles64Folder", "C:\\Program Files\\Common Files\\"},
    {"CommonAppDataFolder", "C:\\ProgramData\\"},
    {"TempFolder", "C:\\Windows\\Temp\\"},
    {"FontsFolder", "C:\\Windows\\Fonts\\"},
};

// Installer names may be written "short|long": "APP|My App" gives "My App", and a name without a
// bar is returned whole.
std::string long_name(const std::string &name)
{
    size_t bar = name.find('|');
    return bar == std::string::npos ? name : name.substr(bar + 1);
}

std::string now_text()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    return b;
}

} // namespace

// The effective user id decides, not the real one, so a process that has dropped root for its
// effective id is no administrator here.
bool is_administrator()
{
    return geteuid() == 0;
}

Session::Session(std::shared_ptr<Database> database, std::string packagePath)
    : db(std::move(database)), package_path(std::move(packagePath))
{
    // The handle's object holds a bare pointer to this session and does not own it, which is why
    // the destructor closes the handle.
    auto h = std::make_shared<SessionHandle>();
    h->session = this;
    handle_ = handle_insert(h);
    for (const auto &[name, value] : kSystemFolders)
        properties_[name] = value;
    properties_["VersionNT"] = "601";
    properties_["VersionNT64"] = "601";
    properties_["Msix64"] = "601";
    properties_["Intel"] = "6";
    properties_["UserSID"] = "S-1-5-18";
    properties_["ALLUSERS"] = "1";
    properties_["INSTALLLEVEL"] = "1";
    properties_["UILevel"] = "5";
    properties_["DATABASE"] = package_path;
    properties_["OriginalDatabase"] = package_path;
    if (is_administrator()) {
        properties_["Privileged"] = "1";
        properties_["AdminUser"] = "1";
    }
    const char *computer = std::getenv("COMPUTERNAME");
    if (computer)
        properties_["ComputerName"] = computer;
    // The Property table is read last so that the package's own values replace the defaults above.
    // A record's field 0 is its template, so the first selected column is field 1. A failed query
    // just leaves the defaults.
    std::vector<Record> rows;
    if (query(*db, "SELECT `Property`, `Value` FROM `Property`", {}, rows) == ERROR_SUCCESS)
        for (const Record &r : rows)
            properties_[r.text(1)] = r.text(2);
}

Session::~Session()
{
    handle_close(handle_);
    if (log_)
        std::fclose(log_);
}

std::string Session::property(const std::string &name) const
{
    auto it = properties_.find(name);
    return it == properties_.end() ? std::string() : it->second;
}

// An empty value removes the property, which then reads the same as one never set. Once the
// folders are known, a property named like a folder also moves that folder: "D:\App" is kept as
// given in the property but becomes "D:\App\" as the path. Before that only the property is
// stored, and resolve_folders picks it up later.
void Session::set_property(const std::string &name, const std::string &value)
{
    if (value.empty())
        properties_.erase(name);
    else
        properties_[name] = value;
    auto f = folders.find(name);
    if (f != folders.end() && !value.empty())
        f->second.path = value.back() == '\\' ? value : value + "\\";
}

std::string Session::resolve(const std::string &inner) const
{
    // The length is given explicitly because the result is a single NUL character, which a plain C
    // string could not carry.
    if (inner == "~")
        return std::string(1, '\0');
    if (!inner.empty() && (inner[0] == '#' || inner[0] == '!')) {
        // resolve_states fills file_components and file_names from the same row, so a key found in
        // the first is present in the second. A key that is not known yields an empty string.
        auto c = file_components.find(inner.substr(1));
        return c == file_components.end() ? std::string()
                                          : component_folder(c->second) + file_names.at(inner.substr(1));
    }
    if (!inner.empty() && inner[0] == '$')
        return component_folder(inner.substr(1));
    if (!inner.empty() && inner[0] == '%') {
        const char *e = std::getenv(inner.substr(1).c_str());
        return e ? e : "";
    }
    return property(inner);
}

// Expands the text with a recursive scanner that shares one index: each open bracket starts a
// nested call, and the finished content goes to resolve(). What resolve() returns is not scanned
// again, so brackets inside a property's value stay literal.
std::string Session::format(const std::string &text) const
{
    // A bracket pair's content is formatted first, so that [[Name]] reads
    // the property that Name's value names; [\c] is the character c; a pair
    // that does not close stays as it is.
    std::function<std::string(size_t &, bool, bool &)> part = [&](size_t &i, bool inner, bool &closed) {
        std::string out;
        closed = false;
        while (i < text.size()) {
            char c = text[i];
            // The escape is tested before the ordinary bracket, as otherwise "[\[]" would open a
            // nested pair instead of giving "[".
            if (c == '[' && i + 3 < text.size() && text[i + 1] == '\\' && text[i + 3] == ']') {
                out += text[i + 2];
                i += 4;
            } else if (c == '[') {
                size_t start = i++;
                bool done = false;
                std::string name = part(i, true, done);
                // An unclosed bracket has consumed the text to its end, so everything from it on
                // is copied raw, including pairs inside it: "a[b[X]" comes out unchanged even when
                // X is set.
                out += done ? resolve(name) : text.substr(start, i - start);
            } else if (c == ']' && inner) {
                ++i;
                closed = true;
                return out;
            } else {
                out += c;
                ++i;
            }
        }
        return out;
    };
    size_t i = 0;
    bool closed = false;
    return part(i, false, closed);
}

std::string Session::format_record(const Record &record, const Session *session)
{
    std::string text = record.text(0);
    // Without a template one is built from the field numbers, so a record holding "a" and "b"
    // reads "1: a 2: b".
    if (text.empty())
        for (size_t i = 1; i < record.fields.size(); ++i)
            text += (i > 1 ? " " : "") + std::to_string(i) + ": [" + std::to_string(i) + "]";
    std::string out, literal;
    // Literal stretches are formatted on their own and field values are appended untouched between
    // them. A field that happens to contain "[Name]" is therefore not taken for a property
    // reference.
    auto flush = [&] {
        out += session ? session->format(literal) : literal;
        literal.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            size_t close = text.find(']', i);
            // Only a pair with at least one character, all of them digits, is a field reference.
            // "[12]" is one; "[]" and "[A1]" stay in the literal for format() to deal with.
            if (close != std::string::npos && close > i + 1 &&
                text.find_first_not_of("0123456789", i + 1) == close) {
                flush();
                out += record.text(std::stoul(text.substr(i + 1, close - i - 1)));
                i = close;
                continue;
            }
        }
        literal += text[i];
    }
    flush();
    return out;
}

// Lends the condition parser two callbacks into this session. For components "$" reads the planned
// action and "?" the installed state; for features "&" reads the action and the remaining sigil
// the installed state. Names not in the maps give INSTALLSTATE_UNKNOWN, which is also what happens
// before resolve_states has run.
MSICONDITION Session::evaluate(const std::string &condition) const
{
    ConditionSource src;
    src.property = [this](const std::string &n) { return property(n); };
    src.state = [this](char sigil, const std::string &n) -> int {
        if (sigil == '$' || sigil == '?') {
            auto it = components.find(n);
            if (it == components.end())
                return INSTALLSTATE_UNKNOWN;
            return sigil == '$' ? it->second.action : it->second.installed;
        }
        auto it = features.find(n);
        if (it == features.end())
            return INSTALLSTATE_UNKNOWN;
        return sigil == '&' ? it->second.action : it->second.installed;
    };
    return evaluate_condition(condition, src);
}

// Lines are appended to an existing file. If it cannot be opened, log_ stays null and log() drops
// its lines without an error.
void Session::open_log(const std::string &hostPath)
{
    log_ = std::fopen(hostPath.c_str(), "a");
}

void Session::log(const std::string &line)
{
    if (!log_)
        return;
    std::fprintf(log_, "%s\n", line.c_str());
    // Flushing each line keeps the log complete up to the last step even if the process dies in a
    // custom action.
    std::fflush(log_);
}

int Session::process_message(INSTALLMESSAGE kind, const Record &record, const SessionHandle &)
{
    // The top byte holds the message type; the lower bits carry button and icon flags that must
    // not disturb the comparisons.
    const unsigned type = static_cast<unsigned>(kind) & 0xFF000000u;
    // Progress and common data are not logged, but they still report a pending cancel to the
    // sender.
    if (type == INSTALLMESSAGE_PROGRESS || type == INSTALLMESSAGE_COMMONDATA)
        return cancelled ? IDCANCEL : IDOK;
    std::string text;
    if (!record.fields[0].text.empty() || record.fields[0].kind == Field::Kind::integer) {
        text = format_record(record, this);
    } else if ((type == INSTALLMESSAGE_ERROR || type == INSTALLMESSAGE_WARNING ||
                type == INSTALLMESSAGE_USER) &&
               record.fields.size() > 1 && record.fields[1].kind == Field::Kind::integer) {
        // An error number with its message from the Error table, whose
        // [2], [3].. are the record's later fields.
        std::vector<Record> rows;
        query(*db, "SELECT `Message` FROM `Error` WHERE `Error`=?", {record.text(1)}, rows);
        // The message text becomes the template of a copy, so the caller's record stays as it was.
        // With 1500 in field 1, "x" in field 2 and the row "Busy: [2]", the line reads "Error
        // 1500. Busy: x". Without a row it ends after the number.
        Record message = record;
        message.fields[0] = Field{};
        message.set_text(0, rows.empty() ? std::string() : rows[0].text(1));
        text =
            "Error " + record.text(1) + ". " + (rows.empty() ? std::string() : format_record(message, this));
    } else {
        text = format_record(record, nullptr);
    }
    log(text);
    // These kinds are acknowledged even after a cancel; the others answer IDCANCEL once cancelled
    // is set.
    if (type == INSTALLMESSAGE_ERROR || type == INSTALLMESSAGE_WARNING || type == INSTALLMESSAGE_USER ||
        type == INSTALLMESSAGE_FATALEXIT)
        return IDOK;
    return cancelled ? IDCANCEL : IDOK;
}

// Fills folders from the Directory table, then works out each path by walking up to the parent
// first. A package without the table succeeds with no folders, while a failed query or a chain of
// parents that is too deep fails the action.
UINT Session::resolve_folders()
{
    std::vector<Record> rows;
    if (db->table_exists("Directory") &&
        query(*db, "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", {}, rows) !=
            ERROR_SUCCESS)
        return ERROR_INSTALL_FAILURE;
    for (const Record &r : rows)
        folders[r.text(1)] = Folder{r.text(2), r.text(3), ""};
    // A folder is its property when that is set (a system folder, or one the
    // command line gave), else its parent's path and its own target name.
    std::function<bool(const std::string &, int)> path_of = [&](const std::string &name, int depth) -> bool {
        // This reference survives the recursion below, which may add entries, because inserting
        // into a std::map does not move its elements. The loop over folders relies on the same
        // rule.
        Folder &f = folders[name];
        // A path already worked out is reused, so a parent shared by many folders is resolved
        // once.
        if (!f.path.empty())
            return true;
        // A loop among the parents would never reach a root; the depth limit turns it into a
        // failure.
        if (depth > 64)
            return false;
        std::string given = property(name);
        if (!given.empty()) {
            f.path = given.back() == '\\' ? given : given + "\\";
            return true;
        }
        std::string target = f.default_dir;
        // DefaultDir may be "target:source", and the source half is cut off before the long name
        // is taken, since it can contain a bar too. "APP|My App:SRC|Source" becomes "APP|My App"
        // and then "My App".
        size_t colon = target.find(':');
        if (colon != std::string::npos)
            target = target.substr(0, colon);
        target = long_name(target);
        if (f.parent.empty() || f.parent == name) {
            // TARGETDIR is the root drive itself, so its own DefaultDir is not appended; other
            // roots become a folder on that drive.
            f.path = name == "TARGETDIR" ? property("ROOTDRIVE") : property("ROOTDRIVE") + target + "\\";
            return true;
        }
        if (!path_of(f.parent, depth + 1))
            return false;
        // A target of "." means the parent's own folder and adds no level. Under "C:\Program
        // Files\", the target "My App" gives "C:\Program Files\My App\".
        f.path = folders[f.parent].path + (target == "." || target.empty() ? "" : target + "\\");
        return true;
    };
    for (auto &[name, f] : folders) {
        if (!path_of(name, 0))
            return ERROR_INSTALL_FAILURE;
        // Writing the path back lets conditions and formatted text read a folder as a property.
        properties_[name] = f.path;
    }
    return ERROR_SUCCESS;
}

// Decides what happens to each feature and passes that on to its components. The order of the
// tables matters: the links in FeatureComponents can only be applied once both features and
// components are in their maps.
void Session::resolve_states()
{
    const bool installed = !property("Installed").empty();
    const std::string remove = property("REMOVE");
    uninstalling = remove == "ALL";
    const int level = std::atoi(property("INSTALLLEVEL").c_str());
    std::vector<Record> rows;
    if (db->table_exists("Feature"))
        query(*db, "SELECT `Feature`, `Feature_Parent`, `Level` FROM `Feature`", {}, rows);
    for (const Record &r : rows) {
        Feature f{r.text(1), r.text(2), r.fields[3].integer};
        f.installed = installed ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
        // With INSTALLLEVEL 1 a feature of level 1 is wanted and one of level 3 is not; level 0 is
        // off at any setting.
        bool wanted = f.level > 0 && f.level <= level;
        // INSTALLSTATE_UNKNOWN stands for no change. It is the result for a feature removed though
        // not installed, for one already installed when nothing is being removed, and for one that
        // is not wanted.
        if (uninstalling)
            f.action = installed ? INSTALLSTATE_ABSENT : INSTALLSTATE_UNKNOWN;
        else
            f.action =
                installed ? INSTALLSTATE_UNKNOWN : (wanted ? INSTALLSTATE_LOCAL : INSTALLSTATE_UNKNOWN);
        features[f.name] = f;
    }
    // The clearing matters when the next table is absent: its query is skipped, and the rows of
    // the previous table would be read as its own.
    rows.clear();
    if (db->table_exists("Component"))
        query(*db,
              "SELECT `Component`, `ComponentId`, `Directory_`, `Attributes`, `Condition`, `KeyPath` FROM "
              "`Component`",
              {}, rows);
    for (const Record &r : rows) {
        Component c{r.text(1), r.text(2), r.text(3), r.text(5), r.text(6), r.fields[4].integer};
        c.installed = installed ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT;
        components[c.name] = c;
    }
    rows.clear();
    if (db->table_exists("FeatureComponents"))
        query(*db, "SELECT `Feature_`, `Component_` FROM `FeatureComponents`", {}, rows);
    for (const Record &r : rows) {
        auto f = features.find(r.text(1));
        auto c = components.find(r.text(2));
        if (f == features.end() || c == components.end())
            continue;
        // A component may belong to several features, and installing wins in either order: LOCAL
        // replaces ABSENT, but ABSENT does not replace LOCAL. The component's condition is tested
        // only on the way in, and only MSICONDITION_FALSE keeps it out.
        if (f->second.action == INSTALLSTATE_LOCAL && evaluate(c->second.condition) != MSICONDITION_FALSE)
            c->second.action = INSTALLSTATE_LOCAL;
        else if (f->second.action == INSTALLSTATE_ABSENT && c->second.action != INSTALLSTATE_LOCAL)
            c->second.action = INSTALLSTATE_ABSENT;
    }
    rows.clear();
    if (db->table_exists("File"))
        query(*db, "SELECT `File`, `Component_`, `FileName` FROM `File`", {}, rows);
    for (const Record &r : rows) {
        file_components[r.text(1)] = r.text(2);
        file_names[r.text(1)] = long_name(r.text(3));
    }
}

INSTALLSTATE Session::component_action(const std::string &name) const
{
    auto it = components.find(name);
    return it == components.end() ? INSTALLSTATE_UNKNOWN : it->second.action;
}

std::string Session::component_folder(const std::string &component) const
{
    auto c = components.find(component);
    if (c == components.end())
        return {};
    auto f = folders.find(c->second.directory);
    return f == folders.end() ? std::string() : f->second.path;
}

// Only records the operation; run_script calls it later, so whatever the closure captures must
// still be valid then.
void Session::schedule(std::string name, std::function<UINT()> run)
{
    ScriptOp op;
    op.name = std::move(name);
    op.run = std::move(run);
    script.push_back(std::move(op));
}

// Carries out the script in order and stops at the first operation that fails. Rollback actions
// join the journal as they are reached, so only those placed before the failing operation can run.
// Commit actions are set aside until the whole script has succeeded.
UINT Session::run_script()
{
    std::vector<const ScriptOp *> commits;
    UINT failure = ERROR_SUCCESS;
    for (const ScriptOp &op : script) {
        UINT rc = ERROR_SUCCESS;
        switch (op.kind) {
        case ScriptOp::Kind::standard:
            log("Executing op: " + op.name);
            rc = op.run();
            break;
        case ScriptOp::Kind::deferred:
            log("Executing op: CustomActionSchedule(Action=" + op.action.name + ")");
            rc = run_custom(op.action, op.data, MSIRUNMODE_SCHEDULED);
            break;
        case ScriptOp::Kind::rollback: {
            // The journal entry and the commits list keep pointers into script, so the vector must
            // not grow or be cleared while either may still be used.
            const ScriptOp *held = &op;
            journal.push([this, held] {
                log("Executing op: CustomActionRollback(Action=" + held->action.name + ")");
                run_custom(held->action, held->data, MSIRUNMODE_ROLLBACK);
            });
            break;
        }
        case ScriptOp::Kind::commit:
            commits.push_back(&op);
            break;
        }
        if (rc != ERROR_SUCCESS) {
            log("Action ended " + now_text() + ": " + op.name + ". Return value 3.");
            // A user's cancel (1602) is passed on as it is; any other code is reported as 1603.
            failure = rc == ERROR_INSTALL_USEREXIT ? rc : ERROR_INSTALL_FAILURE;
            break;
        }
    }
    if (failure != ERROR_SUCCESS) {
        log("Rollback: undoing the script");
        journal.rollback();
        return failure;
    }
    for (const ScriptOp *op : commits) {
        log("Executing op: CustomActionCommit(Action=" + op->action.name + ")");
        // The script has already succeeded here, so a commit action's result is not looked at.
        run_custom(op->action, op->data, MSIRUNMODE_COMMIT);
    }
    journal.commit();
    return ERROR_SUCCESS;
}

// Looks in the CustomAction table first, so a row there takes precedence over a standard action of
// the same name.
UINT Session::do_action(const std::string &name)
{
    std::vector<Record> rows;
    if (db->table_exists("CustomAction"))
        query(*db, "SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction` WHERE `Action`=?", {name},
              rows);
    if (!rows.empty()) {
        // Type is the second column, hence the jump from field 1 to fields 3 and 4, with the
        // integer taken last to match the struct's order.
        CustomAction ca{rows[0].text(1), rows[0].text(3), rows[0].text(4), rows[0].fields[2].integer};
        if (ca.type & 0x400) {
            // In the script: run at InstallFinalize with the value its
            // property has now. Outside InstallInitialize and
            // InstallFinalize there is no script to write it into.
            if (!scripting) {
                log("Error 2762. Cannot write script record for " + name + ": the script has not begun.");
                return ERROR_INSTALL_FAILURE;
            }
            ScriptOp op;
            // The rollback bit is tested before the commit bit: 0x500 is a rollback action, 0x600
            // a commit one and 0x400 alone a deferred one.
            op.kind = (ca.type & 0x100)   ? ScriptOp::Kind::rollback
                      : (ca.type & 0x200) ? ScriptOp::Kind::commit
                                          : ScriptOp::Kind::deferred;
            op.name = ca.name;
            op.action = ca;
            op.data = property(ca.name);
            log("Doing action: " + name + " (scheduled)");
            script.push_back(std::move(op));
            return ERROR_SUCCESS;
        }
        log("Action start " + now_text() + ": " + name + ".");
        UINT rc = run_custom(ca, "", 0);
        log("Action ended " + now_text() + ": " + name + ". Return value " +
            (rc == ERROR_SUCCESS            ? "1"
             : rc == ERROR_INSTALL_USEREXIT ? "2"
                                            : "3") +
            ".");
        return rc;
    }
    StandardAction standard = standard_action(name);
    if (!standard)
        return ERROR_FUNCTION_NOT_CALLED;
    log("Action start " + now_text() + ": " + name + ".");
    UINT rc = standard(*this);
    // A failed table query overrides whatever the action returned, and the flag is cleared so that
    // it does not fail the next action too.
    if (table_error) {
        table_error = false;
        rc = ERROR_INSTALL_FAILURE;
    }
    log("Action ended " + now_text() + ": " + name + ". Return value " + (rc == ERROR_SUCCESS ? "1" : "3") +
        ".");
    return rc;
}

// Reads the whole table up front and runs its rows in sequence order. A missing table counts as
// success, because there is nothing to do.
UINT Session::run_sequence(const std::string &table)
{
    std::vector<Record> rows;
    if (!db->table_exists(table))
        return ERROR_SUCCESS;
    if (query(*db, "SELECT `Action`, `Condition`, `Sequence` FROM `" + table + "` ORDER BY `Sequence`", {},
              rows) != ERROR_SUCCESS)
        return ERROR_INSTALL_FAILURE;
    UINT result = ERROR_SUCCESS;
    for (const Record &r : rows) {
        // Zero and negative numbers are not steps of the normal run; the negative ones are matched
        // against the ending below.
        if (r.fields[3].integer <= 0)
            continue;
        // The condition is evaluated just before its action, so it sees properties set by the
        // actions before it.
        MSICONDITION c = evaluate(r.text(2));
        if (c == MSICONDITION_ERROR) {
            log("Condition of " + r.text(1) + " does not parse: " + r.text(2));
            result = ERROR_INSTALL_FAILURE;
            break;
        }
        if (c == MSICONDITION_FALSE) {
            log("Skipping action: " + r.text(1) + " (condition is false)");
            continue;
        }
        UINT rc = do_action(r.text(1));
        // An action can end the sequence early this way without failing it, and result stays
        // ERROR_SUCCESS.
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            result = rc == ERROR_INSTALL_USEREXIT ? rc : ERROR_INSTALL_FAILURE;
            break;
        }
    }
    // The actions of the ending: -1 success, -2 cancel, -3 failure.
    int ending = result == ERROR_SUCCESS ? -1 : result == ERROR_INSTALL_USEREXIT ? -2 : -3;
    // The ending's actions cannot change the outcome: their return values are dropped and result
    // is already fixed.
    for (const Record &r : rows)
        if (r.fields[3].integer == ending && evaluate(r.text(2)) != MSICONDITION_FALSE)
            do_action(r.text(1));
    return result;
}

UINT Session::install()
{
    // A script left unfinished by a failure before InstallFinalize has
    // changed nothing yet; an unfinished one is dropped.
    UINT rc = run_sequence("InstallExecuteSequence");
    if (scripting) {
        scripting = false;
        script.clear();
    }
    log(std::string("MSI (s): Product: ") + property("ProductName") + " -- Installation " +
        (rc == ERROR_SUCCESS ? "completed successfully." : "failed."));
    // The reboot code 3010 replaces only a success, so a failure or a cancel is never hidden by
    // it.
    if (rc == ERROR_SUCCESS && reboot)
        return ERROR_SUCCESS_REBOOT_REQUIRED;
    return rc;
}

} // namespace qvmsi
