// The comparison of two machines. Each machine is read into one ordered map
// of subjects (keys, values, files) with a comparable text for each, and the
// two maps are walked side by side.
#include "machine_diff.h"

#include "qv/registry.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;
namespace reg = qv::reg;

// Folds names for comparison one byte at a time, so the length never changes and offsets found in
// a folded string also fit the original. The cast to unsigned char is needed because tolower is
// undefined for negative values, which plain char gives for bytes above 0x7F.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One thing a machine has. `shown` is the subject as printed, `text` what is
// compared (type and data, or a file's kind, size and hash). `key` marks a
// key, whose subtree goes with it when only one side has it.
struct Entry {
    std::string shown;
    std::string text;
    // Folders of the drives set this too, so a missing folder is reported once, without its
    // contents.
    bool key = false;
};

// Subjects by their case-folded name; the map's order puts a key before
// everything below it ("a\" sorts before "a\b").
using Subjects = std::map<std::string, Entry>;

std::string hex_bytes(const uint8_t *data, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        // Two lowercase digits and the terminator need three bytes of the buffer; the leading zero
        // keeps 0x0a as "0a", so byte boundaries stay clear in the text.
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

const char *type_name(uint32_t type)
{
    switch (type) {
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_QWORD:
        return "REG_QWORD";
    case REG_BINARY:
        return "REG_BINARY";
    default:
        return "REG_NONE";
    }
}

// "HKLM\..." for "\REGISTRY\MACHINE\...", "HKU\..." for the users' hive.
std::string shown_key(const std::string &path)
{
    // The prefix is compared folded, but the rest keeps its own spelling:
    // "\REGISTRY\MACHINE\SYSTEM" becomes "HKLM\SYSTEM". A path under neither hive comes back
    // unchanged.
    for (auto [from, to] : {std::pair{"\\registry\\machine", "HKLM"}, std::pair{"\\registry\\user", "HKU"}})
        if (lower(path.substr(0, std::string(from).size())) == from)
            return to + path.substr(std::string(from).size());
    return path;
}

// Turns one registry into subjects in two passes over the same tree. The first fills drivers_, the
// second records keys and values and uses that map to name class driver keys by their device
// instance. It holds only references, so the registry and the subject map must outlive it.
class RegistryReader
{
public:
    RegistryReader(reg::Registry &r, Subjects &out) : r_(r), out_(out) {}

    // The Enum keys' Driver values first, then every key from the root.
    bool read(std::string &error)
    {
        reg::Key root = r_.root();
        // This has to finish before walk starts: canonical and value_text look names up in
        // drivers_, and a class key may be reached before the Enum key that names it.
        find_drivers(root, "\\REGISTRY");
        return walk(root, "\\REGISTRY", error);
    }

private:
    // Both prefixes are lower case and end in a backslash, so they are only matched against folded
    // paths and match what lies below the key, not the key itself.
    static constexpr const char *kEnum = "\\registry\\machine\\system\\currentcontrolset\\enum\\";
    static constexpr const char *kClass = "\\registry\\machine\\system\\currentcontrolset\\control\\class\\";

    bool string_value(const reg::Key &key, const char *name, std::string &text)
    {
        reg::Value v;
        if (r_.query_value(key, name, v) != reg::Status::ok || v.type != REG_SZ)
            return false;
        // get_string takes a path rather than an open key, so the key's own path is asked for
        // first.
        reg::KeyInfo info;
        return r_.query_key(key, info) == reg::Status::ok &&
               r_.get_string(info.path, name, text) == reg::Status::ok;
    }

    // Records, for each device instance whose Driver value names a class
    // key ("{GUID}\0003"), the instance that key is known by.
    void find_drivers(const reg::Key &key, const std::string &path)
    {
        std::string folded = lower(path);
        if (folded.size() > std::string(kEnum).size() && folded.rfind(kEnum, 0) == 0) {
            std::string driver;
            // A Driver value "{G}\0003" at Enum\Root\X\0000 stores "{g}\0003" -> "Root\X\0000". If
            // two instances name the same class key, the one visited later wins.
            if (string_value(key, "Driver", driver))
                drivers_[lower(driver)] = path.substr(std::string(kEnum).size());
        }
        reg::SubkeyEntry sub;
        for (uint32_t i = 0; r_.enum_key(key, i, sub) == reg::Status::ok; ++i) {
            reg::Key child;
            if (r_.open_key(key, sub.name, child) == reg::Status::ok)
                find_drivers(child, path + "\\" + sub.name);
        }
    }

    // "Control\Class\{GUID}\0003\..." as "Control\Class\{GUID}\@Root\X\0000\...".
    std::string canonical(const std::string &path)
    {
        // Swaps the number of a driver key for its device instance, since the same device may have
        // another number on the other machine. The cuts are found in the folded path and applied
        // to the original. For "...\Class\{G}\0003\Params", named is "{g}\0003" and the result is
        // "...\Class\{G}\@Root\X\0000\Params".
        std::string folded = lower(path);
        size_t base = std::string(kClass).size();
        if (folded.rfind(kClass, 0) != 0)
            return path;
        // Without a further backslash the path is the class key itself, which has no number to
        // replace.
        size_t guidEnd = folded.find('\\', base);
        if (guidEnd == std::string::npos)
            return path;
        size_t numberEnd = folded.find('\\', guidEnd + 1);
        std::string named =
            folded.substr(base, numberEnd == std::string::npos ? std::string::npos : numberEnd - base);
        auto it = drivers_.find(named);
        // A subkey that no Enum key names, whatever it is called, keeps its path and is compared
        // by it.
        if (it == drivers_.end())
            return path;
        return path.substr(0, guidEnd + 1) + "@" + it->second +
               (numberEnd == std::string::npos ? "" : path.substr(numberEnd));
    }

    std::string value_text(const reg::Key &key, const std::string &path, const reg::Value &v, bool enumKey)
    {
        std::string out = type_name(v.type);
        switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::string text;
            r_.get_string(path, v.name, text);
            // The Driver value gets the same rewriting as the class key it names: "{G}\0003" reads
            // "{G}\@Root\X\0000". Otherwise a mere difference in numbering would show up as a
            // changed value.
            if (enumKey && lower(v.name) == "driver" && drivers_.count(lower(text)))
                text = text.substr(0, text.find('\\') + 1) + "@" + drivers_[lower(text)];
            return out + " \"" + text + "\"";
        }
        case REG_MULTI_SZ: {
            std::vector<std::string> items;
            r_.get_multi_string(path, v.name, items);
            // Quoting each item keeps the list's boundaries visible: the single item "a b" and the
            // two items "a" and "b" give different texts.
            for (const std::string &item : items)
                out += " \"" + item + "\"";
            return out;
        }
        case REG_DWORD:
        case REG_QWORD: {
            // Builds the number from little-endian bytes: 01 02 00 00 gives 0x201. Stopping at 8
            // bytes keeps the shift below 64, and data shorter than its type simply leaves the
            // high bytes zero.
            uint64_t n = 0;
            for (size_t i = 0; i < v.data.size() && i < 8; ++i)
                n |= static_cast<uint64_t>(v.data[i]) << (8 * i);
            char buf[32];
            std::snprintf(buf, sizeof buf, " 0x%llx", static_cast<unsigned long long>(n));
            return out + buf;
        }
        default:
            (void)key;
            return out + " " + hex_bytes(v.data.data(), v.data.size());
        }
    }

    // Records a key, then its values, then recurses into its subkeys. The real path is passed down
    // for registry calls, while the canonical name is used only for the subjects.
    bool walk(const reg::Key &key, const std::string &path, std::string &error)
    {
        reg::KeyInfo info;
        if (r_.query_key(key, info) != reg::Status::ok) {
            error = "cannot read the key " + path;
            return false;
        }
        // Returning before anything is recorded leaves out the key, its values and its whole
        // subtree, yet counts as success so the walk goes on with its siblings.
        if (info.is_volatile)
            return true;
        std::string name = shown_key(canonical(path));
        bool enumKey = lower(path).rfind(kEnum, 0) == 0;
        // Keys carry an empty text, so a key present on both sides is never itself a difference;
        // only its values and subkeys can be. The root gets no entry.
        if (path != "\\REGISTRY")
            out_[lower(name)] = Entry{name, "", true};
        reg::Value v;
        // Any status other than ok ends the enumeration, here and for the subkeys below; only a
        // subkey that was listed but cannot be opened makes the walk fail.
        for (uint32_t i = 0; r_.enum_value(key, i, v) == reg::Status::ok; ++i) {
            std::string shown = name + ": " + (v.name.empty() ? "(default)" : v.name);
            out_[lower(shown)] = Entry{shown, value_text(key, path, v, enumKey)};
        }
        reg::SubkeyEntry sub;
        for (uint32_t i = 0; r_.enum_key(key, i, sub) == reg::Status::ok; ++i) {
            reg::Key child;
            if (r_.open_key(key, sub.name, child) != reg::Status::ok) {
                error = "cannot open the key " + path + "\\" + sub.name;
                return false;
            }
            if (!walk(child, path + "\\" + sub.name, error))
                return false;
        }
        return true;
    }

    reg::Registry &r_;
    Subjects &out_;
    std::map<std::string, std::string> drivers_; // "{guid}\nnnn" -> the instance naming it
};

