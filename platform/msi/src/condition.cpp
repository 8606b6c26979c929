/*
 * Evaluates a condition by recursive descent, computing the truth while it reads instead of
 * building a tree. Each precedence level has its own method, from IMP, the loosest, down to NOT
 * and then comparison, and all of them advance the one cursor `pos_`. A method returns false for a
 * syntax error and hands its truth value back through its reference argument. Operands come from
 * literals, the environment or the callbacks of the ConditionSource. evaluate_condition settles
 * blank text itself and leaves the rest to Parser.
 */
#include "condition.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <strings.h>

namespace qvmsi
{
namespace
{

// `text` is filled even for a number, because the text operators and mixed comparisons need it;
// `number` counts only when `is_number` is set. So a property holding 0 is false, while the quoted
// literal "0" is non-empty text and true.
struct Value {
    std::string text;
    bool is_number = false;
    long number = 0;
    bool truth() const { return is_number ? number != 0 : !text.empty(); }
};

// Takes an optional sign followed by digits and nothing else: "12" and "-3" are numbers, while "",
// "+", "1.5" and " 7" stay text. strtol clamps a value outside the range of long to its nearest
// limit.
std::optional<long> as_number(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size())
        return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k])))
            return std::nullopt;
    return std::strtol(s.c_str(), nullptr, 10);
}

class Parser
{
public:
    // Keeps a view and a reference, not copies, so the text and the source must outlive the
    // parser.
    Parser(std::string_view text, const ConditionSource &source) : s_(text), src_(source) {}

    bool parse(bool &result)
    {
        bool ok = expression(result);
        skip();
        // Text left over is an error: for "A B" the expression ends after A and the cursor stops
        // short of the end.
        return ok && pos_ == s_.size();
    }

private:
    std::string_view s_;
    const ConditionSource &src_;
    size_t pos_ = 0;

