// Reading INF files and the SetupAPI functions that walk them.
#include "inf_file.h"

#include "device_set.h"

#include "drive_path.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <strings.h>

namespace qvwin
{
namespace
{

// Reads INF text into sections of lines, each line with an optional key and a list of fields, and
// answers the SetupAPI queries from that. load_inf resolves the path, reads the file and checks
// its signature; parse_inf does the splitting in two passes, because %name% may refer to a
// [Strings] section that comes later. SetupOpenInfFileA hands the result out as a handle that
// SetupCloseInfFile must free. A line context holds the handle and two indexes, which line_of
// checks at each use. Section names and keys are compared without regard to case.
std::string trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return std::string(s.substr(b, e - b));
}

// A raw line cut at its comment, with its quotes kept for the field split.
// False when a quote is not closed.
bool strip_comment(std::string_view raw, std::string &out)
{
    // A doubled quote flips the state twice and so leaves it unchanged, which lets "" stand inside
    // a quoted run. A semicolon inside quotes is text and does not start a comment.
    bool quoted = false;
    out.clear();
    for (char c : raw) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            break;
        out += c;
    }
    return !quoted;
}

// Splits at `sep` outside quotes.
std::vector<std::string> split(std::string_view text, char sep)
{
    // Quotes stay in the parts for field_value to remove. There is at least one part: empty text
    // gives one empty string, and "a,,b" gives three with the middle one empty.
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (c == sep && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// A field as written ("a" "b", %name%) as its value: quotes off ("" inside
// a quoted run is one quote), each %name% replaced from the strings.
std::string field_value(std::string_view raw, const InfSection *strings)
{
    std::string text = trim(raw), out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // The test on i keeps an opening quote from pairing with the next one, so a field
            // written as "" comes out empty. Past the start a pair is one literal quote: "a ""b"""
            // becomes a "b".
            if (i + 1 < text.size() && text[i + 1] == '"' && i > 0) {
                out += '"';
                ++i;
            }
            continue;
        }
        if (c == '%') {
            size_t close = text.find('%', i + 1);
            // A percent sign with no partner is kept as an ordinary character.
            if (close == std::string::npos) {
                out += c;
                continue;
            }
            std::string name = text.substr(i + 1, close - i - 1);
            // Two percent signs in a row are the escape for one.
            if (name.empty()) {
                out += '%';
            } else {
                bool found = false;
                // Without strings, as when [Strings] itself is read, names are not looked up and
                // stay as written. The first line with the key wins, and its value is appended
                // without being scanned for further names.
                if (strings)
                    for (const InfLine &l : strings->lines)
                        if (l.hasKey && equal_nocase(l.key, name) && !l.fields.empty()) {
                            out += l.fields[0];
                            found = true;
                            break;
                        }
                if (!found)
                    out += "%" + name + "%";
            }
            // Jumps to the closing percent sign, so that it is not taken as the opening of another
            // name.
            i = close;
            continue;
        }
        out += c;
    }
    return out;
}

// A logical line after joining, with the number of the physical line it began on.
struct RawLine {
    std::string text;
    UINT number;
};

InfFile *inf_of(HINF handle)
{
    auto *inf = static_cast<InfFile *>(handle);
    return inf && handle != INVALID_HANDLE_VALUE && inf->marker == 0x464E4951 ? inf : nullptr;
}

// Gives the line a context points at, or null if the context is null, its handle is not accepted
// by inf_of, or an index is out of range. The line belongs to the INF and goes away when that is
// closed.
const InfLine *line_of(PINFCONTEXT context)
{
    InfFile *inf = context ? inf_of(context->Inf) : nullptr;
    if (!inf || context->Section >= inf->sections.size() ||
        context->Line >= inf->sections[context->Section].lines.size())
        return nullptr;
    return &inf->sections[context->Section].lines[context->Line];
}

// Returns the first match or -1. parse_inf merges sections of the same name, so a parsed file has
// at most one match.
int section_index(const InfFile &inf, std::string_view name)
{
    for (size_t i = 0; i < inf.sections.size(); ++i)
        if (equal_nocase(inf.sections[i].name, name))
            return static_cast<int>(i);
    return -1;
}

