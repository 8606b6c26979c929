// The installer's conditional expressions over a few properties and
// component and feature states.
#include "condition.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

using qvmsi::evaluate_condition;

// Runs each expression through evaluate_condition and compares the answer with the MSICONDITION
// beside it. One ConditionSource serves the whole table: its property callback answers for plain
// names, its state callback for names behind a sigil. The rows cover blank text, operators, states
// and malformed text. A failed row prints its expression and lets the rest run.
struct Case {
    const char *text;
    MSICONDITION expected;
};

// Installed is not among the properties, so it reads as empty and false. FAIL is 1, so FAIL XOR
// Installed is true and FAIL EQV Installed is false.
const Case kCases[] = {
    {"", MSICONDITION_NONE},
    {"   ", MSICONDITION_NONE},
    {"Installed", MSICONDITION_FALSE},
    {"NOT Installed", MSICONDITION_TRUE},
    {"REMOVE", MSICONDITION_TRUE},
    {"REMOVE=\"ALL\"", MSICONDITION_TRUE},
    {"REMOVE~=\"all\"", MSICONDITION_TRUE},
    {"REMOVE=\"all\"", MSICONDITION_FALSE},
    {"FAIL=1", MSICONDITION_TRUE},
    {"FAIL<>1", MSICONDITION_FALSE},
    {"VersionNT >= 600", MSICONDITION_TRUE},
    {"VersionNT < 600 OR FAIL = 1", MSICONDITION_TRUE},
    {"VersionNT < 600 AND FAIL = 1", MSICONDITION_FALSE},
    {"NOT (VersionNT < 600 AND FAIL = 1)", MSICONDITION_TRUE},
    {"Name >< \"van\"", MSICONDITION_TRUE},
    {"Name << \"Quor\"", MSICONDITION_TRUE},
    {"Name >> \"nel\"", MSICONDITION_TRUE},
    {"Name ~<< \"quor\"", MSICONDITION_TRUE},
    {"$Main=3", MSICONDITION_TRUE},
    {"?Main=2", MSICONDITION_TRUE},
    {"&Core=3 AND !Core=2", MSICONDITION_TRUE},
    {"$Nothing=-1", MSICONDITION_TRUE},
    {"FAIL XOR Installed", MSICONDITION_TRUE},
    {"FAIL EQV Installed", MSICONDITION_FALSE},
    {"Installed IMP FAIL", MSICONDITION_TRUE},
    {"(FAIL = 1", MSICONDITION_ERROR},
    {"FAIL = ", MSICONDITION_ERROR},
    {"Name = \"open", MSICONDITION_ERROR},
    {"FAIL = 1 garbage", MSICONDITION_ERROR},
};

TEST(Condition, EvaluatesTheTableOfCases)
{
    const std::map<std::string, std::string> props = {
        {"REMOVE", "ALL"}, {"FAIL", "1"}, {"VersionNT", "601"}, {"Name", "Quorvanel"}};
    qvmsi::ConditionSource src;
    src.property = [&](const std::string &n) {
        auto it = props.find(n);
        return it == props.end() ? std::string() : it->second;
    };
    src.state = [](char sigil, const std::string &n) {
        // Other names are unknown, the -1 that $Nothing=-1 expects.
        if (n != "Main" && n != "Core")
            return static_cast<int>(INSTALLSTATE_UNKNOWN);
        // $ and & give local (3), ? and ! give absent (2), so a mixed-up sigil fails a row.
        return static_cast<int>(sigil == '$' || sigil == '&' ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT);
    };
    for (const Case &c : kCases)
        EXPECT_EQ(evaluate_condition(c.text, src), c.expected) << c.text;
}

} // namespace
