// Reading the agent's documents in tests.
#pragma once

#include <string>

namespace agentdocuments
{

// The value of the first element `name` in `text` (whatever attributes it
// carries), or "(none)".
inline std::string leaf(const std::string &text, const std::string &name)
{
    size_t at = text.find("<" + name);
    if (at == std::string::npos)
        return "(none)";
    size_t end = text.find("</" + name + ">", at);
    size_t value = text.rfind('>', end);
    return text.substr(value + 1, end - value - 1);
}

} // namespace agentdocuments
