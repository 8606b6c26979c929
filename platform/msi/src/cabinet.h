// Cabinets: the files of a package, compressed into one stream of it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvmsi
{

// The files of a cabinet by their names in it; false with `error` for a
// cabinet that cannot be read whole.
bool cabinet_files(const std::string &cabinet, std::map<std::string, std::string> &files, std::string &error);

// A cabinet (MSZIP) of the files given as name and bytes.
bool make_cabinet(const std::vector<std::pair<std::string, std::string>> &files, std::string &cabinet,
                  std::string &error);

} // namespace qvmsi
