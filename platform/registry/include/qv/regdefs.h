// Registry constants shared by the kernel half (nt/registry.h) and the Win32
// half (qvwin/winreg.h): value types, key-creation options and dispositions.
// Plain macros so that both C-style headers can include this one.
#pragma once

// Value types. A type is only a tag the writer chooses; data of any type is
// stored byte for byte.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Key-creation options.
#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L

// What a create call did.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Registry view selectors of the access mask (64-bit processes see the
// native view; the 32-bit view redirects HKLM\SOFTWARE to SOFTWARE\Wow6432Node).
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_RES 0x0300

// Longest key name component and value name, in UTF-16 code units.
#define QV_REG_MAX_KEY_NAME 255
#define QV_REG_MAX_VALUE_NAME 16383
