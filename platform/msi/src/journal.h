// What the script's operations changed, so that a failed installation can be
// taken back: each change of a registry value, key, file or folder records
// how to undo it. A rollback undoes them newest first; a commit forgets them
// and deletes the copies of replaced and removed files.
#pragma once

#include "qv/registry.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvmsi
{

class Journal
{
public:
    Journal();
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    bool ready() const { return registry_ != nullptr; }
    qv::reg::Registry &registry() { return *registry_; }

    // Registry changes by absolute path (\REGISTRY\MACHINE\...).
    bool create_key(const std::string &path);
    bool set_value(const std::string &path, const std::string &name, uint32_t type, const std::string &data);
    bool delete_value(const std::string &path, const std::string &name);
    // The key with everything below it; true when it was not there.
    bool delete_tree(const std::string &path);
    // Deletes the key if it has neither values nor subkeys, and its empty
    // parents up to (not including) `stop`.
    void prune(const std::string &path, const std::string &stop);

    // File changes by host path. A replaced or removed file is moved aside
    // (into `backups`) until the commit.
    bool write_file(const std::string &host, const std::string &bytes, bool executable);
    bool remove_file(const std::string &host);
    bool make_directories(const std::string &host);
    bool remove_empty_directory(const std::string &host);

    // A step of the caller's own (a rollback custom action) among the undos.
    void push(std::function<void()> undo) { undo_.push_back(std::move(undo)); }
    void rollback();
    void commit();

private:
    std::shared_ptr<qv::reg::Registry> registry_;
    std::vector<std::function<void()>> undo_;
    std::vector<std::string> backups_;
    std::string backup_dir_;
    int backup_count_ = 0;
    std::string backup_path();
};

} // namespace qvmsi