// Common ending of the calls that return text. The size counts the null, so "Net" needs 4, and it
// is reported even when the buffer is too small. A null buffer is a successful size query,
// whatever size says.
BOOL give_string(const std::string &text, PSTR buffer, DWORD size, PDWORD requiredSize)
{
    DWORD need = static_cast<DWORD>(text.size() + 1);
    if (requiredSize)
        *requiredSize = need;
    if (buffer) {
        if (size < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buffer, text.c_str(), need);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

// The lengths are compared first, so a prefix does not match and the comparison stays within both
// views, which need not end in a null.
bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const InfSection *InfFile::section(std::string_view name) const
{
    int i = section_index(*this, name);
    return i < 0 ? nullptr : &sections[i];
}

// Returns the first field of the first line with the key. A missing section, a missing key and a
// key without a value all give an empty string, so callers cannot tell them apart.
std::string InfFile::value(std::string_view sectionName, std::string_view key) const
{
    if (const InfSection *s = section(sectionName))
        for (const InfLine &l : s->lines)
            if (l.hasKey && equal_nocase(l.key, key))
                return l.fields.empty() ? std::string() : l.fields[0];
    return {};
}

bool parse_inf(std::string_view text, InfFile &out, DWORD &error, UINT &lineNumber)
{
    // Physical lines joined where one ends in '\', each section's raw lines
    // kept until [Strings] is known.
    std::vector<std::pair<std::string, std::vector<RawLine>>> raw;
    // Text of earlier physical lines that ended in a backslash. pendingStart remembers where the
    // joined line began, so that errors about it name its first line.
    std::string pending;
    UINT pendingStart = 0, number = 0;
    size_t current = 0;
    std::istringstream in{std::string(text)};
    for (std::string physical; std::getline(in, physical);) {
        ++number;
        // The file is read in binary, so getline leaves the carriage return of a Windows line end.
        // It has to go before the test for a trailing backslash, since trim removes just spaces
        // and tabs.
        if (!physical.empty() && physical.back() == '\r')
            physical.pop_back();
        if (number == 1 && physical.rfind("\xEF\xBB\xBF", 0) == 0)
            physical = physical.substr(3);
        std::string line;
        // Quotes are checked on each physical line, so a quoted run cannot continue past a
        // backslash onto the next one. The error therefore names this line and not the start of
        // the joined one.
        if (!strip_comment(physical, line)) {
            error = ERROR_GENERAL_SYNTAX;
            lineNumber = number;
            return false;
        }
        line = trim(line);
        if (pending.empty())
            pendingStart = number;
        // Tested after the comment and blanks are gone, so a backslash followed by a comment still
        // joins. Blanks before the backslash are kept: "a, \" then "b" becomes "a, b".
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        line = pending + line;
        pending.clear();
        if (line.empty())
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // Apart from blanks, nothing may follow the closing bracket; comments were cut
            // earlier.
            if (close == std::string::npos || !trim(line.substr(close + 1)).empty()) {
                error = ERROR_BAD_SECTION_NAME_LINE;
                lineNumber = pendingStart;
                return false;
            }
            std::string name = trim(line.substr(1, close - 1));
            if (name.size() > MAX_INF_SECTION_NAME_LENGTH) {
                error = ERROR_SECTION_NAME_TOO_LONG;
                lineNumber = pendingStart;
                return false;
            }
            // A section named again goes on where its lines ended.
            for (current = 0; current < raw.size() && !equal_nocase(raw[current].first, name); ++current) {
            }
            // The search ran to the end, so the name is new and current already equals the index
            // the new entry gets. For a repeated name, current is the old entry and later lines
            // are appended there.
            if (current == raw.size())
                raw.push_back({name, {}});
            continue;
        }
        // Content before the first section header has nowhere to go. Blank and comment lines never
        // reach this point, so they may come first.
        if (raw.empty()) {
            error = ERROR_EXPECTED_SECTION_NAME;
            lineNumber = pendingStart;
            return false;
        }
        raw[current].second.push_back({line, pendingStart});
    }
    // [Strings] first, its own values taken as they stand.
    InfSection strings{"Strings", {}};
    for (const auto &[name, lines] : raw)
        if (equal_nocase(name, "Strings"))
            for (const RawLine &l : lines) {
                // Lines without an equals sign define no string and are skipped.
                std::vector<std::string> parts = split(l.text, '=');
                if (parts.size() < 2)
                    continue;
                // The whole rest of the line is one value and is not split at commas, so Name =
                // "Acme, Inc." yields Acme, Inc. as a single string.
                std::string value = l.text.substr(l.text.find('=') + 1);
                strings.lines.push_back({trim(parts[0]), true, {field_value(value, nullptr)}});
            }
    out.sections.clear();
    for (const auto &[name, lines] : raw) {
        InfSection section{name, {}};
        for (const RawLine &l : lines) {
            InfLine line;
            std::string rest = l.text;
            bool quoted = false;
            // Finds the first equals sign outside quotes. "%Dev% = Install, ID1" gives the key
            // from the string Dev and the fields Install and ID1; later equals signs remain part
            // of the fields. Without one, hasKey stays as InfLine sets it and the whole line is
            // fields.
            for (size_t i = 0; i < l.text.size(); ++i) {
                if (l.text[i] == '"')
                    quoted = !quoted;
                if (l.text[i] == '=' && !quoted) {
                    line.key = field_value(l.text.substr(0, i), &strings);
                    line.hasKey = true;
                    rest = l.text.substr(i + 1);
                    break;
                }
            }
            for (const std::string &f : split(rest, ','))
                line.fields.push_back(field_value(f, &strings));
            // split gives one empty part for "Key =", which would count as a field. Clearing it
            // makes such a line have a key and no fields.
            if (line.fields.size() == 1 && line.fields[0].empty() && line.hasKey)
                line.fields.clear();
            section.lines.push_back(std::move(line));
        }
        out.sections.push_back(std::move(section));
    }
    return true;
}

// Accepts a full drive path, or a bare file name that is looked up in C:\Windows\INF. A name with
// a separator or colon that is not a drive path is refused. The line is set by syntax errors
// alone, so callers start it at 0 to mean that no line is to blame.
bool load_inf(const std::string &name, InfFile &out, DWORD &error, UINT &line)
{
    std::string drivePath = name;
    if (!is_drive_path(name)) {
        if (name.find_first_of("\\/:") != std::string::npos) {
            error = ERROR_INVALID_NAME;
            return false;
        }
        drivePath = "C:\\Windows\\INF\\" + name;
    }
    std::string host = host_path(drivePath, false, error);
    if (host.empty())
        return false;
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    out.path = drivePath;
    out.hostPath = host;
    if (!parse_inf(text.str(), out, error, line))
        return false;
    // Checked after parsing, so a syntax error is reported before a wrong signature. An empty file
    // parses without error and is turned down here, because the value is empty.
    std::string signature = out.value("Version", "Signature");
    if (!equal_nocase(signature, "$Windows NT$") && !equal_nocase(signature, "$Chicago$") &&
        !equal_nocase(signature, "$Windows 95$")) {
        error = ERROR_WRONG_INF_STYLE;
        return false;
    }
    return true;
}

std::string actual_models_section(const InfFile &inf, const InfLine &manufacturer)
{
    if (manufacturer.fields.empty())
        return {};
    const std::string &models = manufacturer.fields[0];
    // The most specific decoration of this platform the line lists
    // ("NTamd64.10.0" before "NTamd64"), whose section the INF has.
    std::string best;
    // Field 0 is the base name, and decorations start at 1. Length serves as the measure of how
    // specific one is: NTamd64.10.0 with 12 characters beats NTamd64 with 7 and NT with 2,
    // whatever their order. On equal length the earlier one stays. A decoration without its
    // section in the INF is passed over.
    for (size_t i = 1; i < manufacturer.fields.size(); ++i) {
        const std::string &d = manufacturer.fields[i];
        bool platform = d.size() >= 7 && equal_nocase(std::string_view(d).substr(0, 7), "NTamd64");
        bool bare = equal_nocase(d, "NT");
        if ((platform || bare) && (best.empty() || d.size() > best.size()) && inf.section(models + "." + d))
            best = d;
    }
    // With no usable decoration the plain name is returned without a check that its section
    // exists.
    return best.empty() ? models : models + "." + best;
}

} // namespace qvwin

