// The driver image: opened as the driver loader opens drivers, it shows the
// exports of its map and nothing of its own build of the base core.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace image_test
{
namespace
{

const std::set<std::string> kExports = {
    "QvMessageTable",           "OxavMpxLogPlatfEvent",
    "MpxWinGetRegistryInteger", "MpxWinGetRegistryString",
    "MpxWinGetRegistryValue",   "MpxWinGetRegistryMultiString",
    "MpxWinSetRegistryInteger", "DriverEntry",
    "MpxDriverInitialized",     "ZxDsmLamRegister",
    "ZxDsmLamUnregister",       "ZxDsmLamQueryUnregister",
    "ZxDsmLamCancelUnregister",
};

// The defined global symbols of the image's dynamic symbol table, less the
// linker's own markers.
std::set<std::string> DefinedDynamicSymbols(const char *path)
{
    std::set<std::string> names;
    int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return names;
    struct stat st {
    };
    ::fstat(fd, &st);
    void *map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return names;
    auto *base = static_cast<const char *>(map);
    auto *header = reinterpret_cast<const Elf64_Ehdr *>(base);
    auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
    for (int i = 0; i < header->e_shnum; i++) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const char *strings = base + sections[sections[i].sh_link].sh_offset;
        auto *symbols = reinterpret_cast<const Elf64_Sym *>(base + sections[i].sh_offset);
        size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 1; s < count; s++) {
            unsigned bind = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            std::string name = strings + symbols[s].st_name;
            if (name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
                name == "__bss_start")
                continue;
            names.insert(name);
        }
    }
    ::munmap(map, st.st_size);
    return names;
}

TEST(OxavMpxImage, LoadsAndFindsEveryExport)
{
    void *image = ::dlopen(OXAVMPX_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << ::dlerror();
    for (const std::string &name : kExports)
        EXPECT_NE(::dlsym(image, name.c_str()), nullptr) << name;
    // The core the image carries is its own: none of it is reachable by name.
    for (const char *name : {"_Z13ZarvoPrimInitv", "_Z9ZarvoInitv", "ZarvoPrimInit", "zarvoLock",
                             "_Z21ZxRegisterModuleForLogPKcPFP11LogSettingsS0_EPFP15ZxEventLogTableS0_E"})
        EXPECT_EQ(::dlsym(image, name), nullptr) << name;
    ::dlclose(image);
}

TEST(OxavMpxImage, ExportsNothingButItsMap)
{
    EXPECT_EQ(DefinedDynamicSymbols(OXAVMPX_PATH), kExports);
}

} // namespace
} // namespace image_test