std::string file_hash(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!in || !ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // EVP_MD_CTX_free accepts null, so this one exit serves a file that did not open as well
        // as a failed allocation or digest setup.
        EVP_MD_CTX_free(ctx);
        return "unreadable";
    }
    char buf[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
    // test. A 70000-byte file is hashed as 65536 and then 4464 bytes; the next read yields 0 and
    // ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    return hex_bytes(digest, n);
}

// Every file and folder of the machine's drives ("fs/C/..." as "C:\...").
bool read_files(const std::string &machine, Subjects &out, std::string &error)
{
    fs::path root = fs::path(machine) / "fs";
    std::error_code ec;
    // A machine without an fs folder has no files to compare, which is not an error.
    if (!fs::is_directory(root, ec))
        return true;
    // The iterator does not descend into linked folders by default, so a link cannot lead the walk
    // out of the drives or round in a circle. An error from increment ends the loop and is
    // reported after it.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path &p = it->path();
        std::string rel = p.lexically_relative(root).string();
        size_t slash = rel.find('/');
        // The first path component is the drive: "C" becomes "C:\", and "C/Windows/INF" becomes
        // "C:" followed by "\Windows\INF".
        std::string shown = rel.substr(0, slash) + ":" + (slash == std::string::npos ? "\\" : "");
        if (slash != std::string::npos)
            for (char c : rel.substr(slash))
                shown += c == '/' ? '\\' : c;
        std::error_code sec;
        // symlink_status looks at the link itself; a following status call would describe the
        // target and hide that this is a link.
        fs::file_status link = fs::symlink_status(p, sec);
        std::string text;
        if (fs::is_symlink(link)) {
            // A link to a file of the machine itself counts by where it points in it.
            std::string target = fs::read_symlink(p, sec).string();
            // With the machine's own directory cut off, "/m1/fs/C/x" on one side and "/m2/fs/C/x"
            // on the other both read "/fs/C/x" and compare equal.
            if (target.rfind(machine + "/", 0) == 0)
                target = target.substr(machine.size());
            text = "link to " + target;
        } else if (fs::is_directory(link)) {
            text = "folder";
        } else {
            text = "copy";
        }
        // This test does follow links, so a link to a regular file also carries the size and hash
        // of its target. A dangling link is compared by its target path alone.
        if (fs::is_regular_file(p, sec))
            text += ", " + std::to_string(fs::file_size(p, sec)) + " bytes, sha256 " + file_hash(p);
        out[lower(shown)] = Entry{shown, text, fs::is_directory(link)};
    }
    if (ec)
        error = "cannot read the files of " + machine + ": " + ec.message();
    return !ec;
}

