// msibuild: makes a package from table files.
//
//   msibuild PACKAGE TABLEDIR [FILESDIR]
//
// Each TABLEDIR/NAME.idt is a table: its first line the column names, its
// second their types (s72 text, S72 text that may be empty, l/L localisable
// text, i2/i4 integer, I2/I4 one that may be empty, v0/V0 binary, whose value
// names a file in TABLEDIR/NAME/ or TABLEDIR/), its third the table's name
// and key columns, then one row a line, fields separated by tabs.
// _SummaryInformation.idt holds the summary information (PID, value). With
// FILESDIR, the files of the File table (FILESDIR/<File key>, else its long
// file name) go into the cabinet the Media table names "#NAME", stored in
// the package as the stream NAME. Nothing is left behind on failure.
#include "cabinet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

struct Column {
    std::string name, type;
    // The case of the first letter decides: "S72" may be empty, "s72" may not. An empty type
    // counts as not nullable.
    bool nullable() const { return !type.empty() && std::isupper(static_cast<unsigned char>(type[0])); }
    // The type letter in lower case, so "I4" and "i4" both give 'i'. An empty type is taken as
    // text.
    char kind() const
    {
        return type.empty() ? 's' : static_cast<char>(std::tolower(static_cast<unsigned char>(type[0])));
    }
};

// After read_table every row has exactly as many fields as there are columns, which lets the
// writers index rows by column number unchecked.
struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> rows;
    // Runs parallel to rows: lines[r] is the line of rows[r] in the file, kept for error messages
    // because blank lines make the two numberings drift apart.
    std::vector<int> lines;
};

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    std::string field;
    std::stringstream in(line);
    while (std::getline(in, field, '\t'))
        out.push_back(field);
    // getline yields nothing after a final tab, so the empty last field is added by hand: "a\t\t"
    // gives "a" and "" from the loop and a second "" here, three fields in all. An empty line
    // gives no fields.
    if (!line.empty() && line.back() == '\t')
        out.emplace_back();
    return out;
}

bool read_table(const fs::path &file, Table &t, std::string &error)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::vector<std::string> header[3];
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // The file is read in binary, so a CRLF ending leaves a '\r' that would otherwise stick to
        // the last field.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (n <= 3) {
            header[n - 1] = split(line);
            continue;
        }
        // Blank lines are skipped but already counted in n, so reported line numbers still match
        // the file.
        if (line.empty())
            continue;
        t.rows.push_back(split(line));
        t.lines.push_back(n);
    }
    // A file that cannot be opened reads no lines and ends here too, with the same message.
    if (n < 3 || header[0].size() != header[1].size() || header[2].empty()) {
        error =
            file.string() + ": the first three lines must give the columns, their types and the table name";
        return false;
    }
    t.name = header[2][0];
    for (size_t i = 0; i < header[0].size(); ++i)
        t.columns.push_back({header[0][i], header[1][i]});
    // The third line is the table name followed by its key columns, so "File\tFile" names the
    // table File with the key column File.
    t.keys.assign(header[2].begin() + 1, header[2].end());
    for (size_t r = 0; r < t.rows.size(); ++r) {
        if (t.rows[r].size() > t.columns.size()) {
            error = file.string() + ":" + std::to_string(t.lines[r]) + ": more fields than columns";
            return false;
        }
        // A short row is padded with empty fields, so trailing empty columns need no tabs. Whether
        // an empty field is acceptable is left to write_table.
        t.rows[r].resize(t.columns.size());
    }
    return true;
}

// Runs SQL that returns no rows. On failure the message gets the statement appended, and SQLite's
// own copy must be released with sqlite3_free.
bool exec(sqlite3 *db, const std::string &sql, std::string &error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string(message ? message : "sqlite error") + " in: " + sql;
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Reads a whole file. An empty file succeeds with an empty string; false means only that the file
// could not be opened, which callers use to try a second place.
bool read_bytes(const fs::path &p, std::string &out)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return false;
    std::stringstream b;
    b << f.rdbuf();
    out = b.str();
    return true;
}

