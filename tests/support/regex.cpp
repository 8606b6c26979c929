/*
 * Searches and matches text against ECMAScript patterns given as strings, reporting where a match
 * lies and what its groups took. The public functions take their compiled pattern from one cache
 * shared by the process, under a lock, and copy each std::smatch into a Match that owns its
 * strings.
 */
#include "qvtest/regex.h"

#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace qvtest
{
namespace
{

// Each pattern is compiled once: tests poll logs with the same few.
const std::regex &compiled(const std::string &pattern)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<std::regex>> cache;
    std::lock_guard<std::mutex> hold(lock);
    // Nothing is ever erased and the regex sits behind a pointer, so the reference returned stays
    // valid after the lock is let go. A pattern that does not compile throws and leaves a null
    // entry, which the next call tries again.
    std::unique_ptr<std::regex> &entry = cache[pattern];
    if (!entry)
        entry = std::make_unique<std::regex>(pattern);
    return *entry;
}

Match taken(const std::smatch &m, size_t base)
{
    Match out;
    // The position within the searched range plus its offset: with `from` 10, a match 3 characters
    // in is reported at 13.
    out.position = base + size_t(m.position(0));
    for (size_t i = 0; i < m.size(); ++i) {
        out.groups.push_back(m[i].matched ? m[i].str() : std::string());
        out.took.push_back(m[i].matched);
    }
    return out;
}

} // namespace

namespace
{

// `whole`: the pattern must match all of `text`, not only a part of it.
bool matches(bool whole, const std::string &text, const std::string &pattern, Match *match)
{
    std::smatch m;
    const std::regex &re = compiled(pattern);
    if (!(whole ? std::regex_match(text, m, re) : std::regex_search(text, m, re)))
        return false;
    if (match)
        *match = taken(m, 0);
    return true;
}

} // namespace

bool regex_search(const std::string &text, const std::string &pattern, Match *match)
{
    return matches(false, text, pattern, match);
}

bool regex_match(const std::string &text, const std::string &pattern, Match *match)
{
    return matches(true, text, pattern, match);
}

std::vector<Match> regex_all(const std::string &text, const std::string &pattern, size_t from)
{
    std::vector<Match> out;
    if (from > text.size())
        return out;
    const std::regex &re = compiled(pattern);
    for (auto it = std::sregex_iterator(text.begin() + std::ptrdiff_t(from), text.end(), re);
         it != std::sregex_iterator(); ++it)
        out.push_back(taken(*it, from));
    return out;
}

} // namespace qvtest
