// The objects a query returns: properties by folded name, each a text, a
// number or an array of embedded objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct QvWbemObject;

namespace qvwmi
{

using ObjectPtr = std::shared_ptr<QvWbemObject>;
using Value = std::variant<std::string, uint64_t, std::vector<ObjectPtr>>;

std::string fold(std::string s);

// The instances of Win32_Volume and Win32_DiskPartition of "ROOT\CIMV2".
std::vector<ObjectPtr> win32_volumes();
std::vector<ObjectPtr> win32_disk_partitions();

} // namespace qvwmi

struct QvWbemObject {
    std::map<std::string, qvwmi::Value> properties; // folded names
};
