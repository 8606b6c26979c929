// The reader's cursor: child steps resolved by walking the parsed tree.
#include "xml_cursor.h"

#include <string.h>

namespace
{

// Positions at or past this are never in a document.
constexpr long kNoSuchPosition = 1000000000;

struct Step {
    const char *name;
    size_t length;
    long position; // 0: none; -1: one that no element has
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Parses a plain step that ends with `stop`; *next is the text after it.
bool parse_step(const char *text, char stop, Step *step, const char **next)
{
    const char *p = text;
    if (!name_start(*p))
        return false;
    while (name_start(*p) || is_digit(*p))
        ++p;
    step->name = text;
    step->length = static_cast<size_t>(p - text);
    step->position = 0;
    if (*p == '[') {
        ++p;
        if (!is_digit(*p))
            return false;
        long n = 0;
        for (; is_digit(*p); ++p)
            if (n < kNoSuchPosition)
                n = n * 10 + (*p - '0');
        if (*p++ != ']')
            return false;
        step->position = n == 0 || n >= kNoSuchPosition ? -1 : n;
    }
    if (*p != stop)
        return false;
    *next = stop ? p + 1 : p;
    return true;
}

// The first element from `node` on (itself included) that the step's name
// test admits.
xmlNodePtr next_named(xmlNodePtr node, const Step *step)
{
    for (; node; node = node->next) {
        const char *name = reinterpret_cast<const char *>(node->name);
        if (node->type == XML_ELEMENT_NODE && !node->ns && strncmp(name, step->name, step->length) == 0 &&
            name[step->length] == '\0')
            return node;
    }
    return nullptr;
}

// The first element in document order that the steps from `steps` (each
// ending in "/", already parsed once) and then `leaf` select below `node`.
// Every element is met at most once, at the step of its own depth.
xmlNodePtr first_below(xmlNodePtr node, const char *steps, const char *leaf)
{
    Step step;
    const char *next = steps;
    if (*steps) {
        parse_step(steps, '/', &step, &next);
    } else if (leaf) {
        const char *end;
        parse_step(leaf, '\0', &step, &end);
        leaf = nullptr;
    } else {
        return node;
    }
    if (step.position < 0)
        return nullptr;
    long at = 0;
    for (xmlNodePtr c = next_named(node->children, &step); c; c = next_named(c->next, &step)) {
        if (step.position && ++at != step.position)
            continue;
        if (xmlNodePtr found = first_below(c, next, leaf))
            return found;
        if (step.position)
            break;
    }
    return nullptr;
}

// The element the step selects below the parent level's element, and
// whether it is the only one. Item N is sought from the parent's last item
// when that one is no further on, so a list read in order is walked once.
xmlNodePtr child_of(QvXmlCursorLevel *parent, const Step *step, bool *only)
{
    *only = true;
    if (!parent->node || step->position < 0)
        return nullptr;
    if (step->position == 0) {
        xmlNodePtr first = next_named(parent->node->children, step);
        *only = !first || !next_named(first->next, step);
        return first;
    }
    xmlNodePtr c;
    long at;
    if (parent->lastItem && parent->lastPosition <= step->position &&
        next_named(parent->lastItem, step) == parent->lastItem) {
        c = parent->lastItem;
        at = parent->lastPosition;
    } else {
        c = next_named(parent->node->children, step);
        at = 1;
    }
    while (c && at < step->position) {
        c = next_named(c->next, step);
        ++at;
    }
    if (c) {
        parent->lastItem = c;
        parent->lastPosition = at;
    }
    return c;
}

} // namespace

void QvXmlCursorStart(QvXmlCursor *cursor, xmlDocPtr doc)
{
    memset(&cursor->levels[0], 0, sizeof cursor->levels[0]);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root && !root->ns && strcmp(reinterpret_cast<const char *>(root->name), "application") == 0)
        cursor->levels[0].node = root;
    cursor->depth = 1;
}

void QvXmlCursorCut(QvXmlCursor *cursor, size_t length)
{
    while (cursor->depth > 1 && cursor->levels[cursor->depth - 1].end > length)
        --cursor->depth;
}

int QvXmlCursorSelect(QvXmlCursor *cursor, const char *path, const char *leaf, xmlNodePtr *node)
{
    *node = nullptr;
    // Keep a level for each next step while the path's selection stays one
    // element; the steps from the first that does not are walked below the
    // last kept level. Every step is checked before anything is answered.
    const char *rest = path + cursor->levels[cursor->depth - 1].end;
    bool kept = true;
    for (const char *p = rest; *p;) {
        Step step;
        const char *next;
        if (!parse_step(p, '/', &step, &next))
            return -1;
        bool only = false;
        if (kept && cursor->depth < QVXML_CURSOR_LEVELS) {
            xmlNodePtr c = child_of(&cursor->levels[cursor->depth - 1], &step, &only);
            if (only) {
                cursor->levels[cursor->depth++] = {static_cast<size_t>(next - path), c, nullptr, 0};
                rest = next;
            }
        }
        kept = kept && only;
        p = next;
    }
    Step step;
    const char *end;
    if (leaf && !parse_step(leaf, '\0', &step, &end))
        return -1;
    const QvXmlCursorLevel *top = &cursor->levels[cursor->depth - 1];
    if (top->node)
        *node = first_below(top->node, rest, leaf);
    return *node ? 1 : 0;
}
