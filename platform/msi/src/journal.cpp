/*
 * Changes the registry and the file system and, once a change has succeeded, stores a closure that
 * reverses it. Replaced and removed files are renamed into a backup directory, so an undo is one
 * more rename and the old contents are deleted at the commit. rollback() runs the closures from
 * newest to oldest and then lets commit() clear up. The registry methods need ready() to be true;
 * the file methods work without a registry.
 */
#include "journal.h"

#include "qvwin/drive_path.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qvmsi
{
namespace
{

namespace fs = std::filesystem;
namespace reg = qv::reg;

// Gives an empty string both for a path without a backslash and for one whose only backslash is
// the first character, which is what ends the loops that climb with it.
std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct SavedKey {
    std::string path;
    std::vector<reg::Value> values;
    std::vector<SavedKey> children;
};

// Copies a key with its values and subkeys into memory, depth first, so that restore() can rebuild
// it. False means that the key could not be opened.
bool save(reg::Registry &r, const std::string &path, SavedKey &out)
{
    reg::Key k;
    if (r.open_key(path, k) != reg::Status::ok)
        return false;
    out.path = path;
    reg::Value v;
    for (uint32_t i = 0; r.enum_value(k, i, v) == reg::Status::ok; ++i)
        out.values.push_back(v);
    reg::SubkeyEntry e;
    for (uint32_t i = 0; r.enum_key(k, i, e) == reg::Status::ok; ++i) {
        SavedKey child;
        if (save(r, path + "\\" + e.name, child))
            out.children.push_back(std::move(child));
    }
    return true;
}

// Works from the top down: a key has to exist before its values and subkeys can be written into
// it.
void restore(reg::Registry &r, const SavedKey &saved)
{
    r.create_key_path(saved.path);
    reg::Key k;
    if (r.open_key(saved.path, k) != reg::Status::ok)
        return;
    for (const reg::Value &v : saved.values)
        r.set_value(k, v.name, v.type, v.data);
    for (const SavedKey &c : saved.children)
        restore(r, c);
}

// Deletes the subkeys before the key itself. A key that cannot be opened counts as already gone.
bool remove_tree(reg::Registry &r, const std::string &path)
{
    reg::Key k;
    if (r.open_key(path, k) != reg::Status::ok)
        return true;
    reg::SubkeyEntry e;
    // The names are collected first, because deleting subkeys while enumerating by index would
    // shift the remaining ones and skip some.
    std::vector<std::string> names;
    for (uint32_t i = 0; r.enum_key(k, i, e) == reg::Status::ok; ++i)
        names.push_back(e.name);
    for (const std::string &n : names)
        if (!remove_tree(r, path + "\\" + n))
            return false;
    return r.delete_key(k) == reg::Status::ok;
}

} // namespace

Journal::Journal()
{
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) == reg::Status::ok)
        registry_ = r;
}

// A journal that goes away without a rollback keeps its changes.
Journal::~Journal()
{
    commit();
}

bool Journal::create_key(const std::string &path)
{
    reg::Key k;
    if (registry_->open_key(path, k) == reg::Status::ok)
        return true;
    // The outermost key that is missing goes again at a rollback.
    std::string top = path;
    // Climbs until a parent exists. If only `\A` exists, creating `\A\B\C` moves `top` from
    // `\A\B\C` to `\A\B`, and the undo removes `\A\B` with everything below it.
    for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) {
        if (registry_->open_key(p, k) == reg::Status::ok)
            break;
        top = p;
    }
    if (registry_->create_key_path(path) != reg::Status::ok)
        return false;
    // The closure holds `this`, which is why a journal must stay where it is; its copying is
    // disabled.
    undo_.push_back([this, top] { remove_tree(*registry_, top); });
    return true;
}

bool Journal::set_value(const std::string &path, const std::string &name, uint32_t type,
                        const std::string &data)
{
    // Creating the key first also puts its undo below the value's, so a rollback restores the
    // value before it removes the key.
    if (!create_key(path))
        return false;
    reg::Key k;
    if (registry_->open_key(path, k) != reg::Status::ok)
        return false;
    reg::Value old;
    bool had = registry_->query_value(k, name, old) == reg::Status::ok;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    if (registry_->set_value(k, name, type, bytes) != reg::Status::ok)
        return false;
    // The key is opened again at the rollback instead of keeping `k`. A value that existed gets
    // its old type and data back, and a new one is deleted.
    undo_.push_back([this, path, name, had, old] {
        reg::Key key;
        if (registry_->open_key(path, key) != reg::Status::ok)
            return;
        if (had)
            registry_->set_value(key, name, old.type, old.data);
        else
            registry_->delete_value(key, name);
    });
    return true;
}

// A missing key or value is a success with nothing to undo.
bool Journal::delete_value(const std::string &path, const std::string &name)
{
    reg::Key k;
    if (registry_->open_key(path, k) != reg::Status::ok)
        return true;
    reg::Value old;
    if (registry_->query_value(k, name, old) != reg::Status::ok)
        return true;
    if (registry_->delete_value(k, name) != reg::Status::ok)
        return false;
    undo_.push_back([this, path, old] {
        registry_->create_key_path(path);
        reg::Key key;
        if (registry_->open_key(path, key) == reg::Status::ok)
            registry_->set_value(key, old.name, old.type, old.data);
    });
    return true;
}