    void skip()
    {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
    }
    // The keyword `word` as a whole word, case-insensitive.
    bool keyword(const char *word)
    {
        skip();
        size_t n = std::char_traits<char>::length(word);
        if (pos_ + n > s_.size() || strncasecmp(s_.data() + pos_, word, n) != 0)
            return false;
        // Without this check a property called NOTEPAD would be read as NOT followed by EPAD. On a
        // mismatch only white space has been consumed, so the caller can try something else at the
        // same place.
        if (pos_ + n < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_ + n])) ||
                                     s_[pos_ + n] == '_' || s_[pos_ + n] == '.'))
            return false;
        pos_ += n;
        return true;
    }

    bool expression(bool &v) { return imp(v); }
    // Chains group from the left, here and in the levels below: A IMP B IMP C is (A IMP B) IMP C.
    // With all three false, that is true IMP false, hence false.
    bool imp(bool &v)
    {
        if (!eqv(v))
            return false;
        while (keyword("IMP")) {
            bool r;
            if (!eqv(r))
                return false;
            v = !v || r;
        }
        return true;
    }
    bool eqv(bool &v)
    {
        if (!xor_(v))
            return false;
        while (keyword("EQV")) {
            bool r;
            if (!xor_(r))
                return false;
            v = v == r;
        }
        return true;
    }
    // The trailing underscore is needed because xor, or, and and not are reserved operator
    // spellings in C++.
    bool xor_(bool &v)
    {
        if (!or_(v))
            return false;
        while (keyword("XOR")) {
            bool r;
            if (!or_(r))
                return false;
            v = v != r;
        }
        return true;
    }
    bool or_(bool &v)
    {
        if (!and_(v))
            return false;
        while (keyword("OR")) {
            bool r;
            if (!and_(r))
                return false;
            // `r` has been parsed by now, so a left side that is already true skips no text and
            // syntax errors on the right still count.
            v = v || r;
        }
        return true;
    }
    bool and_(bool &v)
    {
        if (!not_(v))
            return false;
        while (keyword("AND")) {
            bool r;
            if (!not_(r))
                return false;
            v = v && r;
        }
        return true;
    }
    // Binds looser than a comparison, so NOT A = B means NOT (A = B). The recursion allows NOT NOT
    // A.
    bool not_(bool &v)
    {
        if (keyword("NOT")) {
            if (!not_(v))
                return false;
            v = !v;
            return true;
        }
        return comparison(v);
    }

    bool comparison(bool &v)
    {
        skip();
        // A parenthesised expression yields a truth value, not an operand, so "(A) = 1" stops
        // after the bracket and fails in parse.
        if (pos_ < s_.size() && s_[pos_] == '(') {
            ++pos_;
            if (!expression(v))
                return false;
            skip();
            if (pos_ >= s_.size() || s_[pos_] != ')')
                return false;
            ++pos_;
            return true;
        }
        Value left;
        if (!value(left))
            return false;
        skip();
        bool fold = false;
        if (pos_ < s_.size() && s_[pos_] == '~') {
            fold = true;
            ++pos_;
        }
        // Two-character operators come first, since the first match wins: with "<" ahead of "<=",
        // the "=" would be left over and fail as an operand.
        static const char *const ops[] = {"<>", "><", "<<", ">>", "<=", ">=", "=", "<", ">"};
        const char *op = nullptr;
        for (const char *o : ops) {
            size_t n = std::char_traits<char>::length(o);
            if (s_.substr(pos_, n) == o) {
                op = o;
                pos_ += n;
                break;
            }
        }
        if (!op) {
            // A ~ is only valid directly in front of an operator.
            if (fold)
                return false;
            v = left.truth();
            return true;
        }
        Value right;
        if (!value(right))
            return false;
        v = compare(left, op, right, fold);
        return true;
    }

    static bool compare(const Value &l, const std::string &op, const Value &r, bool fold)
    {
        // Numeric order applies only when both sides are numbers: 10 < 9 is false, but 10 < "9"
        // compares text and is true because '1' sorts before '9'. The three text operators use the
        // digits even for two numbers, so 1234 << 12 is true.
        if (l.is_number && r.is_number && op != "><" && op != "<<" && op != ">>") {
            long a = l.number, b = r.number;
            return op == "="    ? a == b
                   : op == "<>" ? a != b
                   : op == "<"  ? a < b
                   : op == ">"  ? a > b
                   : op == "<=" ? a <= b
                                : a >= b;
        }
        std::string a = l.text, b = r.text;
        if (fold)
            for (std::string *t : {&a, &b})
                for (char &c : *t)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (op == "><")
            return a.find(b) != std::string::npos;
        if (op == "<<")
            return a.compare(0, b.size(), b) == 0;
        // The length check must come first: with a longer `b` the unsigned subtraction would wrap
        // and compare would throw. An empty `b` matches under all three text operators.
        if (op == ">>")
            return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
        int c = a.compare(b);
        return op == "="    ? c == 0
               : op == "<>" ? c != 0
               : op == "<"  ? c < 0
               : op == ">"  ? c > 0
               : op == "<=" ? c <= 0
                            : c >= 0;
    }

    // Reads one operand and leaves the cursor just behind it; end of text is an error.
    bool value(Value &out)
    {
        skip();
        if (pos_ >= s_.size())
            return false;
        char c = s_[pos_];
        if (c == '"') {
            // There is no escape: the literal ends at the next quote. It is never marked as a
            // number, even when it holds only digits.
            size_t end = s_.find('"', pos_ + 1);
            if (end == std::string_view::npos)
                return false;
            out.text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return true;
        }
        // A '+' does not start a literal here, though a property whose value is "+5" does count as
        // a number. A lone '-' is rejected by as_number.
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            size_t start = pos_++;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
                ++pos_;
            out.text = std::string(s_.substr(start, pos_ - start));
            auto n = as_number(out.text);
            if (!n)
                return false;
            out.is_number = true;
            out.number = *n;
            return true;
        }
        char sigil = 0;
        if (c == '$' || c == '?' || c == '&' || c == '!' || c == '%') {
            sigil = c;
            ++pos_;
        }
        size_t start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '.'))
            ++pos_;
        // Also catches a sigil with no name directly behind it, such as "$ A".
        if (pos_ == start)
            return false;
        std::string name(s_.substr(start, pos_ - start));
        if (sigil == '%') {
            const char *e = std::getenv(name.c_str());
            out.text = e ? e : "";
        } else if (sigil) {
            // States are numbers from the start, so they compare numerically with integer
            // literals. Without a callback every name is unknown.
            int st = src_.state ? src_.state(sigil, name) : INSTALLSTATE_UNKNOWN;
            out.text = std::to_string(st);
            out.is_number = true;
            out.number = st;
            return true;
        } else {
            out.text = src_.property ? src_.property(name) : "";
        }
        // Property and environment values become numbers when they are wholly integers: "1" equals
        // the literal 1 numerically, while "1.0" is compared as text. An unset variable stays
        // empty text and is false.
        if (auto n = as_number(out.text)) {
            out.is_number = true;
            out.number = *n;
        }
        return true;
    }
};

} // namespace

MSICONDITION evaluate_condition(std::string_view text, const ConditionSource &source)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Settled before parsing, because Parser would fail on blank text and the answer would be
    // MSICONDITION_ERROR.
    if (i == text.size())
        return MSICONDITION_NONE;
    Parser p(text, source);
    bool result = false;
    if (!p.parse(result))
        return MSICONDITION_ERROR;
    return result ? MSICONDITION_TRUE : MSICONDITION_FALSE;
}

} // namespace qvmsi
