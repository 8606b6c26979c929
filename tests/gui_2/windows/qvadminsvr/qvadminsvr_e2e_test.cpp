// The server on a booted default machine: registration by its own switches,
// two client processes sharing one server, the small calls with their
// registry values, the client count when a client dies, the worker's end
// with the last client and the trace files.
#include "../../../driver/dsm/windows/mpx/path_test_interval.h"
#include "../../../platform/com/com_machine.h"

#include "qvtest/regex.h"

#include <algorithm>
#include <cctype>

#include <sys/wait.h>

namespace qvadminsvr_e2e_test
{

namespace
{

// Registry names are spelled in the kernel's form, \REGISTRY\MACHINE, because the tests open the
// machine's registry from its directory. This key holds TextLog and EventCycle.
const std::string kProductKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
const std::string kServiceKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";
std::string machine_classes(const std::string &key)
{
    return "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\" + key;
}
const std::string kClsidKey =
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\CLSID\\{64335500-512B-4CCB-9C98-1534451B37A9}";

class AdminMachine : public e2e::SuiteMachine
{
protected:
    // Runs once for the suite. TextLog is set to 1 while the machine is being created, so the
    // servers the tests start write the trace files that several tests read.
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = "ADMINHOST", .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                 return r.set_dword(kProductKey, "TextLog", 1) == qv::reg::Status::ok;
             }});
        // The module list file is written by a management method only;
        // until the product service runs one, a client writes it once after
        // boot.
        if (qvtest::is_root()) {
            seeded_ = commachine::run_program(machine_, {ZARVOMT_SEED_PATH}).exit_code == 0;
            // A link brought back is found alive within seconds.
            EXPECT_TRUE(machinefix::SetPathTestInterval(2));
        }
    }
    // Remembers whether the client run after boot ended with 0. SetUp asserts it for each test, so
    // a failed preparation is reported there and not as odd list contents later.
    static inline bool seeded_ = false;
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the administration server is an administrator's");
        e2e::SuiteMachine::SetUp();
        ASSERT_TRUE(seeded_) << "the module list file of the machine";
        // A server outlives its last object for a moment. Without this wait a test could join the
        // server of the previous test, with its load count and caches, and the checks for a single
        // process or a fresh start would mean nothing.
        EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
    }

    static std::string image() { return machine_ + "/fs/C/Program Files/OXA/Quorvanel/qvadminsvr.exe"; }
    // Finds the server by the path of its image on the host, so an empty result means that no
    // process runs this executable.
    static std::vector<pid_t> servers() { return commachine::processes_with(image()); }
    static std::string drive_file(const std::string &name) { return read_file(machine_ + "/fs/C/" + name); }

    // Every line a client printed, to its end.
    static std::vector<std::string> client(std::vector<std::string> calls, bool asOtherUser = false)
    {
        calls.insert(calls.begin(), QVADMINCLIENT_PATH);
        commachine::Started run = commachine::start_program(machine_, calls, asOtherUser);
        std::vector<std::string> lines;
        for (;;) {
            std::string line = commachine::read_line(run.out, std::chrono::seconds(20));
            if (line.empty())
                break;
            lines.push_back(line);
        }
        close(run.out);
        waitpid(run.pid, nullptr, 0);
        return lines;
    }
    // A client that keeps its object after its calls; killed by the test.
    static commachine::Started holder(std::vector<std::string> calls)
    {
        calls.insert(calls.begin(), QVADMINCLIENT_PATH);
        calls.push_back("hold");
        commachine::Started run = commachine::start_program(machine_, calls);
        for (std::string line; (line = commachine::read_line(run.out, std::chrono::seconds(20))) != "held";)
            if (line.empty())
                break;
        return run;
    }
    // A holder that ends with the test, also when an assertion stops it.
    struct Held {
        explicit Held(std::vector<std::string> calls) : run(holder(std::move(calls))) {}
        ~Held() { end(); }
        void end()
        {
            if (run.pid > 0)
                AdminMachine::end(run);
            // Makes a second end() harmless, as when a test ends the client itself and the
            // destructor follows. The check for a positive pid has to stay with it: kill() with
            // pid -1 signals every process the caller may signal.
            run.pid = -1;
        }
        commachine::Started run;
    };
    static std::string joined(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        return text;
    }
    // SIGKILL gives the client no chance to unload or release its object, so the server has to
    // notice the death itself. The wait afterwards reaps the process, which would otherwise remain
    // as a zombie.
    static void end(commachine::Started &run)
    {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
        close(run.out);
    }
    // Reads a string value, with an empty name for the key's default value. "<missing>" stands for
    // a registry that did not open as well as for an absent value, and keeps both apart from a
    // value that is present but empty.
    static std::string value(const std::string &key, const std::string &name)
    {
        std::shared_ptr<qv::reg::Registry> r;
        std::string text;
        if (qv::reg::Registry::open(machine_, r) != qv::reg::Status::ok ||
            r->get_string(key, name, text) != qv::reg::Status::ok)
            return "<missing>";
        return text;
    }
    // The result is wider than a DWORD so that -1 can mean "no value": a stored 0xFFFFFFFF comes
    // back as 4294967295.
    static int64_t dword(const std::string &key, const std::string &name)
    {
        std::shared_ptr<qv::reg::Registry> r;
        uint32_t v = 0;
        if (qv::reg::Registry::open(machine_, r) != qv::reg::Status::ok ||
            r->get_dword(key, name, v) != qv::reg::Status::ok)
            return -1;
        return v;
    }
    // A negative number deletes the value, which is how tests restore the state without one. The
    // result of the deletion is not checked, so removing an absent value passes. A failed ASSERT
    // here leaves only this helper, not the calling test.
    static void set_dword(const std::string &key, const std::string &name, int64_t v)
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        if (v < 0)
            r->delete_value(key, name);
        else
            ASSERT_EQ(r->set_dword(key, name, static_cast<uint32_t>(v)), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
};