using namespace qvwin;

extern "C" HINF SetupOpenInfFileA(PCSTR fileName, PCSTR infClass, DWORD infStyle, PUINT errorLine)
{
    if (errorLine)
        *errorLine = 0;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!(infStyle & INF_STYLE_WIN4)) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return INVALID_HANDLE_VALUE;
    }
    auto inf = std::make_unique<InfFile>();
    DWORD error = ERROR_SUCCESS;
    UINT line = 0;
    if (!load_inf(fileName, *inf, error, line)) {
        if (errorLine)
            *errorLine = line;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // A null class skips this check. An INF that names no class fails it for a non-empty infClass,
    // and the unique_ptr frees the parsed file on this and the other early returns.
    if (infClass && !equal_nocase(inf->value("Version", "Class"), infClass)) {
        SetLastError(ERROR_CLASS_MISMATCH);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    // Ownership passes to the caller here, and SetupCloseInfFile takes it back.
    return inf.release();
}

extern "C" void SetupCloseInfFile(HINF handle)
{
    if (InfFile *inf = inf_of(handle)) {
        inf->marker = 0;
        delete inf;
    }
}

// With a null key the first line of the section matches, whether or not it has a key. An empty
// section gives ERROR_LINE_NOT_FOUND, and the context is written on success alone.
extern "C" BOOL SetupFindFirstLineA(HINF handle, PCSTR section, PCSTR key, PINFCONTEXT context)
{
    InfFile *inf = inf_of(handle);
    if (!inf || !section || !context) {
        SetLastError(inf ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int s = section_index(*inf, section);
    if (s < 0) {
        SetLastError(ERROR_SECTION_NOT_FOUND);
        return FALSE;
    }
    const std::vector<InfLine> &lines = inf->sections[s].lines;
    for (size_t i = 0; i < lines.size(); ++i)
        if (!key || (lines[i].hasKey && equal_nocase(lines[i].key, key))) {
            *context = INFCONTEXT{inf, inf, static_cast<UINT>(s), static_cast<UINT>(i)};
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return FALSE;
}

extern "C" BOOL SetupFindNextMatchLineA(PINFCONTEXT in, PCSTR key, PINFCONTEXT out)
{
    if (!line_of(in) || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InfFile *inf = inf_of(in->Inf);
    const std::vector<InfLine> &lines = inf->sections[in->Section].lines;
    // Without a key the next line; with one, from this line on.
    for (size_t i = key ? in->Line : in->Line + 1; i < lines.size(); ++i)
        if (!key || (lines[i].hasKey && equal_nocase(lines[i].key, key))) {
            // Built in full before it is stored, since in and out may be the same context and its
            // section is still read here.
            INFCONTEXT next{inf, inf, in->Section, static_cast<UINT>(i)};
            *out = next;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return FALSE;
}

extern "C" BOOL SetupFindNextLine(PINFCONTEXT in, PINFCONTEXT out)
{
    return SetupFindNextMatchLineA(in, nullptr, out);
}

extern "C" BOOL SetupGetLineByIndexA(HINF handle, PCSTR section, DWORD index, PINFCONTEXT context)
{
    InfFile *inf = inf_of(handle);
    if (!inf || !section || !context) {
        SetLastError(inf ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int s = section_index(*inf, section);
    // The section test must come first, because s may be -1 and would then index outside the
    // vector.
    if (s < 0 || index >= inf->sections[s].lines.size()) {
        SetLastError(s < 0 ? ERROR_SECTION_NOT_FOUND : ERROR_LINE_NOT_FOUND);
        return FALSE;
    }
    *context = INFCONTEXT{inf, inf, static_cast<UINT>(s), index};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns -1 for failure, since 0 is the valid count of a section without lines.
extern "C" LONG SetupGetLineCountA(HINF handle, PCSTR section)
{
    InfFile *inf = inf_of(handle);
    int s = inf && section ? section_index(*inf, section) : -1;
    if (s < 0) {
        SetLastError(inf ? ERROR_SECTION_NOT_FOUND : ERROR_INVALID_HANDLE);
        return -1;
    }
    return static_cast<LONG>(inf->sections[s].lines.size());
}

// Gives 0 both for a line without fields and for a bad context, and does not touch the last error
// in either case. The key is not counted.
extern "C" DWORD SetupGetFieldCount(PINFCONTEXT context)
{
    const InfLine *line = line_of(context);
    return line ? static_cast<DWORD>(line->fields.size()) : 0;
}

extern "C" BOOL SetupGetStringFieldA(PINFCONTEXT context, DWORD index, PSTR buffer, DWORD size,
                                     PDWORD requiredSize)
{
    const InfLine *line = line_of(context);
    // Index 0 means the key and fields count from 1, so an index equal to the field count is the
    // last field. Asking for the key of a line that has none is an error.
    if (!line || index > line->fields.size() || (index == 0 && !line->hasKey)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return give_string(index == 0 ? line->key : line->fields[index - 1], buffer, size, requiredSize);
}

extern "C" BOOL SetupGetIntField(PINFCONTEXT context, DWORD index, PINT value)
{
    const InfLine *line = line_of(context);
    if (!line || !value || index > line->fields.size() || (index == 0 && !line->hasKey)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string &text = index == 0 ? line->key : line->fields[index - 1];
    char *end = nullptr;
    // Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" gives 8.
    long long n = std::strtoll(text.c_str(), &end, 0);
    // The whole text must be a number. Empty text needs its own test, because strtoll then stops
    // at the terminating null just as it does after a good number.
    if (text.empty() || *end) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *value = static_cast<int>(n);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetupGetLineTextA(PINFCONTEXT context, HINF handle, PCSTR section, PCSTR key, PSTR buffer,
                                  DWORD size, PDWORD requiredSize)
{
    INFCONTEXT found;
    // A given context takes precedence, and handle, section and key are then ignored. Otherwise
    // they select the line, and a failed search leaves its own error code in place.
    if (!context) {
        if (!SetupFindFirstLineA(handle, section, key, &found))
            return FALSE;
        context = &found;
    }
    const InfLine *line = line_of(context);
    if (!line) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Joins the parsed fields and not the original text: the key is left out, quotes are gone and
    // names are replaced, so a field that contains a comma can no longer be told from two fields.
    std::string text;
    for (size_t i = 0; i < line->fields.size(); ++i)
        text += (i ? "," : "") + line->fields[i];
    return give_string(text, buffer, size, requiredSize);
}

// The context must point at a manufacturer line, whose fields are the models name and its
// decorations.
extern "C" BOOL SetupDiGetActualModelsSectionA(PINFCONTEXT context, PVOID, PSTR buffer, DWORD size,
                                               PDWORD requiredSize, PVOID)
{
    const InfLine *line = line_of(context);
    if (!line || line->fields.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return give_string(actual_models_section(*inf_of(context->Inf), *line), buffer, size, requiredSize);
}

extern "C" BOOL SetupDiGetINFClassA(PCSTR infName, LPGUID classGuid, PSTR className, DWORD size,
                                    PDWORD requiredSize)
{
    InfFile inf;
    DWORD error = ERROR_SUCCESS;
    UINT line = 0;
    if (!infName || !classGuid || !load_inf(infName, inf, error, line)) {
        SetLastError(infName && classGuid ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = inf.value("Version", "Class"), guid = inf.value("Version", "ClassGUID");
    // One of the two entries is enough to go on. With a GUID alone, the class name returned is an
    // empty string.
    if (name.empty() && guid.empty()) {
        SetLastError(ERROR_NO_ASSOCIATED_CLASS);
        return FALSE;
    }
    *classGuid = GUID{};
    parse_guid(guid, *classGuid);
    return give_string(name, className, size, requiredSize);
}

// Sections are numbered from 0 in order of first appearance. A caller counts up until
// ERROR_NO_MORE_ITEMS.
extern "C" BOOL SetupEnumInfSectionsA(HINF handle, UINT index, PSTR buffer, UINT size, UINT *sizeNeeded)
{
    InfFile *inf = inf_of(handle);
    if (!inf) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (index >= inf->sections.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DWORD required = 0;
    BOOL ok = give_string(inf->sections[index].name, buffer, size, &required);
    if (sizeNeeded)
        *sizeNeeded = required;
    return ok;
}
