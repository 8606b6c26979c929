// Volume handles (see volume_file.h). The volume's extents are found when
// it is opened: a basic volume is one partition of one disk.
#include "volume_file.h"

#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/ntddvol.h"
#include "qvwin/qvvolumes.h"
#include "qvwin/winerror.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace qvwin
{
namespace
{

// Keeps the extents found at open time, so volume_ioctl answers from this copy and does not read
// the disk layouts again.
class VolumeFile : public HandleObject
{
public:
    std::vector<DISK_EXTENT> extents;
};

} // namespace

// Only the path's case is folded, so the prefix must stay in lower case. A path that ends right at
// the brace is refused, and what follows the brace is not checked here.
bool is_volume_path(std::string_view path)
{
    const std::string_view prefix = "\\\\?\\volume{";
    if (path.size() <= prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[i])) != prefix[i])
            return false;
    return true;
}

HANDLE volume_open(std::string_view path, DWORD disposition)
{
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    MountedVolume volume;
    if (!find_mounted_volume(path, volume)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool denied = false;
    auto file = std::make_shared<VolumeFile>();
    // A disk is matched by its signature and a partition by its starting offset, the pair the
    // mounted volume carries. The scan does not stop at a hit, so each match adds an extent.
    for (const DiskLayout &disk : disk_layouts(&denied)) {
        if (disk.signature != volume.signature)
            continue;
        for (const MbrPartition &p : disk.partitions)
            if (p.offset == volume.offset) {
                DISK_EXTENT extent{};
                extent.DiskNumber = disk.disk;
                extent.StartingOffset.QuadPart = static_cast<int64_t>(p.offset);
                extent.ExtentLength.QuadPart = static_cast<int64_t>(p.length);
                file->extents.push_back(extent);
            }
    }
    if (file->extents.empty()) {
        // A refused disk counts only when no match was found: the partition might lie on that
        // disk, so the caller hears of the refusal and not of a missing volume.
        SetLastError(denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(file);
}

BOOL volume_ioctl(HANDLE handle, DWORD code, LPVOID out, DWORD outLength, LPDWORD returned, bool *handled)
{
    // For a handle of another kind *handled is false and this function sets no error of its own,
    // so the caller can try elsewhere.
    auto file = handle_lookup_as<VolumeFile>(handle);
    *handled = file != nullptr;
    if (!file)
        return FALSE;
    if (returned)
        *returned = 0;
    if (code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    constexpr DWORD head = offsetof(VOLUME_DISK_EXTENTS, Extents);
    if (!out || outLength < head) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto *answer = static_cast<VOLUME_DISK_EXTENTS *>(out);
    // The count is stored before the size check because a caller whose buffer is too small needs
    // it to size the next call; only the head is then reported as returned.
    answer->NumberOfDiskExtents = static_cast<DWORD>(file->extents.size());
    DWORD needed = static_cast<DWORD>(head + file->extents.size() * sizeof(DISK_EXTENT));
    if (outLength < needed) {
        if (returned)
            *returned = head;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(answer->Extents, file->extents.data(), file->extents.size() * sizeof(DISK_EXTENT));
    if (returned)
        *returned = needed;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace qvwin
