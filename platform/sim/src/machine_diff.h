// Comparing two machines: their registries and their drives' files.
#pragma once

#include <string>
#include <vector>

namespace simctl
{

// What two machines differ in, one line each: "- " what only `a` has, "+ "
// what only `b` has, "~ " what both have but differently. Subjects are keys
// ("HKLM\SYSTEM\..."), values ("HKLM\...\Key: Name", the default value
// "(default)") and files ("C:\Windows\..."). Left out: last-write times,
// volatile keys, what lies outside the drives (run/, the logs) and every
// subject that equals or lies below a pattern of `ignore` (case-insensitive;
// a pattern ending in '*' matches every subject it begins). A class's driver
// key is compared through the Enum key whose Driver value names it, whatever
// its number. False with `error` set when a machine cannot be read.
bool diff_machines(const std::string &a, const std::string &b, const std::vector<std::string> &ignore,
                   std::vector<std::string> &lines, std::string &error);

} // namespace simctl
