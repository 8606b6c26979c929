// The parsed form of an INF file that the INF functions, the driver store and
// device installation share.
#pragma once

#include "qvwin/wintypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace qvwin
{

struct InfLine {
    std::string key; // empty for a line without '='
    bool hasKey = false;
    std::vector<std::string> fields; // quotes taken off, %strings% replaced
};

struct InfSection {
    std::string name;
    std::vector<InfLine> lines;
};

struct InfFile {
    uint32_t marker = 0x464E4951; // "QINF"
    std::string path;             // the drive path it was opened by
    std::string hostPath;
    std::vector<InfSection> sections;

    const InfSection *section(std::string_view name) const;
    // Field 1 of the first line of `key` in `section`, or empty.
    std::string value(std::string_view section, std::string_view key) const;
};

// Parses INF text. False with `error` (a setup error code) and `line` (from
// 1) at the first syntax error.
bool parse_inf(std::string_view text, InfFile &out, DWORD &error, UINT &line);

// Reads and parses the INF of a drive path, or of a plain name in
// C:\Windows\INF; checks its style (INF_STYLE_WIN4). False with `error` and,
// for a syntax error, `line`.
bool load_inf(const std::string &name, InfFile &out, DWORD &error, UINT &line);

// The models section a [Manufacturer] line's fields name for AMD64.
std::string actual_models_section(const InfFile &inf, const InfLine &manufacturer);

bool equal_nocase(std::string_view a, std::string_view b);

} // namespace qvwin
