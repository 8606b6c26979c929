// The object namespace: a tree of directories whose entries name devices,
// drivers, symbolic links and further directories. Names compare without
// regard to case and keep the case they were created with. A symbolic link
// holds its target as text, resolved at each lookup, so a link may be made
// before its target exists. Every entry holds a reference on its object.
#include <map>
#include <new>

#include "iomgr_private.h"

namespace qv::io
{

namespace
{

struct Entry {
    std::u16string name;
    PVOID object;
};

struct Directory {
    std::map<std::u16string, Entry> entries; // by upper-cased name
    // The full name the directory was created under. object_path prefixes it to names given
    // relative to a handle, and close_directory_handle uses it to find the directory's own entry.
    std::u16string path;
    bool permanent = true;
    // Open handles, counted under nsLock apart from the object's references: the namespace entry
    // holds a reference but is not counted here. When the count falls to zero, a directory that is
    // not permanent leaves the namespace.
    LONG handles = 0;
};

struct SymbolicLink {
    std::u16string target;
    std::u16string path;
};

// Runs just the destructor, since new_directory built the body with placement new in memory that
// QvkObjectCreate allocated and that is freed after this returns.
void delete_directory(PVOID object)
{
    static_cast<Directory *>(object)->~Directory();
}
void delete_link(PVOID object)
{
    static_cast<SymbolicLink *>(object)->~SymbolicLink();
}

OBJECT_TYPE directoryType = {"Directory", delete_directory};
OBJECT_TYPE linkType = {"SymbolicLink", delete_link};

// Guards every directory's entries. Lookups and changes run at PASSIVE_LEVEL.
std::mutex nsLock;
Directory *root = nullptr;

// Passes ob_lookup makes before it gives up, so links that form a loop, such as \A to \B and \B to
// \A, end in STATUS_OBJECT_PATH_NOT_FOUND. The last pass must itself succeed, which leaves room
// for 31 redirects.
constexpr int kMaxLinkDepth = 32;

bool is_directory(PVOID object)
{
    return QvkObjectType(object) == &directoryType;
}
bool is_link(PVOID object)
{
    return QvkObjectType(object) == &linkType;
}

// Splits "\a\b\c" into components; false for a path that is not absolute or
// has an empty component.
bool split(std::u16string_view path, std::vector<std::u16string_view> &parts)
{
    parts.clear();
    if (path.empty() || path[0] != u'\\')
        return false;
    if (path.size() == 1)
        return true;
    size_t pos = 1;
    while (true) {
        size_t next = path.find(u'\\', pos);
        std::u16string_view part = path.substr(pos, next == std::u16string_view::npos ? next : next - pos);
        // Catches doubled and trailing backslashes alike: for "\a\" the second search starts at
        // position 3, the end of the text, and yields an empty part.
        if (part.empty())
            return false;
        parts.push_back(part);
        if (next == std::u16string_view::npos)
            return true;
        pos = next + 1;
    }
}

// Gives each part from index from onwards a leading backslash, so the result can be appended
// straight to a link target: a, b, c from 1 give "\b\c". Past the last part the result is empty.
std::u16string join(const std::vector<std::u16string_view> &parts, size_t from)
{
    std::u16string out;
    for (size_t i = from; i < parts.size(); i++) {
        out += u'\\';
        out += parts[i];
    }
    return out;
}

enum class Walk { Found, Redirect, Failed };

// One pass over a path with nsLock held.
Walk walk(std::u16string_view path, bool openLink, PVOID *object, std::u16string *remainder,
          std::u16string *redirect, NTSTATUS *status)
{
    std::vector<std::u16string_view> parts;
    if (!split(path, parts)) {
        *status = STATUS_OBJECT_NAME_INVALID;
        return Walk::Failed;
    }
    PVOID current = root;
    for (size_t i = 0; i < parts.size(); i++) {
        // The cast holds because current starts as the root and moves on in mid-path just to
        // entries that are directories.
        auto *dir = static_cast<Directory *>(current);
        auto it = dir->entries.find(upcase(parts[i]));
        bool last = i + 1 == parts.size();
        if (it == dir->entries.end()) {
            *status = last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            return Walk::Failed;
        }
        PVOID next = it->second.object;
        if (is_link(next) && (!last || !openLink)) {
            *redirect = static_cast<SymbolicLink *>(next)->target + join(parts, i + 1);
            return Walk::Redirect;
        }
        if (is_directory(next)) {
            current = next;
            continue;
        }
        // A device ends the walk even with components left over: "\Device\Disk0\dir\f" gives the
        // device and the remainder "\dir\f". A caller that passes no remainder gets a failure for
        // such a path.
        if (is_device(next)) {
            if (remainder != nullptr)
                *remainder = join(parts, i + 1);
            else if (!last) {
                *status = STATUS_OBJECT_PATH_NOT_FOUND;
                return Walk::Failed;
            }
            // Taken while nsLock is still held, so ob_remove cannot erase the entry and drop its
            // reference before the caller has one of its own.
            ObReferenceObject(next);
            *object = next;
            return Walk::Found;
        }
        if (!last) {
            *status = STATUS_OBJECT_PATH_NOT_FOUND;
            return Walk::Failed;
        }
        current = next;
    }
    ObReferenceObject(current);
    *object = current;
    if (remainder != nullptr)
        remainder->clear();
    return Walk::Found;
}

// The parent directory and leaf name of a path to create; the directory comes
// back referenced.
NTSTATUS resolve_parent(std::u16string_view path, Directory **parent, std::u16string *leaf)
{
    if (path.size() < 2 || path[0] != u'\\' || path.back() == u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    // "\Device\Foo" splits at position 7 into "\Device" and "Foo". For "\Foo" the slash is at 0
    // and the parent text would be empty, so the root path takes its place.
    size_t slash = path.rfind(u'\\');
    *leaf = std::u16string(path.substr(slash + 1));
    std::u16string parentPath(slash == 0 ? std::u16string_view(u"\\") : path.substr(0, slash));
    PVOID object;
    NTSTATUS status = ob_lookup(parentPath, false, &object, nullptr);
    // The name missing at the end of the parent path is an intermediate directory of the caller's
    // longer path, hence the other status.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        status = STATUS_OBJECT_PATH_NOT_FOUND;
    if (!NT_SUCCESS(status))
        return status;
    if (!is_directory(object)) {
        ObDereferenceObject(object);
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    *parent = static_cast<Directory *>(object);
    return STATUS_SUCCESS;
}

NTSTATUS new_directory(std::u16string_view path, bool permanent, Directory **out)
{
    PVOID body;
    NTSTATUS status = QvkObjectCreate(&directoryType, sizeof(Directory), &body);
    if (!NT_SUCCESS(status))
        return status;
    auto *dir = ::new (body) Directory;
    dir->path = std::u16string(path);
    dir->permanent = permanent;
    *out = dir;
    return STATUS_SUCCESS;
}

// The full path a name given with an optional root directory handle stands for.
NTSTATUS object_path(POBJECT_ATTRIBUTES attributes, std::u16string &path)
{
    if (attributes == NULL || attributes->ObjectName == NULL)
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view name = view(attributes->ObjectName);
    if (attributes->RootDirectory == NULL) {
        path = std::u16string(name);
        return STATUS_SUCCESS;
    }
    PVOID object;
    if (QvkHandleKind(attributes->RootDirectory) != QVK_HANDLE_DIRECTORY ||
        !NT_SUCCESS(QvkHandleLookup(attributes->RootDirectory, QVK_HANDLE_DIRECTORY, &object)))
        return STATUS_INVALID_HANDLE;
    if (name.empty() || name[0] == u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    auto *dir = static_cast<Directory *>(object);
    // The root's path already ends in a backslash. "Foo" under a handle on "\Device" gives
    // "\Device\Foo", and under a handle on "\" gives "\Foo", without the doubled backslash that
    // split refuses.
    path = dir->path == u"\\" ? u"\\" + std::u16string(name) : dir->path + u"\\" + std::u16string(name);
    return STATUS_SUCCESS;
}

void close_directory_handle(PVOID object)
{
    auto *dir = static_cast<Directory *>(object);
    bool remove;
    {
        std::lock_guard<std::mutex> guard(nsLock);
        // Decided under the lock but acted on after it, because ob_remove locks nsLock itself and
        // std::mutex is not recursive. The handle's reference keeps dir and its path alive until
        // the end.
        remove = --dir->handles == 0 && !dir->permanent;
    }
    if (remove)
        ob_remove(dir->path, dir);
    ObDereferenceObject(dir);
}

// Drops every entry of a directory tree (shutdown).
void clear(Directory *dir, std::vector<PVOID> &released)
{
    // Nothing is dereferenced here, since the caller holds nsLock and a last dereference can run a
    // delete procedure. Children are pushed before their directory, so ob_shutdown releases them
    // first.
    for (auto &[key, entry] : dir->entries) {
        if (is_directory(entry.object))
            clear(static_cast<Directory *>(entry.object), released);
        released.push_back(entry.object);
    }
    dir->entries.clear();
}

NTSTATUS insert_link(std::u16string_view path, std::u16string_view target)
{
    PVOID body;
    NTSTATUS status = QvkObjectCreate(&linkType, sizeof(SymbolicLink), &body);
    if (!NT_SUCCESS(status))
        return status;
    auto *link = ::new (body) SymbolicLink;
    link->target = std::u16string(target);
    link->path = std::u16string(path);
    // ob_insert takes a reference of its own. Dropping the creation reference therefore leaves the
    // entry's on success and deletes the link on failure.
    status = ob_insert(path, link);
    ObDereferenceObject(link);
    return status;
}

} // namespace

POBJECT_TYPE DirectoryType = &directoryType;
POBJECT_TYPE SymbolicLinkType = &linkType;

NTSTATUS ob_lookup(std::u16string_view path, bool openLink, PVOID *object, std::u16string *remainder)
{
    *object = nullptr;
    std::u16string current(path);
    for (int depth = 0; depth < kMaxLinkDepth; depth++) {
        std::u16string redirect;
        NTSTATUS status = STATUS_SUCCESS;
        Walk result;
        {
            std::lock_guard<std::mutex> guard(nsLock);
            if (root == nullptr)
                return STATUS_OBJECT_PATH_NOT_FOUND;
            result = walk(current, openLink, object, remainder, &redirect, &status);
        }
        if (result == Walk::Found)
            return STATUS_SUCCESS;
        if (result == Walk::Failed)
            return status;
        // walk reads views into current while it builds the new path, so the redirect is kept in a
        // separate string and moved over once walk has returned.
        current = std::move(redirect);
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS ob_insert(std::u16string_view path, PVOID object)
{
    Directory *parent;
    std::u16string leaf;
    NTSTATUS status = resolve_parent(path, &parent, &leaf);
    if (!NT_SUCCESS(status))
        return status;
    {
        std::lock_guard<std::mutex> guard(nsLock);
        // try_emplace leaves an existing entry untouched. Because the key is upper-cased, adding
        // "\Device\foo" after "\Device\Foo" is a collision.
        auto [it, inserted] = parent->entries.try_emplace(upcase(leaf), Entry{leaf, object});
        status = inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
        if (inserted)
            ObReferenceObject(object);
    }
    ObDereferenceObject(parent);
    return status;
}

void ob_remove(std::u16string_view path, PVOID object)
{
    Directory *parent;
    std::u16string leaf;
    if (!NT_SUCCESS(resolve_parent(path, &parent, &leaf)))
        return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(nsLock);
        auto it = parent->entries.find(upcase(leaf));
        // Comparing the object as well as the name spares a different object that has since been
        // inserted under the same name.
        if (it != parent->entries.end() && it->second.object == object) {
            parent->entries.erase(it);
            removed = true;
        }
    }
    ObDereferenceObject(parent);
    if (removed)
        ObDereferenceObject(object);
}

void ob_initialize()
{
    {
        std::lock_guard<std::mutex> guard(nsLock);
        if (root != nullptr)
            return;
    }
    Directory *dir;
    if (!NT_SUCCESS(new_directory(u"\\", true, &dir)))
        QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "no memory for the object namespace", 0, 0, 0, 0);
    {
        std::lock_guard<std::mutex> guard(nsLock);
        // The root must be in place before the loop below, because ob_insert finds each parent by
        // a lookup that starts here.
        root = dir;
    }
    for (std::u16string_view name : {u"\\Device", u"\\Driver", u"\\??", u"\\Callback"}) {
        Directory *child;
        if (!NT_SUCCESS(new_directory(name, true, &child)) || !NT_SUCCESS(ob_insert(name, child)))
            QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "cannot build the object namespace", 0, 0, 0, 0);
        ObDereferenceObject(child);
    }
    insert_link(u"\\DosDevices", u"\\??");
    insert_link(u"\\GLOBAL??", u"\\??");
}

void ob_shutdown()
{
    std::vector<PVOID> released;
    Directory *old;
    {
        std::lock_guard<std::mutex> guard(nsLock);
        old = root;
        // From here on lookups fail with STATUS_OBJECT_PATH_NOT_FOUND. The collected references
        // are dropped once the lock is released, and objects that others still reference live on.
        root = nullptr;
        if (old != nullptr)
            clear(old, released);
    }
    for (PVOID object : released)
        ObDereferenceObject(object);
    if (old != nullptr)
        ObDereferenceObject(old);
}

} // namespace qv::io

using namespace qv::io;

NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    if (DirectoryHandle == NULL)
        return STATUS_INVALID_PARAMETER;
    *DirectoryHandle = NULL;
    std::u16string path;
    NTSTATUS status = object_path(ObjectAttributes, path);
    if (!NT_SUCCESS(status))
        return status;
    bool permanent = (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0;
    Directory *dir = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    PVOID existing;
    // With openLink true an existing symbolic link of this name is a collision, even with
    // OBJ_OPENIF, instead of opening the directory it points to.
    if (NT_SUCCESS(ob_lookup(path, true, &existing, nullptr))) {
        if (!(ObjectAttributes->Attributes & OBJ_OPENIF) || !is_directory(existing)) {
            ObDereferenceObject(existing);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        dir = static_cast<Directory *>(existing);
        result = STATUS_OBJECT_NAME_EXISTS;
    } else {
        status = new_directory(path, permanent, &dir);
        if (!NT_SUCCESS(status))
            return status;
        status = ob_insert(path, dir);
        if (status == STATUS_OBJECT_NAME_COLLISION && (ObjectAttributes->Attributes & OBJ_OPENIF)) {
            // Another thread made it first: open that one.
            ObDereferenceObject(dir);
            return ZwCreateDirectoryObject(DirectoryHandle, DesiredAccess, ObjectAttributes);
        }
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(dir);
            return status;
        }
    }
    {
        std::lock_guard<std::mutex> guard(nsLock);
        dir->handles++;
        // Opening with OBJ_PERMANENT can make an existing directory permanent; opening without it
        // leaves the flag as it was.
        if (permanent)
            dir->permanent = true;
    }
    // The handle owns the reference we hold.
    status = QvkHandleCreate(QVK_HANDLE_DIRECTORY, dir, close_directory_handle, DirectoryHandle);
    if (!NT_SUCCESS(status)) {
        // Takes back the handle count, removes a temporary directory that has no other handle, and
        // drops the reference the handle would have owned.
        close_directory_handle(dir);
        return status;
    }
    return result;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle)
{
    PVOID object;
    if (QvkHandleKind(Handle) != QVK_HANDLE_DIRECTORY ||
        !NT_SUCCESS(QvkHandleLookup(Handle, QVK_HANDLE_DIRECTORY, &object)))
        return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(nsLock);
    // Nothing is removed yet: close_directory_handle reads this flag when the last handle closes.
    static_cast<Directory *>(object)->permanent = false;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    if (SymbolicLinkName == NULL || DeviceName == NULL || view(DeviceName).empty())
        return STATUS_INVALID_PARAMETER;
    return insert_link(view(SymbolicLinkName), view(DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    if (SymbolicLinkName == NULL)
        return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::u16string_view path = view(SymbolicLinkName);
    // openLink must be true here, or the lookup would go on to the link's target and the is_link
    // test would refuse it.
    NTSTATUS status = ob_lookup(path, true, &object, nullptr);
    if (!NT_SUCCESS(status))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!is_link(object)) {
        ObDereferenceObject(object);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The lookup may have reached the link through other links: remove it
    // under the path it was created with.
    ob_remove(static_cast<SymbolicLink *>(object)->path, object);
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}