bool read_machine(const std::string &machine, Subjects &out, std::string &error)
{
    std::error_code ec;
    if (!fs::exists(fs::path(machine) / "machine.json", ec)) {
        error = machine + " is not a machine";
        return false;
    }
    std::shared_ptr<reg::Registry> r;
    reg::Status s = reg::Registry::open(machine, r);
    if (s != reg::Status::ok) {
        error = "cannot open the registry of " + machine + ": " + reg::status_name(s);
        return false;
    }
    RegistryReader reader(*r, out);
    return reader.read(error) && read_files(machine, out, error);
}

// Expects both the subject and the patterns already folded. Without a '*', the pattern must end at
// a separator: "hklm\software\abc" covers "hklm\software\abc\x" and "hklm\software\abc: v", but
// not "hklm\software\abcd".
bool ignored(const std::string &folded, const std::vector<std::string> &patterns)
{
    for (const std::string &p : patterns) {
        if (!p.empty() && p.back() == '*') {
            if (folded.rfind(p.substr(0, p.size() - 1), 0) == 0)
                return true;
        } else if (folded == p || (folded.rfind(p, 0) == 0 && folded.size() > p.size() &&
                                   (folded[p.size()] == '\\' || folded[p.size()] == ':'))) {
            return true;
        }
    }
    return false;
}

