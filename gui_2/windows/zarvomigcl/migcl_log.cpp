/*
 * Turns log entries into bytes and appends them to one file whose handle, g_log, is shared by all
 * functions here. MigClLog joins its pieces as UTF-16 text and passes them to WriteLogEntry, which
 * adds the time, converts the whole with fileBytes and writes it. OpenLog has to succeed first:
 * until then, and again after CloseLog, entries are dropped.
 */
#include "migcl_log.h"

#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"

#include <cstdio>
#include <ctime>

namespace
{

HANDLE g_log = INVALID_HANDLE_VALUE;

// Has no one-byte case, because fileBytes calls it only for values from 256 up. 0x20AC, for
// example, takes the middle branch and becomes E2 82 AC.
void appendUtf8(std::string &out, uint32_t c)
{
    if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
    }
    out += char(0x80 | (c & 0x3F));
}

// The bytes of the file: text mode, so a line break is CR LF.
std::string fileBytes(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The second half is then skipped.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c == u'\n')
            out += "\r\n";
        else if (c < 256)
            out += char(c);
        else
            appendUtf8(out, c);
    }
    return out;
}

} // namespace

bool OpenLog(const std::u16string &path)
{
    if (g_log != INVALID_HANDLE_VALUE)
        return false;
    // OPEN_ALWAYS keeps the entries of earlier runs, and the share flags let a second instance
    // open the same file.
    g_log = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return g_log != INVALID_HANDLE_VALUE;
}

bool LogIsOpen()
{
    return g_log != INVALID_HANDLE_VALUE;
}

void CloseLog()
{
    if (g_log != INVALID_HANDLE_VALUE)
        CloseHandle(g_log);
    g_log = INVALID_HANDLE_VALUE;
}

std::string LogTimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%02d/%02d/%4d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::u16string Widen(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    // The cast stops a signed char from being sign-extended: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (char c : text)
        out += char16_t(static_cast<unsigned char>(c));
    return out;
}

std::string Narrow(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Keeps the low byte of each unit, which restores text made by Widen; 0x20AC would shrink to
    // 0xAC.
    for (char16_t c : text)
        out += char(c);
    return out;
}

LogPieces &LogPieces::operator<<(const std::vector<std::u16string> &names)
{
    for (size_t i = 0; i < names.size(); ++i)
        text_ += u"\n" + std::u16string(26, u' ') + names[i];
    return *this;
}

void WriteLogEntry(const std::u16string &text)
{
    if (g_log == INVALID_HANDLE_VALUE)
        return;
    // Two instances may append at once: each entry goes to the end as one write.
    std::string bytes = fileBytes(Widen(LogTimeStamp()) + u": " + text + u"\n");
    SetFilePointer(g_log, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(g_log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