bool Journal::delete_tree(const std::string &path)
{
    // The copy has to be taken before the removal, as it is all that the undo has to work from.
    SavedKey saved;
    if (!save(*registry_, path, saved))
        return true;
    if (!remove_tree(*registry_, path))
        return false;
    undo_.push_back([this, saved] { restore(*registry_, saved); });
    return true;
}

void Journal::prune(const std::string &path, const std::string &stop)
{
    // Compares lengths, which suffices when `stop` is an ancestor of `path`: each parent is
    // shorter than its child. With `\A\B\C` and stop `\A`, the keys C and B are tried and A is
    // left alone. The climb ends at the first key that is not empty.
    for (std::string p = path; !p.empty() && p.size() > stop.size(); p = parent_of(p)) {
        reg::Key k;
        reg::KeyInfo info;
        if (registry_->open_key(p, k) != reg::Status::ok || registry_->query_key(k, info) != reg::Status::ok)
            return;
        if (info.subkeys != 0 || info.values != 0)
            return;
        if (!delete_tree(p))
            return;
    }
}

// Returns a new name for a moved file, built from the process id and a counter so that names do
// not repeat within a journal.
std::string Journal::backup_path()
{
    if (backup_dir_.empty()) {
        DWORD error = 0;
        std::string c = qvwin::host_path("C:\\", true, error);
        backup_dir_ = (fs::path(c) / "Config.Msi").string();
    }
    std::error_code ec;
    if (!fs::exists(backup_dir_, ec)) {
        fs::create_directories(backup_dir_, ec);
        std::string dir = backup_dir_;
        // Listed before the files that go into it. The commit walks the list backwards, so the
        // directory's turn comes when those files are gone.
        backups_.push_back(dir); // removed at the end, emptied first
    }
    return backup_dir_ + "/" + std::to_string(getpid()) + "_" + std::to_string(++backup_count_) + ".rbf";
}

// Moves an existing file aside, then writes the new one under its name. If writing fails, the
// partial file is deleted and the old one moved back, and no undo is recorded.
bool Journal::write_file(const std::string &host, const std::string &bytes, bool executable)
{
    std::error_code ec;
    std::string saved;
    if (fs::exists(host, ec)) {
        saved = backup_path();
        fs::rename(host, saved, ec);
        if (ec)
            return false;
    }
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            fs::remove(host, ec);
            if (!saved.empty())
                fs::rename(saved, host, ec);
            return false;
        }
    }
    if (executable)
        fs::permissions(host, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
    // The new file has to go before the old one is renamed back. When nothing was replaced,
    // `saved` is empty and removal is the whole undo.
    undo_.push_back([host, saved] {
        std::error_code e;
        fs::remove(host, e);
        if (!saved.empty())
            fs::rename(saved, host, e);
    });
    if (!saved.empty())
        backups_.push_back(saved);
    return true;
}

bool Journal::remove_file(const std::string &host)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing is still found
    // and moved aside.
    if (!fs::exists(fs::symlink_status(host, ec)))
        return true;
    std::string saved = backup_path();
    fs::rename(host, saved, ec);
    if (ec)
        return false;
    backups_.push_back(saved);
    undo_.push_back([host, saved] {
        std::error_code e;
        fs::rename(saved, host, e);
    });
    return true;
}

bool Journal::make_directories(const std::string &host)
{
    std::error_code ec;
    std::vector<fs::path> made;
    // Collects the missing directories from the deepest up to the first that exists; the check for
    // a path that is its own parent stops the climb at the root.
    for (fs::path p = host; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // Goes from the outermost directory inwards. A false result without an error means that
        // the directory is there already, as happens for the second of `/a/b` and `/a/b/`.
        if (!fs::create_directory(*it, ec) && ec)
            return false;
        std::string dir = it->string();
        undo_.push_back([dir] {
            std::error_code e;
            fs::remove(dir, e); // only when empty
        });
    }
    return true;
}

// False also covers a directory that is missing or not empty, unlike remove_file(), where a
// missing file is a success.
bool Journal::remove_empty_directory(const std::string &host)
{
    std::error_code ec;
    if (!fs::is_directory(host, ec) || !fs::is_empty(host, ec))
        return false;
    if (!fs::remove(host, ec))
        return false;
    undo_.push_back([host] {
        std::error_code e;
        fs::create_directory(host, e);
    });
    return true;
}

void Journal::rollback()
{
    while (!undo_.empty()) {
        // Taken off the list before it runs, so a step that pushes another undo does not disturb
        // the one in progress.
        auto f = std::move(undo_.back());
        undo_.pop_back();
        f();
    }
    // The renamed backups are back in place by now, so this finds nothing under their old names
    // and removes what is left, such as the backup directory.
    commit();
}

void Journal::commit()
{
    undo_.clear();
    std::error_code ec;
    for (auto it = backups_.rbegin(); it != backups_.rend(); ++it)
        fs::remove(*it, ec);
    backups_.clear();
    if (registry_)
        registry_->flush();
}

} // namespace qvmsi
