// The C run-time's file calls as programs make them on the machine's drive
// paths ("C:\dir\name"): fopen, remove, rename and _chmod. Other paths go to
// the host's C library unchanged. A file that calls them by their run-time
// names defines QVWIN_CRT_NAMES before including this header (after
// <stdio.h>, and after any C++ header whose own remove or rename the names
// would hide).
#pragma once

#include <stdio.h>

#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IFDIR 0x4000
#define _S_IFREG 0x8000

#ifdef __cplusplus
extern "C" {
#endif

// Opening for writing, appending or update refuses a read-only file (EACCES);
// "t" in the mode is the text mode of the run-time and means nothing here.
FILE *QvCrtFopen(const char *path, const char *mode);
// EACCES for a read-only file.
int QvCrtRemove(const char *path);
// As the run-time's: an existing target is never replaced (EACCES).
int QvCrtRename(const char *oldPath, const char *newPath);
// The status of a file as the run-time's _stat gives it: st_mode (_S_IFREG
// or _S_IFDIR with _S_IREAD and, unless read-only, _S_IWRITE) and st_size.
// -1 with errno (ENOENT for no such file or directory, EINVAL for a null
// argument) when it fails.
struct _stat {
    unsigned short st_mode;
    long long st_size;
};
int _stat(const char *path, struct _stat *buffer);
// _S_IWRITE in `mode` makes the file writable, else it becomes read-only;
// ENOENT when there is no such file.
int _chmod(const char *path, int mode);

#ifdef __cplusplus
}
#endif

#ifdef QVWIN_CRT_NAMES
#define fopen(path, mode) QvCrtFopen(path, mode)
#define remove(path) QvCrtRemove(path)
#define rename(oldPath, newPath) QvCrtRename(oldPath, newPath)
#endif
