// One run of a package: its properties, folders, features and components,
// the sequence of actions, the script the execute sequence writes and
// InstallFinalize carries out (rolled back on failure), and the log.
#pragma once

#include "journal.h"
#include "package.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvmsi
{

struct Folder {
    std::string parent, default_dir, path; // path ends with a backslash
};

struct Feature {
    std::string name, parent;
    int level = 1;
    INSTALLSTATE installed = INSTALLSTATE_ABSENT, action = INSTALLSTATE_UNKNOWN;
};

struct Component {
    std::string name, id, directory, condition, key_path;
    int attributes = 0;
    INSTALLSTATE installed = INSTALLSTATE_ABSENT, action = INSTALLSTATE_UNKNOWN;
};

// A custom action row.
struct CustomAction {
    std::string name, source, target;
    int type = 0;
};

// One operation of the script. A deferred custom action runs in order; a
// rollback one is kept to run if a later operation fails; a commit one runs
// once the whole script has succeeded.
struct ScriptOp {
    enum class Kind { standard, deferred, rollback, commit } kind = Kind::standard;
    std::string name;
    std::function<UINT()> run; // standard operations
    CustomAction action;       // custom ones
    std::string data;          // their CustomActionData
};

class Session
{
public:
    Session(std::shared_ptr<Database> db, std::string packagePath);
    ~Session();

    // Runs the InstallExecuteSequence: the installer's result
    // (0, 1602, 1603, 3010).
    UINT install();

    // Properties; an unset one reads as empty.
    std::string property(const std::string &name) const;
    void set_property(const std::string &name, const std::string &value);
    // [Property], [#File], [$Component], [%ENV], [\c], [~] resolved.
    std::string format(const std::string &text) const;
    MSICONDITION evaluate(const std::string &condition) const;
    // A record's template (field 0; without one, "1: [1] 2: [2] ...") with
    // [n] replaced by field n as it is and, given a session, the rest
    // formatted with its properties.
    static std::string format_record(const Record &record, const Session *session);
    // Runs an action now (a deferred custom action is written into the
    // script).
    UINT do_action(const std::string &name);
    // The log: a line of the /l*v file, when there is one.
    void log(const std::string &line);
    void open_log(const std::string &hostPath);
    int process_message(INSTALLMESSAGE kind, const Record &record, const SessionHandle &from);
    MSIHANDLE handle() const { return handle_; }

    std::shared_ptr<Database> db;
    std::string package_path; // host path of the package being run
    std::map<std::string, Folder> folders;
    std::map<std::string, Feature> features;
    std::map<std::string, Component> components;
    std::map<std::string, std::string> file_components; // File key -> component
    std::map<std::string, std::string> file_names;      // File key -> long file name
    std::vector<ScriptOp> script;
    bool scripting = false; // between InstallInitialize and InstallFinalize
    bool reboot = false;
    bool uninstalling = false;
    bool cancelled = false;
    int phase = 0;            // the script phase running, as MsiGetMode asks
    bool table_error = false; // a standard action's query of a table failed
    Journal journal;

    // Folder and feature resolution (CostInitialize, CostFinalize).
    UINT resolve_folders();
    void resolve_states();
    INSTALLSTATE component_action(const std::string &name) const;
    std::string component_folder(const std::string &component) const;
    // Standard operations and custom actions of the script.
    void schedule(std::string name, std::function<UINT()> run);
    UINT run_script();
    UINT run_custom(const CustomAction &ca, const std::string &data, int phase);

private:
    std::map<std::string, std::string> properties_;
    // The value of a bracket pair's content: a property, [#File],
    // [$Component], [%ENV] or [~].
    std::string resolve(const std::string &inner) const;
    MSIHANDLE handle_ = 0;
    FILE *log_ = nullptr;
    UINT run_sequence(const std::string &table);
};

// The standard actions: nullptr for a name that is not one.
using StandardAction = UINT (*)(Session &);
StandardAction standard_action(const std::string &name);

// Whether the caller may change the machine (an administrator).
bool is_administrator();

} // namespace qvmsi
