// Regular expressions for tests, compiled once in the tests' support code:
// a source that instantiates <regex> itself pays seconds of compile time.
// The patterns are ECMAScript, as std::regex reads them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvtest
{

// One match: the whole match (0) and each group, "" where a group took no
// part, with the whole match's position in the text searched.
struct Match {
    size_t position = 0;
    std::vector<std::string> groups;
    std::vector<bool> took;

    const std::string &operator[](size_t i) const { return groups.at(i); }
    bool matched(size_t i) const { return i < took.size() && took[i]; }
};

// Whether the pattern matches somewhere in the text.
bool regex_search(const std::string &text, const std::string &pattern, Match *match = nullptr);

// Whether the pattern matches the whole text.
bool regex_match(const std::string &text, const std::string &pattern, Match *match = nullptr);

// Every match in the text from `from` on, in order; positions count from the
// start of the text.
std::vector<Match> regex_all(const std::string &text, const std::string &pattern, size_t from = 0);

} // namespace qvtest
