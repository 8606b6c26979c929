// simctl fault: set, clear and list the faults of a running fabric.
//
//   simctl fault set [--fabric DIR] link INITIATOR TARGET
//   simctl fault set [--fabric DIR] hba PORT | port PORT
//   simctl fault set [--fabric DIR] controller ARRAY CONTROLLER down|hung|rebooting
//   simctl fault set [--fabric DIR] lun ARRAY LUN latency MS
//                                   lun ARRAY LUN check KEY/ASC/ASCQ [--rate PERCENT]
//                                   lun ARRAY LUN unit-attention [KEY/ASC/ASCQ]
//                                   lun ARRAY LUN busy|task-set-full [--count N]
//                                   lun ARRAY LUN medium LBA [BLOCKS] [--only reads|writes]
//   simctl fault clear [--fabric DIR] ID | all | a fault as above without its values
//   simctl fault list [--fabric DIR]
#include "command.h"
#include "fabric_dir.h"

#include "qv/san/admin.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace simctl
{
namespace
{

using nlohmann::json;

// Turns command words into JSON requests for a running simsan and prints its JSON replies as text.
// run_fault removes the fabric option first, then treats the rest as verb and fault. fault_json
// serves both set and clear, with its selector flag deciding how complete a fault must be.
// describe gives the same line form to a fault just set and to those listed.
constexpr const char *kUsage = "set|clear|list [--fabric DIR] [FAULT]";

// The forms of FAULT and their options, for --help and usage errors.
constexpr const char *kForms =
    "set FAULT      set a fault\n"
    "clear ID|all   clear one fault by the number list shows, or all of them\n"
    "clear FAULT    clear the faults a FAULT names (its values may be left out)\n"
    "list           list the faults set, with their numbers\n"
    "--fabric DIR   the fabric (default: $QV_FABRIC, else <build>/fabrics/default)\n"
    "\n"
    "FAULT is one of:\n"
    "  link INITIATOR TARGET               the link between an HBA port and an array port is down\n"
    "  hba PORT                            an HBA port is down\n"
    "  port PORT                           an array port is down\n"
    "  controller ARRAY CONTROLLER down|hung|rebooting\n"
    "                                      a storage processor or director is down, hung or rebooting\n"
    "  lun ARRAY LUN latency MS            each command waits MS milliseconds more (1 to 3600000)\n"
    "  lun ARRAY LUN check KEY/ASC/ASCQ [--rate PERCENT]\n"
    "                                      CHECK CONDITION with this sense (hexadecimal, such as 3/11/0):\n"
    "                                      once, or for PERCENT of the commands (1 to 100) until cleared\n"
    "  lun ARRAY LUN unit-attention [KEY/ASC/ASCQ]\n"
    "                                      one unit attention (sense key 6; default 6/29/0)\n"
    "  lun ARRAY LUN busy|task-set-full [--count N]\n"
    "                                      BUSY or TASK SET FULL status, N times (default: until cleared)\n"
    "  lun ARRAY LUN medium LBA [BLOCKS] [--only reads|writes]\n"
    "                                      a medium error on reads and writes (or only the ones named)\n"
    "                                      of BLOCKS blocks from LBA (default 1)\n"
    "PORT, INITIATOR and TARGET are port names or WWPNs; CONTROLLER a name or its index.";

// Prints the short usage followed by the same table of forms that the command entry carries.
int usage()
{
    report_error("fault", std::string("usage: simctl fault ") + kUsage + "\n" + kForms);
    return kExitUsage;
}

// Words of a fault (after the verb) as the JSON simsan takes. With
// `selector`, the values that only setting needs may be left out.
bool fault_json(std::vector<std::string> w, bool selector, json &out)
{
    // Options are pulled out first, wherever they stand, because the forms below are told apart by
    // the number of words left. "lun A 3 busy --count 2" leaves four words and {count: "2"}. As w
    // is a copy, the caller's words are untouched.
    json options = json::object();
    for (size_t i = 0; i < w.size();) {
        if (w[i].rfind("--", 0) == 0 && i + 1 < w.size()) {
            options[w[i].substr(2)] = w[i + 1];
            // The index stays put, since the next unread word has moved into this place.
            w.erase(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i) + 2);
        } else {
            ++i;
        }
    }
    if (w.empty())
        return false;
    // A reference into w, valid because w is not changed from here on.
    const std::string &kind = w[0];
    out = {{"kind", kind}};
    if (kind == "link" && w.size() == 3) {
        out["initiator"] = w[1];
        out["target"] = w[2];
    } else if ((kind == "hba" || kind == "port") && w.size() == 2) {
        out["port"] = w[1];
    } else if (kind == "controller" && (w.size() == 4 || (selector && w.size() == 3))) {
        out["array"] = w[1];
        out["controller"] = w[2];
        if (w.size() == 4)
            out["state"] = w[3];
    } else if (kind == "lun" && w.size() >= 3) {
        out["array"] = w[1];
        out["lun"] = w[2];
        // Only a selector may stop after the LUN, which leaves the effect out of the request.
        if (w.size() >= 4) {
            const std::string &effect = w[3];
            out["effect"] = effect;
            // Setting needs the exact number of values for its effect. A selector may name just
            // the effect, and words after it are not copied into the request.
            if (!selector) {
                if (effect == "latency" && w.size() == 5)
                    out["ms"] = w[4];
                else if (effect == "check" && w.size() == 5)
                    out["sense"] = w[4];
                else if (effect == "unit-attention" && w.size() <= 5) {
                    // The sense may be left out; the request then has no such field, and choosing
                    // a default is left to the receiver.
                    if (w.size() == 5)
                        out["sense"] = w[4];
                } else if ((effect == "busy" || effect == "task-set-full") && w.size() == 4) {
                } else if (effect == "medium" && (w.size() == 5 || w.size() == 6)) {
                    // Positional values such as this stay strings in the request; only the options
                    // are turned into numbers, further down.
                    out["lba"] = w[4];
                    if (w.size() == 6)
                        out["blocks"] = w[5];
                } else {
                    return false;
                }
            }
        } else if (!selector) {
            return false;
        }
    } else {
        return false;
    }
    // An option that is wholly a decimal number is sent as one and anything else as text: "2" for
    // count becomes 2, while "reads" for only stays a string. Option names are not checked here.
    for (auto &[k, v] : options.items()) {
        const std::string text = v.get<std::string>();
        char *end = nullptr;
        unsigned long n = std::strtoul(text.c_str(), &end, 10);
        // *end is the terminating null only if the whole text was read; the empty check is needed
        // because strtoul also stops there on an empty string.
        if (end && *end == 0 && !text.empty())
            out[k] = n;
        else
            out[k] = text;
    }
    return true;
}

// Fields come out in the fixed order of the key list, and those a fault lacks are skipped, for
// example "fault 3: lun array=A lun=5 effect=busy".
std::string describe(const json &f)
{
    std::string line = "fault " + std::to_string(f.value("id", 0)) + ": " + f.value("kind", "");
    for (const char *key : {"initiator", "target", "port", "array", "controller", "lun", "state", "effect",
                            "ms", "sense", "once", "rate", "count", "lba", "blocks"}) {
        if (!f.contains(key))
            continue;
        const json &v = f[key];
        // Strings are taken as they are because dump would put quotes around them; numbers and
        // booleans go through dump.
        line += std::string(" ") + key + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    return line;
}

int run_fault(const Invocation &invocation)
{
    std::vector<std::string> args = invocation.args;
    std::string fabric;
    // The fabric option may stand before or after the verb, so it must go before args[0] is read
    // as the verb. Left in place, it would end up in the fault request as an option. The loop
    // bound makes sure a value follows.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--fabric") {
            fabric = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            break;
        }
    if (args.empty())
        return usage();
    std::string dir = fabric_dir_for(fabric);
    std::string verb = args[0];
    std::vector<std::string> words(args.begin() + 1, args.end());
    std::string reply, error;
    if (verb == "list") {
        if (!words.empty())
            return usage();
        if (!qv::san::list_faults(dir, &reply, &error)) {
            report_error("fault", error);
            return kExitFailed;
        }
        // The false argument makes a reply that is not JSON come back as a discarded value instead
        // of throwing.
        json faults = json::parse(reply, nullptr, false);
        if (!faults.is_array() || faults.empty())
            std::cout << "no faults\n";
        else
            for (const json &f : faults)
                std::cout << describe(f) << "\n";
        return kExitOk;
    }
    json request;
    if (verb == "set") {
        // With selector false, a fault lacking a needed value is a usage error and nothing is
        // sent.
        if (!fault_json(words, false, request))
            return usage();
        if (!qv::san::set_fault(dir, request.dump(), &reply, &error)) {
            report_error("fault", error);
            return kExitFailed;
        }
        json f = json::parse(reply, nullptr, false);
        // A queued fault is shown without its number: from "fault 0: lun array=A" the text two
        // places after the first colon is kept, giving "queued lun array=A".
        std::cout << (f.value("queued", false) ? "queued " + describe(f).substr(describe(f).find(':') + 2)
                                               : describe(f))
                  << "\n";
        return kExitOk;
    }
    if (verb == "clear") {
        // Three forms, tried in order: the word all, a number as shown by list, or a fault. A
        // leading digit is enough to tell an ID from a fault, since no fault kind starts with one.
        if (words.size() == 1 && words[0] == "all")
            request = {{"all", true}};
        else if (words.size() == 1 && !words[0].empty() &&
                 std::isdigit(static_cast<unsigned char>(words[0][0])))
            request = {{"id", std::stoull(words[0])}};
        else if (!fault_json(words, true, request))
            return usage();
        if (!qv::san::clear_fault(dir, request.dump(), &reply, &error)) {
            report_error("fault", error);
            return kExitFailed;
        }
        // The reply carries how many faults went, as one selector can match several.
        json r = json::parse(reply, nullptr, false);
        std::cout << "cleared " << r.value("cleared", 0) << " fault(s)\n";
        return kExitOk;
    }
    return usage();
}

} // namespace

// The forms are passed along here as well, so the help text and the usage error come from one
// table.
extern const Command fault_command = {
    "fault",   kUsage, "set, clear or list faults of the fabric's links, ports, controllers and LUNs",
    run_fault, false,  kForms,
};

} // namespace simctl