TEST_F(AdminMachine, TheMachineRegistersTheServerAndItsSwitchesRegisterAndRemove)
{
    const std::string drive = "C:\\Program Files\\OXA\\Quorvanel\\qvadminsvr.exe";
    // Read before any switch is run, so it shows the registration the machine already has after
    // boot.
    EXPECT_EQ(value(kClsidKey + "\\LocalServer32", ""), drive);
    struct Case {
        std::vector<std::string> args;
        int exit;
        bool registered;
    };
    // The order matters: the machine starts registered, so each case reverses the state before it,
    // and the last one leaves the server registered for the tests that create it. The cases also
    // mix slash and dash and the letter case of the switches.
    const Case cases[] = {
        {{"/UnregServer"}, 0, false},
        {{"-regserver"}, 0, true},
        {{"-UNREGSERVER"}, 0, false},
        {{"/RegServer"}, 0, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {image()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        commachine::ProgramRun run = commachine::run_program(machine_, argv);
        EXPECT_EQ(run.exit_code, c.exit) << c.args[0];
        // These keys are judged by their default values. All of them have to appear and disappear
        // together, since a key left behind would fail the two cases that unregister.
        for (const std::string &key :
             {kClsidKey, kClsidKey + "\\LocalServer32",
              std::string("\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\Qvadminsvr.ZarvoAdmin"),
              std::string("\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\Qvadminsvr.ZarvoAdmin.1\\CLSID"),
              std::string(
                  "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\AppID\\{86795711-4722-426C-8817-65DE1F237C4E}")})
            EXPECT_EQ(value(key, "") != "<missing>", c.registered) << c.args[0] << " " << key;
        // This key is judged by its named value AppID and therefore stands outside the loop.
        EXPECT_EQ(value("\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\AppID\\qvadminsvr.EXE", "AppID") !=
                      "<missing>",
                  c.registered);
    }
    EXPECT_EQ(value(kClsidKey, "AppID"), "{86795711-4722-426C-8817-65DE1F237C4E}");
}

TEST_F(AdminMachine, TwoClientsShareOneServerThatAnswersEachInterface)
{
    commachine::Started first = holder({"load", "state"});
    std::vector<pid_t> running = servers();
    ASSERT_EQ(running.size(), 1u);
    // The first number is the poll time, the second the count of loads. This client does not load,
    // so only the holder counts and the answer is 1. The question is repeated because the worker
    // may not be ready at once.
    EXPECT_TRUE(eventually([] {
        return client({"polltime"}) == std::vector<std::string>{"create 00000000", "polltime 00000000 2 1"};
    }));
    // SetDriverPollTime is the argument of "ids" and not a call, so ten calls and the creation
    // give eleven lines. This client loads first, which raises the count to 2 in its polltime
    // line, and its unload brings it back to 1, the holder.
    std::vector<std::string> lines =
        client({"load", "polltime", "state", "reserved", "ids", "SetDriverPollTime", "interfaces", "advise",
                "version", "versionnull", "unload"});
    const std::vector<std::string> expected = {
        "create 00000000",
        "load 00000000",
        "polltime 00000000 2 2",
        "state 00000000 This is your state.",
        "reserved 80004001",
        "ids 00000000 12",
        "interfaces 00000000 00000000 00000000 00000000 00000000",
        "advise 00000000",
        "version 00000000 6.4  (Build 220)|Quorvanel 6.4",
        "versionnull 80004003 |",
        "unload 80004005 1",
    };
    EXPECT_EQ(lines, expected);
    // The same pid as before shows that the second client neither started another server nor ended
    // the first.
    EXPECT_EQ(servers(), running);
    end(first);
}

TEST_F(AdminMachine, APollTimeOutsideItsRangeIsRefusedAndOneInsideIsKept)
{
    commachine::Started first = holder({"load"});
    // 0, 3601 and -1 are answered with E_INVALIDARG and 3600, the upper limit, is taken. The
    // closing polltime shows 3600 in force and a count of 1, because this client never loads.
    EXPECT_EQ(client({"setpoll", "0", "setpoll", "3601", "setpoll", "-1", "setpoll", "3600", "polltime"}),
              (std::vector<std::string>{"create 00000000", "setpoll 80070057", "setpoll 80070057",
                                        "setpoll 80070057", "setpoll 00000000", "polltime 00000000 3600 1"}));
    EXPECT_EQ(dword(kProductKey, "EventCycle"), 3600);
    end(first);
    // Removes the stored period, so that later tests start without an EventCycle value and not
    // with a cycle of an hour.
    set_dword(kProductKey, "EventCycle", -1);
}

TEST_F(AdminMachine, AnEventCycleOutOfRangeIsCorrectedWhenTheWorkerStarts)
{
    // The value has to be in place before the holder loads, because the correction happens when
    // the worker starts. Here 61 is already too large and becomes 2, although setpoll accepts up
    // to 3600.
    set_dword(kProductKey, "EventCycle", 61);
    commachine::Started first = holder({"load"});
    EXPECT_TRUE(eventually([] { return client({"polltime"}).back() == "polltime 00000000 2 1"; }));
    // The corrected period is also written back, so the registry agrees with what the server
    // reports.
    EXPECT_EQ(dword(kProductKey, "EventCycle"), 2);
    end(first);
    set_dword(kProductKey, "EventCycle", -1);
}

TEST_F(AdminMachine, WithoutTextLogOneNoTraceFileIsMade)
{
    // Two ways of being off: a value of 0, and -1, which makes set_dword delete the value.
    for (int64_t textLog : {0, -1}) {
        set_dword(kProductKey, "TextLog", textLog);
        std::filesystem::remove(machine_ + "/fs/C/qvadminsvr.log");
        EXPECT_EQ(client({"state"}),
                  (std::vector<std::string>{"create 00000000", "state 00000000 This is your state."}));
        // The file is looked for only after the server has ended, since a running server could
        // still create it.
        EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
        EXPECT_FALSE(std::filesystem::exists(machine_ + "/fs/C/qvadminsvr.log")) << textLog;
    }
    // Later tests read the trace files and depend on this being 1 again.
    set_dword(kProductKey, "TextLog", 1);
}

TEST_F(AdminMachine, NotificationSwitchesAreWrittenAndRead)
{
    // The middle argument is Pop, as the values below show: 1 0 1 leaves Pop at 0 while Beep and
    // Flash are 1.
    EXPECT_EQ(client({"setnotify", "1", "0", "1", "notify"}),
              (std::vector<std::string>{"create 00000000", "setnotify 00000000", "notify 00000000 1 0 1"}));
    EXPECT_EQ(dword(kServiceKey, "Beep"), 1);
    EXPECT_EQ(dword(kServiceKey, "Flash"), 1);
    EXPECT_EQ(dword(kServiceKey, "Pop"), 0);
    // A switch counts as on only when its value is 1: with 2 in the registry Pop still reads as 0.
    set_dword(kServiceKey, "Pop", 2);
    EXPECT_EQ(client({"notify"}), (std::vector<std::string>{"create 00000000", "notify 00000000 1 0 1"}));
    // One absent value fails the whole call: notify gives E_FAIL and -1 for all three switches,
    // and options fails as well. Pop stays absent after this test, so a test that needs options
    // has to call setnotify first.
    set_dword(kServiceKey, "Pop", -1);
    EXPECT_EQ(
        client({"notify", "options"}),
        (std::vector<std::string>{"create 00000000", "notify 80004005 -1 -1 -1", "options 80004005 0"}));
}

TEST_F(AdminMachine, AnotherUserReadsButChangesNothing)
{
    QV_REQUIRE_OTHER_USER_REACHES(QVADMINCLIENT_PATH);
    EXPECT_EQ(dword(machine_classes("AppID\\{86795711-4722-426C-8817-65DE1F237C4E}"), "LocalUserActivation"),
              1);
    // Set to 0 beforehand, so that a setnotify wrongly let through would show as a 1.
    set_dword(kServiceKey, "Beep", 0);
    // Loading, reading and unloading are open to the other user, while the four changing calls
    // give E_ACCESSDENIED. The last 0 is the load count after the only loaded client unloads.
    EXPECT_EQ(
        client({"load", "state", "setpoll", "30", "setnotify", "1", "1", "1", "manage", "setpath", "unload"},
               true),
        (std::vector<std::string>{"create 00000000", "load 00000000", "state 00000000 This is your state.",
                                  "setpoll 80070005", "setnotify 80070005", "manage 80070005",
                                  "setpath 80070005", "unload 80004005 0"}));
    EXPECT_EQ(dword(kProductKey, "EventCycle"), -1);
    EXPECT_EQ(dword(kServiceKey, "Beep"), 0);
    // An administrator's call on the same server changes what it asks.
    EXPECT_EQ(client({"setpoll", "30", "setpoll", "2", "manage", "setpath"}),
              (std::vector<std::string>{"create 00000000", "setpoll 00000000", "setpoll 00000000",
                                        "manage 00000000", "setpath 80004001"}));
    set_dword(kProductKey, "EventCycle", -1);
}

// The server ends 100 ms after its last object: a creation sooner finds
// it still serving, one later starts another.
TEST_F(AdminMachine, ACreationWithinTheShutdownDelayKeepsTheServer)
{
    // The number after "again" is the pause in milliseconds before the next creation: 0 falls
    // within the 100 ms and meets the same server, 1000 lies well beyond and meets another.
    EXPECT_EQ(client({"state", "again", "0", "again", "1000"}),
              (std::vector<std::string>{"create 00000000", "state 00000000 This is your state.",
                                        "again 00000000 same", "again 00000000 other"}));
}

TEST_F(AdminMachine, AKilledClientLeavesTheCountAndTheLastUnloadEndsTheWorkerAndTheServer)
{
    commachine::Started owner = holder({"load"});
    commachine::Started other = holder({"load"});
    ASSERT_EQ(servers().size(), 1u);
    pid_t server = servers()[0];
    end(other);
    // The two loads become one without any unload from the killed client. Noticing the death takes
    // time, hence the repeated question; the asking clients do not load and so leave the count
    // alone.
    EXPECT_TRUE(eventually([] { return client({"polltime"}).back() == "polltime 00000000 2 1"; }));
    EXPECT_NE(drive_file("qvadminsvr.log").find("CZarvoAdmin::~CZarvoAdmin() Class reference found!"),
              std::string::npos);
    end(owner);
    // Follows the pid noted at the start, so a server started later could not be mistaken for this
    // one.
    EXPECT_TRUE(eventually([&] { return !alive(server); }, std::chrono::seconds(10)));
    EXPECT_NE(drive_file("eventthread.log").find("CZarvoAdmin::EventProcess() thread exit."),
              std::string::npos);
    // Each line of the server's trace: the local time, the text and a blank.
    std::string log = drive_file("qvadminsvr.log");
    // Only the first line is matched, with its line feed. If the log has no line feed, npos + 1
    // wraps to 0, the text is empty and the match fails, with the start of the log as the message.
    EXPECT_TRUE(qvtest::regex_match(log.substr(0, log.find('\n') + 1),
                                    R"(\d\d:\d\d:\d\d \d\d/\d\d/\d{4} CZarvoAdmin::CZarvoAdmin\(\) \r\n)"))
        << log.substr(0, 200);
}

// The elements a list call printed, each split into its fields.
std::vector<std::vector<std::string>> elements(const std::vector<std::string> &lines, const std::string &call)
{
    std::vector<std::vector<std::string>> out;
    bool in = false;
    for (const std::string &l : lines) {
        // The blank after the name keeps "paths" from also matching the lines of "pathsann" or
        // "pathsofvolume".
        if (l.rfind(call + " ", 0) == 0) {
            in = true;
            continue;
        }
        if (!in || l.empty() || l[0] != '|')
            in = in && !l.empty() && l[0] == '|';
        if (!in)
            continue;
        std::vector<std::string> fields;
        std::string text = l.size() > 2 ? l.substr(2) : "";
        // Splits at single blanks, so two blanks in a row give an empty field and the later
        // indexes stay in place: "| a  b" becomes "a", "" and "b". An element without text still
        // yields one empty field.
        for (size_t at = 0;;) {
            size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            if (space == std::string::npos)
                break;
            at = space + 1;
        }
        out.push_back(fields);
    }
    return out;
}

// The number of elements whose field `index` holds `value`.
size_t with(const std::vector<std::vector<std::string>> &list, size_t index, const std::string &value)
{
    size_t n = 0;
    for (const auto &fields : list)
        n += fields.size() > index && fields[index] == value;
    return n;
}

TEST_F(AdminMachine, TheListsShowTheMachineAndADownedLink)
{
    // Keeps one load open throughout, so the many short clients below meet the same server and
    // worker with its caches.
    Held owner({"load"});
    std::vector<std::string> lines;
    // The lists are filled by the worker, so the first answers may be incomplete. Field 12 of a
    // path is its state, with 1 for alive.
    ASSERT_TRUE(eventually(
        [&] {
            lines = client({"volumes", "paths", "adapters", "classes", "arrays"});
            return elements(lines, "volumes").size() == 6 && elements(lines, "paths").size() == 24 &&
                   with(elements(lines, "paths"), 12, "1") == 24;
        },
        std::chrono::seconds(30)))
        << joined(lines);
    auto volumes = elements(lines, "volumes"), paths = elements(lines, "paths"),
         adapters = elements(lines, "adapters"), classes = elements(lines, "classes"),
         arrays = elements(lines, "arrays");
    // The lists have to agree on the 24 paths: 8 array ports with 3 each, 6 volumes with 4 each
    // and 2 adapters with 12 each.
    ASSERT_EQ(arrays.size(), 8u) << joined(lines);
    for (const auto &a : arrays) {
        ASSERT_EQ(a.size(), 17u);
        EXPECT_EQ(a[6], "3") << joined(lines); // paths through the port
        EXPECT_NE(a[2], "NA");                 // the vendor of the array's first volume
        EXPECT_EQ(a[16].back(), 'l');
    }
    for (const auto &v : volumes) {
        EXPECT_EQ(v.size(), 29u);
        EXPECT_EQ(v[17], "4"); // paths of the volume
        EXPECT_EQ(v[28].back(), 'l');
    }
    for (const auto &p : paths) {
        ASSERT_EQ(p.size(), 42u);
        EXPECT_TRUE(qvtest::regex_match(p[1], R"(port\d+\\path\d+\\tgt\d+\\lun\d+)")) << p[1];
        EXPECT_EQ(p[37].back(), 'l');
        EXPECT_EQ(p[38].back(), 'l');
    }
    EXPECT_EQ(adapters.size(), 2u);
    for (const auto &a : adapters) {
        ASSERT_EQ(a.size(), 22u);
        EXPECT_EQ(a[12], "12"); // paths of the adapter
    }
    ASSERT_EQ(classes.size(), 15u) << joined(lines);
    EXPECT_EQ(classes.back()[0], "100");
    EXPECT_EQ(classes.back()[3], "Vortagen");
    // Each family managed as the module list file says.
    std::string lams;
    // Searches the whole drive, so the test does not depend on the folder the file lies in.
    for (const auto &e : std::filesystem::recursive_directory_iterator(machine_ + "/fs/C"))
        if (e.path().filename() == "mpaa.lams")
            lams = read_file(e.path().string());
    ASSERT_FALSE(lams.empty());
    // The last class, checked above, is left out of the comparison with the module list.
    for (size_t i = 0; i + 1 < classes.size(); ++i) {
        ASSERT_EQ(classes[i].size(), 7u);
        // The name has to be followed by a line end or a colon, so a family whose name begins a
        // longer one is not taken for it. The line feed in front ties the match to the start of a
        // line.
        const bool managed = lams.find("\nmanaged:" + classes[i][2] + "\n") != std::string::npos ||
                             lams.find("\nmanaged:" + classes[i][2] + ":") != std::string::npos;
        EXPECT_EQ(classes[i][5], managed ? "1" : "0") << classes[i][2] << "\n" << lams;
    }
    // The other interfaces' forms of the lists.
    const std::vector<std::string> more = client({"pathsann", "volumesann", "arraysex"});
    const std::pair<const char *, size_t> forms[] = {{"pathsann", 44}, {"volumesann", 34}, {"arraysex", 19}};
    for (const auto &[form, fields] : forms) {
        auto list = elements(more, form);
        EXPECT_FALSE(list.empty()) << form;
        for (const auto &f : list)
            EXPECT_EQ(f.size(), fields) << form;
    }
    // A volume's paths by its id in another letter case, and by a bus.
    std::string id = volumes[0][13];
    for (char &c : id)
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                          : std::tolower(c));
    // Both answers end up in one list, so the unknown name must add no element of 36 fields:
    // exactly the four paths of the volume are expected.
    auto ofVolume = elements(client({"pathsofvolume", id, "pathsofvolume", "nosuch"}), "pathsofvolume");
    EXPECT_EQ(std::count_if(ofVolume.begin(), ofVolume.end(), [](const auto &f) { return f.size() == 36; }),
              4);

    // Cuts one link between an adapter port and an array port. It carries 3 of the 24 paths, one
    // for each of three volumes.
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    EXPECT_TRUE(eventually(
        [&] {
            lines = client({"paths", "volumes", "adapters"});
            // Lines keeps the output of the round that succeeded, so the volumes and adapters
            // checked further down come from the same client run as the three dead paths.
            if (with(elements(lines, "paths"), 12, "0") == 3)
                return true;
            // Without I/O a live path waits for its next periodic test.
            for (int drive = 0; drive < 6; drive++)
                run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                           std::chrono::seconds(60));
            return false;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(with(elements(client({"arrays"}), "arrays"), 12, "3"), 1u) << "the link's array port";
    // The dead paths as the command-line tool shows them (its blank lines
    // end no reading here: the output is read to its end).
    commachine::Started zarvomt = commachine::start_program(machine_, {ZARVOMT_PATH, "display", "dev=all"});
    std::string shown;
    char chunk[4096];
    for (ssize_t n; (n = read(zarvomt.out, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<size_t>(n));
    close(zarvomt.out);
    waitpid(zarvomt.pid, nullptr, 0);
    size_t shownDead = 0;
    // Moving on by one character also counts two neighbouring words that share a blank.
    for (size_t at = shown.find(" dead "); at != std::string::npos; at = shown.find(" dead ", at + 1))
        ++shownDead;
    EXPECT_EQ(shownDead, 3u) << shown;
    size_t degraded = 0;
    // A degraded volume has 3 live paths and 1 dead one of its 4. The size is tested first, so a
    // short element is not indexed.
    for (const auto &v : elements(lines, "volumes"))
        degraded += v.size() == 29 && v[22] == "3" && v[23] == "1";
    EXPECT_EQ(degraded, 3u);
    EXPECT_EQ(with(elements(lines, "adapters"), 18, "3"), 1u); // the dead paths of hba0's adapter
    ASSERT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "all"}).exit_code, 0);
    // The options of every class after the notification switches.
    EXPECT_EQ(client({"setnotify", "1", "1", "1"}).back(), "setnotify 00000000");
    auto options = elements(client({"options"}), "options");
    ASSERT_EQ(options.size(), 15u);
    for (size_t i = 0; i < options.size(); ++i) {
        ASSERT_EQ(options[i].size(), 14u);
        // The options come in the order of the classes, so equal positions have to carry the same
        // class id.
        EXPECT_EQ(options[i][0], classes[i][0]);
        EXPECT_EQ(options[i][1] + options[i][2] + options[i][3], "111");
    }
    // A dead path is retested by its own test (every 5 s on this machine) or
    // its bus's (every 30 s).
    EXPECT_TRUE(eventually([&] { return with(elements(client({"paths"}), "paths"), 12, "1") == 24; },
                           std::chrono::seconds(60)));
    std::string log = drive_file("eventthread.log");
    EXPECT_NE(log.find("CZarvoAdmin::EventProcess() Built path map with 24 paths."), std::string::npos);
    EXPECT_NE(log.find("CZarvoAdmin::EventProcess() Built class map with 15 Array Classes."),
              std::string::npos);
    // Ended here and not by the destructor, so that the end of the server can be waited for while
    // the test still runs.
    owner.end();
    EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
}

// Cycles without a client's call only log their time; the next call has
// the caches refreshed within a period.
TEST_F(AdminMachine, AnIdleWorkerOnlyLogsItsCyclesUntilTheNextCall)
{
    Held owner({"load"});
    // Counts the cycles logged since the latest build of the path map. 0 means either that no
    // build is in the log yet or that one has just happened.
    auto idle_cycles = [] {
        std::string log = drive_file("eventthread.log");
        size_t built = log.rfind("Built path map");
        if (built == std::string::npos)
            return 0;
        int n = 0;
        for (size_t at = log.find("timestamp.", built); at != std::string::npos;
             at = log.find("timestamp.", at + 1))
            ++n;
        return n;
    };
    // Two idle cycles have to pass first, so that the fall of the count after the next call can be
    // told from its starting value.
    ASSERT_TRUE(eventually([&] { return idle_cycles() >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(elements(client({"paths"}), "paths").size(), 24u);
    // A rebuild moves the starting point of the count, which then drops from at least 2 to 0. A
    // result of 1 is accepted because one more idle cycle may be logged before the file is read;
    // without a rebuild the count could only grow.
    EXPECT_TRUE(
        eventually([&] { return idle_cycles() == 0 || idle_cycles() == 1; }, std::chrono::seconds(5)));
}

} // namespace

} // namespace qvadminsvr_e2e_test
