// The table heading of the command-line tools.
#include "mig_cli.h"

#include <stdarg.h>
#include <string.h>

namespace
{

// Prints a table heading from a printf-like format and returns the summed table width. The two
// public functions differ only in the stream and pass their arguments to print_heading. It reads
// the flag characters before the first conversion, gathers a width and a text per column, then
// writes the optional upper rule, the titles and the optional lower rules. The columns are
// gathered first because the upper rule needs their total width before a title is printed.
constexpr int kMaxColumns = 32;

struct Column {
    int width;
    const char *text;
    bool left;
};

void rule(FILE *out, int width)
{
    for (int i = 0; i < width; ++i)
        fputc('=', out);
}

int print_heading(FILE *out, const char *format, va_list args)
{
    if (!format)
        return 0;
    bool over = false, under = false;
    const char *at = format;
    for (; *at && *at != '%'; ++at) {
        if (*at == '^')
            over = true;
        else if (*at == '_')
            under = true;
        else
            fputc(*at, out);
    }
    Column columns[kMaxColumns];
    int count = 0;
    const char *tail = at;
    while (*at == '%' && count < kMaxColumns) {
        bool left = strncmp(at, "%-*s", 4) == 0;
        if (!left && strncmp(at, "%*s", 3) != 0)
            break;
        columns[count].width = va_arg(args, int);
        columns[count].text = va_arg(args, const char *);
        columns[count].left = left;
        ++count;
        at += left ? 4 : 3;
        // Text between two accepted conversions is dropped, since the columns are joined by two
        // spaces; tail moves along so that only what follows the last one is printed.
        tail = at;
        while (*at && *at != '%')
            ++at;
    }
    // Widths 10 and 5 give 10 + 2 + 5 = 17, the length of the upper rule.
    int width = 0;
    for (int i = 0; i < count; ++i)
        width += (columns[i].width > 0 ? columns[i].width : 0) + (i ? 2 : 0);
    if (over) {
        rule(out, width);
        fputc('\n', out);
    }
    for (int i = 0; i < count; ++i)
        fprintf(out, columns[i].left ? "%s%-*s" : "%s%*s", i ? "  " : "", columns[i].width,
                columns[i].text ? columns[i].text : "");
    // The text after the last conversion carries the line end.
    fputs(tail, out);
    if (under) {
        for (int i = 0; i < count; ++i) {
            fputs(i ? "  " : "", out);
            rule(out, columns[i].width);
        }
        fputc('\n', out);
    }
    return width;
}

} // namespace

int CliPrintHeaderTo(FILE *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int width = print_heading(out, format, args);
    va_end(args);
    return width;
}

int CliPrintHeader(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int width = print_heading(stdout, format, args);
    va_end(args);
    return width;
}
