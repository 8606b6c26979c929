// The process's namespace of named events and timers.
#include "handle_table.h"

#include <map>
#include <string>

namespace qvwin
{

namespace
{

// Names map to the objects while they live: the last handle's close lets the
// object go, and a later create under the name makes a new one.
std::mutex namesLock;
std::map<std::string, std::weak_ptr<HandleObject>> &names()
{
    static std::map<std::string, std::weak_ptr<HandleObject>> table;
    return table;
}

} // namespace

std::shared_ptr<HandleObject>
named_object(const char *name, const std::function<std::shared_ptr<HandleObject>()> &make, bool &existed)
{
    std::lock_guard<std::mutex> hold(namesLock);
    auto &table = names();
    auto found = table.find(name);
    if (found != table.end()) {
        if (auto living = found->second.lock()) {
            existed = true;
            return living;
        }
    }
    existed = false;
    std::shared_ptr<HandleObject> object = make();
    table[name] = object;
    return object;
}

} // namespace qvwin
