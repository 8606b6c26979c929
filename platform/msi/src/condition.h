// The installer's conditional expressions: property names (true when not
// empty), integers, "text", %ENV, $Component and ?Component (action and
// installed state), &Feature and !Feature; comparisons = <> < > <= >= and
// the text operators >< (contains), << (begins), >> (ends), each with a
// leading ~ to ignore case; NOT, AND, OR, XOR, EQV, IMP and parentheses.
// Two integers compare as numbers, anything else as text.
#pragma once

#include "qvwin/msi.h"

#include <functional>
#include <string>
#include <string_view>

namespace qvmsi
{

struct ConditionSource {
    std::function<std::string(const std::string &)> property;
    // The state `sigil` ('$', '?', '&', '!') of a component or feature, as
    // an INSTALLSTATE; INSTALLSTATE_UNKNOWN for none of that name.
    std::function<int(char, const std::string &)> state;
};

// MSICONDITION_NONE for an empty text, MSICONDITION_ERROR for one that
// does not parse.
MSICONDITION evaluate_condition(std::string_view text, const ConditionSource &source);

} // namespace qvmsi
