#include "computer_name.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace qv::eventlog
{

std::string computer_name_of(std::string_view machine_dir)
{
    std::string dir(machine_dir);
    std::ifstream in(dir + "/machine.json");
    if (in) {
        // A missing or malformed description is not an event-log failure:
        // the directory's name still identifies the machine.
        nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
        if (doc.is_object()) {
            auto host = doc.find("name");
            if (host != doc.end() && host->is_string() && !host->get<std::string>().empty())
                return host->get<std::string>();
        }
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    return last.empty() ? std::string("localhost") : last;
}

} // namespace qv::eventlog
