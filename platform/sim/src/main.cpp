// simctl: the control program of simulated machines.
#include "command.h"

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace
{

// `text` with `prefix` before each of its lines.
std::string indented(const char *text, const char *prefix)
{
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
        // Without a further newline `end` is npos: substr then takes all that is left and the loop
        // ends. "a\nb" and "a\nb\n" both give two lines, since a final newline leaves `rest`
        // empty, while a blank line inside the text still gets its prefix.
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        out.append(prefix).append(line).append("\n");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
}

void print_help(std::ostream &out)
{
    out << "usage: simctl <command> [arguments]\n\ncommands:\n";
    for (const simctl::Command *c : simctl::commands()) {
        // Hidden commands are only left out of this list; main still runs them by name.
        if (c->hidden)
            continue;
        std::string head = std::string(c->name) + " " + c->usage;
        out << "  " << head;
        // Pads the head to 22 characters: one of 10 gets 12 blanks. A longer head gets none and
        // pushes its summary to the right, still two blanks apart.
        for (size_t pad = head.size(); pad < 22; ++pad)
            out << ' ';
        out << "  " << c->summary << "\n";
        if (c->details)
            out << indented(c->details, "    ");
    }
    out << "\nDIR is a machine directory. Without one, simctl uses $QV_MACHINE when it is set,\n"
           "else machines/default in the build tree that holds this simctl\n"
           "(<build>/platform/sim/simctl uses <build>/machines/default).\n"
           "\"simctl selftest\" without DIR checks a fresh temporary machine and removes it\n"
           "when every step passed.\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_help(std::cerr);
        return simctl::kExitUsage;
    }
    std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_help(std::cout);
        return simctl::kExitOk;
    }
    for (const simctl::Command *c : simctl::commands()) {
        // Compares the characters, not the pointers, because `name` is a string_view.
        if (name != c->name)
            continue;
        simctl::Invocation invocation;
        invocation.self = simctl::self_path();
        for (int k = 2; k < argc; ++k)
            invocation.args.emplace_back(argv[k]);
        // Help is answered here only when the flag is the sole argument. With other arguments
        // beside it, or for a hidden command, the flag reaches run() like any other argument.
        if (!c->hidden && invocation.args.size() == 1 &&
            (invocation.args[0] == "--help" || invocation.args[0] == "-h")) {
            std::cout << "usage: simctl " << c->name << " " << c->usage << "\n  " << c->summary << "\n";
            if (c->details)
                std::cout << "\n" << indented(c->details, "  ");
            return simctl::kExitOk;
        }
        // The command's result becomes the exit code of the process.
        return c->run(invocation);
    }
    std::cerr << "simctl: unknown command \"" << name << "\" (simctl --help lists them)\n";
    return simctl::kExitUsage;
}