// True when a key or folder of `gone` holds `subject`.
bool inside_any(const std::string &subject, const std::set<std::string> &gone)
{
    // Tries each prefix that ends just before a separator. For "hklm\a\b: v" these are "hklm",
    // "hklm\a" and "hklm\a\b", so a value is found through its key and a key through any ancestor.
    for (size_t at = subject.find_first_of("\\:"); at != std::string::npos;
         at = subject.find_first_of("\\:", at + 1))
        if (gone.count(subject.substr(0, at)))
            return true;
    return false;
}

} // namespace

// Merges the two sorted maps: the smaller name exists on one side only, equal names are compared
// by text. Lines therefore come out in folded name order, and nothing is added to them when either
// machine cannot be read.
bool diff_machines(const std::string &a, const std::string &b, const std::vector<std::string> &ignore,
                   std::vector<std::string> &lines, std::string &error)
{
    Subjects left, right;
    if (!read_machine(a, left, error) || !read_machine(b, right, error))
        return false;
    std::vector<std::string> patterns;
    for (const std::string &p : ignore)
        patterns.push_back(lower(p));
    // A key or folder one side lacks is one line; what lies below it goes with it.
    std::set<std::string> goneLeft, goneRight;
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() || r != right.end()) {
        // A side that has run out counts as the larger one, so the end iterator is never
        // dereferenced and the other side's remainder is reported as its own.
        int order = l == left.end() ? 1 : r == right.end() ? -1 : l->first.compare(r->first);
        auto &side = order < 0 ? *l : *r;
        bool skip = ignored(side.first, patterns);
        if (order != 0) {
            std::set<std::string> &gone = order < 0 ? goneLeft : goneRight;
            // A parent sorts before what lies below it, so its name is already in the set when its
            // contents come up and are dropped here.
            if (!skip && !inside_any(side.first, gone)) {
                lines.push_back((order < 0 ? "- " : "+ ") + side.second.shown);
                if (side.second.key)
                    gone.insert(side.first);
            }
            ++(order < 0 ? l : r);
            continue;
        }
        // Both sides have this name, perhaps spelled in different case; that alone gives no line,
        // and the left spelling is printed.
        if (!skip && l->second.text != r->second.text)
            lines.push_back("~ " + l->second.shown + ": " + l->second.text + " -> " + r->second.text);
        ++l;
        ++r;
    }
    return true;
}

} // namespace simctl