// Creates the table, records it in _Tables and _Columns, then inserts its rows. The two catalogue
// tables must exist already, and an error leaves the transaction open for build to abandon.
bool write_table(sqlite3 *db, const Table &t, const fs::path &dir, std::string &error)
{
    std::string create = "CREATE TABLE `" + t.name + "` (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column &c = t.columns[i];
        // Only 'i' and 'v' have a storage class of their own; every other letter, such as 's' or
        // 'l', becomes TEXT.
        create += (i ? ", `" : "`") + c.name + "` " +
                  (c.kind() == 'i'   ? "INTEGER"
                   : c.kind() == 'v' ? "BLOB"
                                     : "TEXT") +
                  (c.nullable() ? "" : " NOT NULL");
    }
    if (!t.keys.empty()) {
        create += ", PRIMARY KEY (";
        for (size_t i = 0; i < t.keys.size(); ++i)
            create += (i ? ", `" : "`") + t.keys[i] + "`";
        create += ")";
    }
    create += ")";
    if (!exec(db, create, error))
        return false;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO `_Tables` (`Name`) VALUES (?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    // A failed prepare leaves the statement null, and stepping a null statement returns an error
    // instead of SQLITE_DONE, so this one test covers both.
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    for (size_t i = 0; ok && i < t.columns.size(); ++i) {
        sqlite3_prepare_v2(db,
                           "INSERT INTO `_Columns` (`Table`, `Number`, `Name`, `Type`) VALUES (?, ?, ?, ?)",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
        // Column numbers in _Columns start at 1. The type is stored as written, because its width
        // and case are lost in the SQL type.
        sqlite3_bind_int(s, 2, static_cast<int>(i + 1));
        sqlite3_bind_text(s, 3, t.columns[i].name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, t.columns[i].type.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_finalize(s);
    }
    if (!ok) {
        error = t.name + ": " + sqlite3_errmsg(db);
        return false;
    }
    // One placeholder per column, in the column order of CREATE TABLE; three columns give "VALUES
    // (?, ?, ?)".
    std::string insert = "INSERT INTO `" + t.name + "` VALUES (";
    for (size_t i = 0; i < t.columns.size(); ++i)
        insert += i ? ", ?" : "?";
    insert += ")";
    for (size_t r = 0; r < t.rows.size(); ++r) {
        const std::string where = t.name + ".idt:" + std::to_string(t.lines[r]) + ": ";
        if (sqlite3_prepare_v2(db, insert.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            error = where + sqlite3_errmsg(db);
            return false;
        }
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const Column &c = t.columns[i];
            const std::string &v = t.rows[r][i];
            int at = static_cast<int>(i + 1);
            // Empty text stands for null in every kind of column, so this test comes before the
            // conversions; otherwise an empty integer would be converted as a number.
            if (v.empty()) {
                if (!c.nullable()) {
                    sqlite3_finalize(s);
                    error = where + "column " + c.name + " may not be empty";
                    return false;
                }
                sqlite3_bind_null(s, at);
            } else if (c.kind() == 'i') {
                char *end = nullptr;
                long long n = std::strtoll(v.c_str(), &end, 10);
                // The number must reach to the end of the field: "12" passes, while "12x" leaves
                // end at the x and is refused.
                if (!end || *end) {
                    sqlite3_finalize(s);
                    error = where + "column " + c.name + " is an integer, not \"" + v + "\"";
                    return false;
                }
                sqlite3_bind_int64(s, at, n);
            } else if (c.kind() == 'v') {
                std::string bytes;
                // The table's own subdirectory is tried first, so two tables can each have a file
                // of the same name; the directory itself is the fallback.
                if (!read_bytes(dir / t.name / v, bytes) && !read_bytes(dir / v, bytes)) {
                    sqlite3_finalize(s);
                    error = where + "no file " + v + " for column " + c.name;
                    return false;
                }
                // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because the
                // buffer is gone before the statement is stepped. An empty file becomes a
                // zero-length blob, not a null, and so also fits a column that may not be empty.
                sqlite3_bind_blob(s, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_text(s, at, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            }
        }
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        // Constraint failures, such as a duplicate key, surface here and are reported with the
        // row's line.
        if (rc != SQLITE_DONE) {
            error = where + sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// The summary goes into a table that build has created, so the header of its .idt file is not used
// for a CREATE TABLE and does not appear in _Tables or _Columns.
bool write_summary(sqlite3 *db, const Table &t, std::string &error)
{
    for (size_t r = 0; r < t.rows.size(); ++r) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO `_SummaryInformation` (`PID`, `Value`) VALUES (?, ?)", -1, &s,
                           nullptr);
        const std::string &pid = t.rows[r][0];
        // A file with only one column has no values; its properties are then stored as empty text.
        const std::string &value = t.rows[r].size() > 1 ? t.rows[r][1] : std::string();
        int id = std::atoi(pid.c_str());
        sqlite3_bind_int(s, 1, id);
        // Code page, page, word and character counts and security are numbers.
        if (id == 1 || id == 14 || id == 15 || id == 16 || id == 19)
            sqlite3_bind_int(s, 2, std::atoi(value.c_str()));
        else
            sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) {
            error = "_SummaryInformation.idt:" + std::to_string(t.lines[r]) + ": " + sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// A File table name may be "short|long": "READM~1.TXT|Read me.txt" gives "Read me.txt", and a name
// without a bar is returned whole.
std::string long_name(const std::string &name)
{
    size_t bar = name.find('|');
    return bar == std::string::npos ? name : name.substr(bar + 1);
}

// Packs the files into one cabinet per embedded Media row and stores each as a stream. Without a
// Media or a File table there is nothing to pack, and that is a success.
bool write_cabinet(sqlite3 *db, const std::map<std::string, Table> &tables, const fs::path &files,
                   std::string &error)
{
    auto media = tables.find("Media"), file = tables.find("File");
    if (media == tables.end() || file == tables.end())
        return true;
    // Finds a column by name, since the .idt files may list columns in any order; -1 if there is
    // none.
    auto column = [](const Table &t, const char *name) {
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].name == name)
                return static_cast<int>(i);
        return -1;
    };
    int cabinetColumn = column(media->second, "Cabinet"), lastColumn = column(media->second, "LastSequence");
    int keyColumn = column(file->second, "File"), nameColumn = column(file->second, "FileName"),
        sequenceColumn = column(file->second, "Sequence");
    if (cabinetColumn < 0 || lastColumn < 0 || keyColumn < 0 || nameColumn < 0 || sequenceColumn < 0) {
        error = "the Media and File tables lack the Cabinet, LastSequence, File, FileName or Sequence column";
        return false;
    }
    std::vector<std::pair<int, std::string>> cabinets;
    for (const auto &row : media->second.rows)
        cabinets.emplace_back(std::atoi(row[lastColumn].c_str()), row[cabinetColumn]);
    // A Media row gives only its last sequence number, so the rows must be in ascending order for
    // the previous row's end to be the start of the next range.
    std::sort(cabinets.begin(), cabinets.end());
    int previous = 0;
    for (const auto &[last, name] : cabinets) {
        // Only "#NAME" cabinets are embedded. Others are skipped, but their range still has to be
        // stepped over, or their files would land in the next embedded cabinet.
        if (name.empty() || name[0] != '#') {
            previous = last;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> contents;
        for (const auto &row : file->second.rows) {
            int seq = std::atoi(row[sequenceColumn].c_str());
            // The range excludes previous and includes last: with rows ending at 5 and 9, the
            // second takes files 6 to 9.
            if (seq <= previous || seq > last)
                continue;
            std::string bytes;
            // The lookup goes by File key first, then by long file name; the entry in the cabinet
            // is named by the key in either case.
            if (!read_bytes(files / row[keyColumn], bytes) &&
                !read_bytes(files / long_name(row[nameColumn]), bytes)) {
                error = "no file for " + row[keyColumn] + " in " + files.string();
                return false;
            }
            contents.emplace_back(row[keyColumn], std::move(bytes));
        }
        previous = last;
        std::string cab;
        if (!qvmsi::make_cabinet(contents, cab, error))
            return false;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", -1, &s, nullptr);
        // The stream name drops the leading '#', so "#data.cab" is stored as "data.cab".
        sqlite3_bind_text(s, 1, name.c_str() + 1, -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, cab.data(), static_cast<int>(cab.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) {
            error = name + ": " + sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// Writes the package at the given path, which should not exist yet because the CREATE TABLE
// statements fail on tables already there. A null `files` means no cabinets are made.
bool build(const fs::path &package, const fs::path &dir, const fs::path *files, std::string &error)
{
    std::map<std::string, Table> tables;
    std::error_code ec;
    std::vector<fs::path> sources;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".idt")
            sources.push_back(e.path());
    // On an error the iterator starts out at its end, so the loop does nothing and the cause is
    // found here.
    if (ec) {
        error = dir.string() + ": " + ec.message();
        return false;
    }
    // Directory order is unspecified; sorting makes the outcome, including which bad file is
    // reported first, the same from run to run.
    std::sort(sources.begin(), sources.end());
    for (const fs::path &p : sources) {
        Table t;
        if (!read_table(p, t, error))
            return false;
        tables[t.name] = std::move(t);
    }
    sqlite3 *db = nullptr;
    // SQLite usually hands out a connection even when opening fails, so it has to be closed on
    // that path as well.
    if (sqlite3_open(package.c_str(), &db) != SQLITE_OK) {
        error = package.string() + ": cannot create";
        sqlite3_close(db);
        return false;
    }
    // Everything up to COMMIT is a single transaction. The && chain stops at the first failure and
    // so keeps that failure's message.
    bool ok =
        exec(db, "BEGIN", error) &&
        exec(db, "CREATE TABLE `_Tables` (`Name` TEXT NOT NULL PRIMARY KEY)", error) &&
        exec(db,
             "CREATE TABLE `_Columns` (`Table` TEXT NOT NULL, `Number` INTEGER NOT NULL, `Name` TEXT NOT "
             "NULL, `Type` TEXT NOT NULL, PRIMARY KEY (`Table`, `Number`))",
             error) &&
        exec(db, "CREATE TABLE `_Streams` (`Name` TEXT NOT NULL PRIMARY KEY, `Data` BLOB)", error) &&
        exec(db, "CREATE TABLE `_SummaryInformation` (`PID` INTEGER NOT NULL PRIMARY KEY, `Value`)", error);
    for (const auto &[name, t] : tables) {
        if (!ok)
            break;
        ok = name == "_SummaryInformation" ? write_summary(db, t, error) : write_table(db, t, dir, error);
    }
    ok = ok && (!files || write_cabinet(db, tables, *files, error)) && exec(db, "COMMIT", error);
    // Closing without a COMMIT rolls back whatever was written.
    sqlite3_close(db);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: msibuild PACKAGE TABLEDIR [FILESDIR]\n");
        return 2;
    }
    // The temporary name is the package name plus ".building", so it lies in the same directory
    // and the rename stays within one file system.
    fs::path package = argv[1], tmp = package;
    tmp += ".building";
    std::error_code ec;
    // Clears what an interrupted run may have left; its tables would make the CREATE TABLE
    // statements fail.
    fs::remove(tmp, ec);
    fs::path files = argc == 4 ? fs::path(argv[3]) : fs::path();
    std::string error;
    if (!build(tmp, argv[2], argc == 4 ? &files : nullptr, error)) {
        fs::remove(tmp, ec);
        std::fprintf(stderr, "msibuild: %s\n", error.c_str());
        return 1;
    }
    // The rename replaces an existing package in one step, so until then the old one stays intact.
    fs::rename(tmp, package, ec);
    if (ec) {
        fs::remove(tmp, ec);
        std::fprintf(stderr, "msibuild: %s: %s\n", package.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
