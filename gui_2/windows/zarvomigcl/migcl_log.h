// The log file of zarvomigcl: one per process, opened once for appending;
// every entry is the local time, ": ", its pieces and a line end (CR LF),
// written at once. While no file is open every write does nothing, so a log
// that cannot be opened silences logging without a message. Characters up
// to 255 are written as one byte each, later ones as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Opens the file for appending (another call while one is open only fails).
bool OpenLog(const std::u16string &path);
bool LogIsOpen();
void CloseLog();

// "%02d/%02d/%4d %02d:%02d:%02d" of the local time: month/day/year.
std::string LogTimeStamp();

// Character by character, without a code-page conversion.
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);

// The pieces of one entry.
class LogPieces
{
public:
    LogPieces &operator<<(std::u16string_view text)
    {
        text_.append(text);
        return *this;
    }
    LogPieces &operator<<(std::string_view text)
    {
        text_.append(Widen(text));
        return *this;
    }
    LogPieces &operator<<(const char *text) { return *this << std::string_view(text ? text : ""); }
    LogPieces &operator<<(const char16_t *text) { return *this << std::u16string_view(text ? text : u""); }
    LogPieces &operator<<(int64_t value) { return *this << std::to_string(value); }
    LogPieces &operator<<(int32_t value) { return *this << int64_t(value); }
    LogPieces &operator<<(uint32_t value) { return *this << int64_t(value); }
    LogPieces &operator<<(bool value) { return *this << int64_t(value ? 1 : 0); }
    // A list of names: each after a line break and 26 blanks.
    LogPieces &operator<<(const std::vector<std::u16string> &names);
    const std::u16string &text() const { return text_; }

private:
    std::u16string text_;
};

void WriteLogEntry(const std::u16string &text);

template <typename... Pieces> void MigClLog(const Pieces &...pieces)
{
    if (!LogIsOpen())
        return;
    LogPieces entry;
    (entry << ... << pieces);
    WriteLogEntry(entry.text());
}
