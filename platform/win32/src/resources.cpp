// Resources of images: the section ".qvrsrc" read from the image file (an
// ELF file), libraries loaded as data files, strings, icons, bitmaps, the
// dialogs handed to the dialog host and the version values.
//
// A section is checked whole when it is read (magic, version, every entry
// inside it); a damaged one is refused then, so no later call follows a bad
// offset.
#include "drive_path.h"
#include "gdi_internal.h"
#include "resource_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/resource_format.h"
#include "qvwin/resources.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <elf.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvwin::resources
{
namespace
{

// Little-endian read at any alignment: bytes 34 12 give 0x1234. The casts to uint8_t keep a byte
// of 0x80 or more from being sign-extended. Nothing is checked here, so the caller must know that
// at + 1 lies inside b.
uint16_t get16(const std::string &b, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// The upper half is widened before the shift; otherwise a half of 0x8000 or more would be shifted
// into the sign bit of an int. The caller must have checked four bytes.
uint32_t get32(const std::string &b, size_t at)
{
    return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16);
}

// The offsets in entries count from the start of bytes, header included. Resource handles point
// into entries and loaded data into bytes, so neither may change once the section has been parsed.
struct Section {
    std::string bytes;
    std::vector<QvResourceEntry> entries;
};

// A data file's module: what its handle points at.
struct DataModule {
    uint32_t magic = 0x51564446; // "QVDF"
    std::string name;            // the file name, for icon names
    Section section;
};

// State shared by the functions here, guarded by lock. Data files are held by pointer because the
// address of the DataModule is the HMODULE given out, and it must not move when the vector grows.
// The program's own section is read on first use, and selfError remembers how that went.
struct Modules {
    std::mutex lock;
    std::vector<std::unique_ptr<DataModule>> data;
    bool selfRead = false;
    DWORD selfError = 0;
    Section self;
    std::map<HMODULE, DataModule> images; // libraries loaded to run, read as they load
};

// Created on first call and not deleted, so it can still be used by code that runs while static
// objects are being destroyed at exit.
Modules &modules()
{
    static auto *m = new Modules;
    return *m;
}

// Checks the section's bytes and fills its entries: false when damaged.
bool parse_section(Section &s)
{
    const std::string &b = s.bytes;
    // The header is 12 bytes: magic at 0, version at 4, entry count at 8. The size test comes
    // first because get32 does not check its reads.
    if (b.size() < 12 || b.compare(0, 4, QV_RESOURCE_MAGIC) != 0 || get32(b, 4) != QV_RESOURCE_VERSION)
        return false;
    uint32_t count = get32(b, 8);
    // Dividing the space that is left, instead of multiplying count, means a huge count cannot
    // overflow, and the loop below can read each entry without further checks.
    if (count > (b.size() - 12) / sizeof(QvResourceEntry))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = 12 + i * sizeof(QvResourceEntry);
        QvResourceEntry e{get16(b, at),     get16(b, at + 2), get16(b, at + 4), 0,
                          get32(b, at + 8), get32(b, at + 12)};
        // Comparing the size with what remains after the offset avoids a sum that could wrap. In a
        // section of 100 bytes, offset 90 with size 10 passes and size 11 fails.
        if (e.offset > b.size() || e.size > b.size() - e.offset)
            return false;
        s.entries.push_back(e);
    }
    return true;
}

// Reads the section of an ELF image file: 0, ERROR_MOD_NOT_FOUND or
// ERROR_BAD_EXE_FORMAT. An image without the section has no resources.
DWORD read_image(const std::string &hostPath, Section &out)
{
    std::ifstream in(hostPath, std::ios::binary);
    if (!in)
        return ERROR_MOD_NOT_FOUND;
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64)
        return ERROR_BAD_EXE_FORMAT;
    Elf64_Ehdr h;
    memcpy(&h, file.data(), sizeof h);
    // The section header table must lie inside the file, again tested by subtraction once the
    // offset is known to fit. A file without section headers is refused as well, since its name
    // index cannot be below a count of 0.
    if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shoff > file.size() ||
        static_cast<uint64_t>(h.e_shnum) * sizeof(Elf64_Shdr) > file.size() - h.e_shoff ||
        h.e_shstrndx >= h.e_shnum)
        return ERROR_BAD_EXE_FORMAT;
    // Copied out with memcpy because a header's position in the string need not be aligned for
    // Elf64_Shdr.
    auto header = [&](size_t i) {
        Elf64_Shdr s;
        memcpy(&s, file.data() + h.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    Elf64_Shdr names = header(h.e_shstrndx);
    if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset)
        return ERROR_BAD_EXE_FORMAT;
    for (size_t i = 0; i < h.e_shnum; ++i) {
        Elf64_Shdr s = header(i);
        if (s.sh_name >= names.sh_size)
            return ERROR_BAD_EXE_FORMAT;
        const char *name = file.data() + names.sh_offset + s.sh_name;
        size_t room = names.sh_size - s.sh_name;
        // strnlen returning room means the name has no terminator inside the name table. That has
        // to be ruled out before strcmp, which would read on past the table.
        if (strnlen(name, room) == room || strcmp(name, QV_RESOURCE_SECTION) != 0)
            continue;
        // A SHT_NOBITS section occupies no bytes in the file, so its offset and size describe
        // nothing that could be read.
        if (s.sh_type == SHT_NOBITS || s.sh_offset > file.size() || s.sh_size > file.size() - s.sh_offset)
            return ERROR_BAD_EXE_FORMAT;
        out.bytes = file.substr(s.sh_offset, s.sh_size);
        return parse_section(out) ? 0 : ERROR_BAD_EXE_FORMAT;
    }
    return 0;
}

// Both separators count: "C:\app/res.dll" gives "res.dll", and a path without one is returned
// whole.
std::string file_name(const std::string &path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so a char has to go through
    // unsigned char first.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The section of a module; null with the error set. Caller holds the lock.
const Section *section_of(HMODULE module, std::string *name)
{
    Modules &m = modules();
    for (auto &d : m.data)
        if (reinterpret_cast<HMODULE>(d.get()) == module) {
            if (name)
                *name = d->name;
            return &d->section;
        }
    if (!module || module == GetModuleHandleA(nullptr)) {
        // selfRead is set whether or not the read worked, so a failure is kept and reported again
        // without reading the file a second time.
        if (!m.selfRead) {
            m.selfError = read_image("/proc/self/exe", m.self);
            m.selfRead = true;
        }
        if (name)
            *name = "self";
        if (m.selfError) {
            SetLastError(m.selfError);
            return nullptr;
        }
        return &m.self;
    }
    auto it = m.images.find(module);
    if (it != m.images.end()) {
        if (name)
            *name = it->second.name;
        return &it->second.section;
    }
    // LoadStringA tests for this very code to turn to a library's exported string table, so
    // changing it would cut off that path.
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
}

// Caller holds the lock.
const QvResourceEntry *find_entry(const Section &s, WORD type, WORD id, WORD language, DWORD &error)
{
    // An exact language match wins at once. Language 0 also accepts the first entry of another
    // language: with entries for 1033 and 1031 in that order, 0 finds 1033, 1031 finds its own,
    // and 1036 fails with the language error. The two flags record how far the search got, to
    // choose the error.
    bool typeSeen = false, nameSeen = false;
    const QvResourceEntry *any = nullptr;
    for (const QvResourceEntry &e : s.entries) {
        if (e.type != type)
            continue;
        typeSeen = true;
        if (e.id != id)
            continue;
        nameSeen = true;
        if (e.language == language)
            return &e;
        if (!any)
            any = &e;
    }
    if (language == 0 && any)
        return any;
    error = !typeSeen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
            : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                        : ERROR_RESOURCE_LANG_NOT_FOUND;
    return nullptr;
}

// A resource's bytes; false with the error set.
bool bytes_of(HMODULE module, WORD type, WORD id, std::string &out, std::string *moduleName)
{
    // The bytes are copied out under the lock, so the caller can decode them after it is released,
    // even if the module is freed meanwhile.
    std::lock_guard<std::mutex> hold(modules().lock);
    const Section *s = section_of(module, moduleName);
    if (!s)
        return false;
    DWORD error = 0;
    const QvResourceEntry *e = find_entry(*s, type, id, 0, error);
    if (!e) {
        SetLastError(error);
        return false;
    }
    out = s->bytes.substr(e->offset, e->size);
    return true;
}

// Decodes one image of an icon file (BITMAPINFOHEADER, palette, colours and
// the AND mask, or 32-bit colours): false when damaged.
bool decode_icon_image(const std::string &b, size_t at, size_t size, gdi::Picture &p)
{
    if (size < 40 || at > b.size() || size > b.size() - at || get32(b, at) < 40)
        return false;
    int32_t width = static_cast<int32_t>(get32(b, at + 4));
    // The height stored in an icon covers the colour rows and the mask rows together, so 64 stands
    // for an image 32 high. Negative heights end up refused below.
    int32_t height = static_cast<int32_t>(get32(b, at + 8)) / 2;
    uint16_t bits = get16(b, at + 14);
    uint32_t used = get32(b, at + 32);
    if (width <= 0 || width > 256 || height <= 0 || height > 256 ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 32))
        return false;
    // A palette count of 0 means the full palette for the depth, 16 colours at 4 bits. Images of
    // 32 bits have no palette.
    size_t colours = bits <= 8 ? (used ? used : 1u << bits) : 0;
    size_t palette = at + get32(b, at);
    size_t pixels = palette + colours * 4;
    // Rows are padded to whole 32-bit words. At 17 pixels and 4 bits, a colour row has 68 bits and
    // takes 12 bytes; the mask row has 17 bits and takes 4.
    size_t colourRow = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    size_t maskRow = ((static_cast<size_t>(width) + 31) / 32) * 4;
    size_t mask = pixels + colourRow * height;
    // The mask is the last part of the image, so this one test also bounds the palette and the
    // pixel rows before it. It applies to 32-bit images too.
    if (mask + maskRow * height > at + size)
        return false;
    p.width = width;
    p.height = height;
    p.pixels.assign(static_cast<size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom up: y = 0, the top of the picture, reads the last row of the
        // colours and of the mask.
        size_t row = pixels + colourRow * (height - 1 - y);
        size_t mrow = mask + maskRow * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            DWORD argb;
            if (bits == 32) {
                argb = get32(b, row + x * 4);
            } else {
                // Within a byte the leftmost pixel has the highest bits: at 4 bits x = 0 takes the
                // upper half and x = 1 the lower, at 1 bit x = 0 takes bit 7.
                size_t index = bits == 8   ? static_cast<uint8_t>(b[row + x])
                               : bits == 4 ? (static_cast<uint8_t>(b[row + x / 2]) >> (x % 2 ? 0 : 4)) & 0xF
                                           : (static_cast<uint8_t>(b[row + x / 8]) >> (7 - x % 8)) & 1;
                // A palette may be shorter than the depth allows, so an index can point past it
                // even though the sizes were checked.
                if (index >= colours)
                    return false;
                argb = 0xFF000000u | (get32(b, palette + index * 4) & 0xFFFFFF);
            }
            // A set mask bit makes the pixel fully clear whatever its colour. Otherwise palette
            // colours are opaque and 32-bit pixels keep the alpha they were stored with.
            bool transparent = (static_cast<uint8_t>(b[mrow + x / 8]) >> (7 - x % 8)) & 1;
            p.pixels[static_cast<size_t>(y) * width + x] = transparent ? 0 : argb;
        }
    }
    return true;
}

HICON load_icon(HMODULE module, WORD id, int cx, int cy)
{
    std::string b, moduleName;
    if (!bytes_of(module, RT_GROUP_ICON_ID, id, b, &moduleName))
        return nullptr;
    // The resource is a whole icon file: a 6-byte header with the type at 2 and the image count at
    // 4, then 16 bytes for each image. The last test makes sure that all of these are present
    // before the loop reads them.
    if (b.size() < 6 || get16(b, 2) != 1 || get16(b, 4) == 0 || b.size() < 6 + 16u * get16(b, 4)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int count = get16(b, 4), best = 0, bestDistance = 1 << 30;
    // Picks the image whose size is nearest, adding the differences in width and height. A request
    // of 32x32 against 16x16 and 48x48 scores 32 for both, and the earlier one stays because only
    // a smaller distance replaces it. With cx and cy both 0 the loop is skipped and the first
    // image is used.
    for (int i = 0; i < count && (cx || cy); ++i) {
        int w = static_cast<uint8_t>(b[6 + 16 * i]), h = static_cast<uint8_t>(b[7 + 16 * i]);
        // Width and height are single bytes in the file, where 0 stands for 256.
        w = w ? w : 256;
        h = h ? h : 256;
        int distance = abs(w - (cx ? cx : w)) + abs(h - (cy ? cy : h));
        if (distance < bestDistance)
            best = i, bestDistance = distance;
    }
    gdi::Picture p;
    p.name = moduleName + "#" + std::to_string(id);
    // The image's byte count is at 8 in its 16-byte record and its offset, from the start of the
    // file, at 12. Both come from the resource and are checked by the decoder.
    if (!decode_icon_image(b, get32(b, 6 + 16 * best + 12), get32(b, 6 + 16 * best + 8), p)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return gdi::make_icon(std::move(p));
}

HBITMAP load_bitmap(HMODULE module, WORD id, UINT flags)
{
    std::string b, moduleName;
    if (!bytes_of(module, RT_BITMAP_ID, id, b, &moduleName))
        return nullptr;
    gdi::Picture p;
    p.name = moduleName + "#" + std::to_string(id);
    // A bitmap file: its header, then an icon image's layout without a mask.
    if (b.size() < 54) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int32_t width = static_cast<int32_t>(get32(b, 18)), height = static_cast<int32_t>(get32(b, 22));
    uint16_t bits = get16(b, 28);
    size_t data = get32(b, 10);
    // A negative height, which marks a bitmap stored top down, is refused, so the row order used
    // below holds.
    if (width <= 0 || width > 4096 || height <= 0 || height > 4096 || (bits != 24 && bits != 32)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Rows are padded to four bytes: three pixels of 24 bits are 9 bytes of data in a row of 12.
    size_t row = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    if (data > b.size() || row * height > b.size() - data) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    p.width = width;
    p.height = height;
    p.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Bytes come as blue, green, red. The fourth byte of a 32-bit pixel is ignored and the
            // pixel made opaque.
            size_t at = data + row * (height - 1 - y) + x * (bits / 8);
            p.pixels[static_cast<size_t>(y) * width + x] = 0xFF000000u | static_cast<uint8_t>(b[at]) |
                                                           (static_cast<uint8_t>(b[at + 1]) << 8) |
                                                           (static_cast<uint8_t>(b[at + 2]) << 16);
        }
    // The mask colour is the top left pixel's: every pixel of it turns clear.
    if (flags & LR_LOADTRANSPARENT) {
        // The colour has to be copied first, because the loop clears pixel 0 itself. Cleared
        // pixels are 0 and cannot be confused with the mask, whose alpha is 0xFF.
        DWORD mask = p.pixels[0];
        for (DWORD &px : p.pixels)
            if (px == mask)
                px = 0;
    }
    return gdi::make_bitmap(std::move(p));
}

// Reads a text stored as a 16-bit length and that many bytes, and moves at past it. When it does
// not fit, ok turns false and stays so, which lets callers read several texts and test once.
std::string take_text(const std::string &b, size_t &at, bool &ok)
{
    if (at + 2 > b.size()) {
        ok = false;
        return "";
    }
    size_t n = get16(b, at);
    at += 2;
    if (at + n > b.size()) {
        ok = false;
        return "";
    }
    std::string s = b.substr(at, n);
    at += n;
    return s;
}

} // namespace

bool free_data_module(HMODULE module)
{
    Modules &m = modules();
    std::lock_guard<std::mutex> hold(m.lock);
    for (auto it = m.data.begin(); it != m.data.end(); ++it)
        if (reinterpret_cast<HMODULE>(it->get()) == module) {
            // Destroys the section with the module, so resource handles and data pointers taken
            // from it must no longer be used.
            m.data.erase(it);
            return true;
        }
    m.images.erase(module);
    return false;
}

} // namespace qvwin::resources

using namespace qvwin::resources;

extern "C" HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD flags)
{
    // Any one of these flags means the file is only read for its resources and none of its code is
    // loaded.
    bool data =
        flags & (LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // Without a drive path there is no file to look for here: a library to run goes straight to
    // LoadLibraryA, and its resources are not recorded in images.
    if (!fileName || !qvwin::is_drive_path(fileName)) {
        if (!data)
            return LoadLibraryA(fileName);
        SetLastError(fileName ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // As LoadLibraryA finds it: the file itself, else "x.so" for "x.dll".
    std::string name = fileName;
    DWORD error = 0;
    std::string host = qvwin::host_path(name, false, error);
    // The extension is compared without regard to case and the rest of the name kept, so
    // "C:\app\RES.DLL" is tried as "C:\app\RES.so". The length test keeps both substr calls in
    // range.
    if (host.empty() && name.size() > 4 && lower(name.substr(name.size() - 4)) == ".dll")
        host = qvwin::host_path(name.substr(0, name.size() - 4) + ".so", false, error);
    if (host.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!data) {
        // Loaded before the lock is taken: the mutex is not recursive, so code run by the load
        // that asked for a resource would otherwise block forever.
        HMODULE m = LoadLibraryA(fileName);
        // Its resources, read from the same file.
        DataModule image;
        image.name = lower(file_name(name));
        // A failure to read the resources does not fail the load; the library is returned and
        // merely has no section recorded.
        if (m && read_image(host, image.section) == 0) {
            std::lock_guard<std::mutex> hold(modules().lock);
            modules().images[m] = std::move(image);
        }
        return m;
    }
    auto module = std::make_unique<DataModule>();
    module->name = lower(file_name(name));
    error = read_image(host, module->section);
    if (error) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(modules().lock);
    modules().data.push_back(std::move(module));
    // The handle is the address of the DataModule, which section_of compares against. The lock is
    // still held, so back() is the module just added.
    return reinterpret_cast<HMODULE>(modules().data.back().get());
}

namespace
{

// Resource handles point at the entry inside its section (a stable vector
// once read).
WORD int_name(LPCSTR name)
{
    // 0 means there is no usable number, so names given as strings and the number 0 are both
    // treated as not found by the callers.
    return IS_INTRESOURCE(name) ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)) : 0;
}

} // namespace

extern "C" HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language)
{
    if (!int_name(type) || !int_name(name)) {
        SetLastError(!int_name(type) ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(modules().lock);
    const Section *s = section_of(module, nullptr);
    if (!s)
        return nullptr;
    DWORD error = 0;
    const QvResourceEntry *e = find_entry(*s, int_name(type), int_name(name), language, error);
    if (!e)
        SetLastError(error);
    return reinterpret_cast<HRSRC>(const_cast<QvResourceEntry *>(e));
}

extern "C" HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // The two functions take type and name in opposite order. Language 0 accepts whatever language
    // the resource has.
    return FindResourceExA(module, type, name, 0);
}

namespace
{

// The section holding a found entry, or null; caller holds the lock.
const Section *holder(HMODULE module, HRSRC resource)
{
    const Section *s = section_of(module, nullptr);
    if (!s || s->entries.empty())
        return nullptr;
    auto *e = reinterpret_cast<const QvResourceEntry *>(resource);
    // A null handle, or one found in a different module, falls outside this module's entries and
    // is turned down before it is ever dereferenced.
    return e >= s->entries.data() && e < s->entries.data() + s->entries.size() ? s : nullptr;
}

} // namespace

extern "C" HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    std::lock_guard<std::mutex> hold(modules().lock);
    const Section *s = holder(module, resource);
    if (!s) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    auto *e = reinterpret_cast<const QvResourceEntry *>(resource);
    // Points straight into the module's section, without a copy, so the data lasts as long as the
    // module does and must not be freed on its own.
    return const_cast<char *>(s->bytes.data() + e->offset);
}

extern "C" void *LockResource(HGLOBAL data)
{
    // LoadResource has already returned the address of the bytes, so there is nothing left to do.
    return data;
}

extern "C" DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    std::lock_guard<std::mutex> hold(modules().lock);
    if (!holder(module, resource)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return reinterpret_cast<const QvResourceEntry *>(resource)->size;
}

extern "C" int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int max)
{
    if (!buffer || max <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Emptied at the start so that a failed lookup leaves the caller a valid empty string.
    buffer[0] = '\0';
    std::string text;
    if (id > 0xFFFF || !bytes_of(instance, RT_STRING_ID, static_cast<WORD>(id), text, nullptr)) {
        if (GetLastError() != ERROR_RESOURCE_DATA_NOT_FOUND)
            return 0;
        // A library that runs: its exported string table.
        WCHAR wide[1024];
        int n = LoadStringW(instance, id, wide, 1024);
        // Only ASCII survives this path: each UTF-16 unit from 0x80 up becomes one question mark.
        for (int i = 0; i < n; ++i)
            text += wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
        if (n == 0)
            return 0;
    }
    // The text is cut to leave room for the terminator: with max 4, "hello" is stored as "hel" and
    // 3 is returned.
    size_t n = std::min(text.size(), static_cast<size_t>(max - 1));
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

extern "C" HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags)
{
    if (!int_name(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // cx and cy matter for icons alone and flags for bitmaps alone; a bitmap keeps its stored
    // size.
    if (type == IMAGE_ICON)
        return load_icon(instance, int_name(name), cx, cy);
    if (type == IMAGE_BITMAP)
        return load_bitmap(instance, int_name(name), flags);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

extern "C" HICON LoadIconA(HINSTANCE instance, LPCSTR name)
{
    return static_cast<HICON>(LoadImageA(instance, name, IMAGE_ICON, 32, 32, LR_DEFAULTSIZE));
}

int QvAddModuleDialogs(HMODULE module)
{
    std::vector<std::string> blobs;
    std::vector<WORD> ids;
    {
        std::lock_guard<std::mutex> hold(modules().lock);
        // A module's dialogs are made known once; their templates stay.
        static auto *added = new std::map<HMODULE, int>;
        // A null module and the program's own handle share one key, so the program's dialogs are
        // not added twice under two names.
        HMODULE self = module ? module : GetModuleHandleA(nullptr);
        if (added->count(self))
            return (*added)[self];
        const Section *s = section_of(module, nullptr);
        if (!s)
            return 0;
        // The dialogs are copied while the lock is held and parsed after it is released, so
        // QvAddDialogResources runs without it.
        for (const QvResourceEntry &e : s->entries)
            if (e.type == RT_DIALOG_ID) {
                blobs.push_back(s->bytes.substr(e.offset, e.size));
                ids.push_back(e.id);
            }
        (*added)[self] = static_cast<int>(blobs.size());
    }
    // The templates live as long as the process, as a program's own do.
    struct Kept {
        // The templates hold plain pointers into texts and items of the same object. That is why
        // Kept objects live on the heap behind unique_ptr: growing the outer vector moves the
        // pointers, not the objects.
        std::vector<std::string> texts;
        std::vector<QvDialogItemTemplate> items;
        QvDialogTemplate dialog[2];
    };
    int added = 0;
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string &b = blobs[i];
        if (b.size() < 14)
            continue;
        static auto *kept = new std::vector<std::unique_ptr<Kept>>;
        kept->push_back(std::make_unique<Kept>());
        Kept *k = kept->back().get();
        std::deque<std::string> texts; // stable addresses while parsing
        bool ok = true;
        // The fixed part is 14 bytes: position and size in four 16-bit fields, style at 8, font
        // size at 12. The caption, the font name and the number of items follow.
        size_t at = 14;
        QvDialogTemplate &d = k->dialog[0];
        d.resourceId = ids[i];
        d.x = static_cast<short>(get16(b, 0));
        d.y = static_cast<short>(get16(b, 2));
        d.cx = static_cast<short>(get16(b, 4));
        d.cy = static_cast<short>(get16(b, 6));
        d.style = get32(b, 8);
        d.fontSize = get16(b, 12);
        texts.push_back(take_text(b, at, ok));
        texts.push_back(take_text(b, at, ok));
        // A dialog that ends right after its font name counts as having no items and is still
        // accepted.
        size_t count = ok && at + 2 <= b.size() ? get16(b, at) : 0;
        at += 2;
        struct Raw {
            int id;
            size_t cls, text;
            DWORD style;
            short x, y, cx, cy;
        };
        std::vector<Raw> raw;
        for (size_t c = 0; ok && c < count; ++c) {
            Raw r{};
            if (at + 4 > b.size()) {
                ok = false;
                break;
            }
            r.id = static_cast<int32_t>(get32(b, at));
            at += 4;
            texts.push_back(take_text(b, at, ok));
            // An index is kept, not a pointer, because the texts are copied to their final place
            // later. The copy keeps their order: 0 is the caption, 1 the font name, and item c has
            // its class at 2 + 2c and its text at 3 + 2c.
            r.cls = texts.size() - 1;
            texts.push_back(take_text(b, at, ok));
            r.text = texts.size() - 1;
            if (!ok || at + 12 > b.size()) {
                ok = false;
                break;
            }
            r.style = get32(b, at);
            r.x = static_cast<short>(get16(b, at + 4));
            r.y = static_cast<short>(get16(b, at + 6));
            r.cx = static_cast<short>(get16(b, at + 8));
            r.cy = static_cast<short>(get16(b, at + 10));
            at += 12;
            raw.push_back(r);
        }
        // A damaged dialog is dropped whole, before anything about it was handed out, and the
        // remaining ones are still tried.
        if (!ok) {
            kept->pop_back();
            continue;
        }
        // From here on texts must not change, since the pointers taken below lead into these
        // strings. For the same reason d.items is set only after the last item was added.
        k->texts.assign(texts.begin(), texts.end());
        d.caption = k->texts[0].c_str();
        d.fontName = k->texts[1].c_str();
        for (const Raw &r : raw)
            k->items.push_back(QvDialogItemTemplate{r.id, k->texts[r.cls].c_str(), k->texts[r.text].c_str(),
                                                    r.style, r.x, r.y, r.cx, r.cy});
        d.items = k->items.data();
        d.itemCount = static_cast<int>(k->items.size());
        // The array is passed without a count; its second element is left blank behind the one
        // real template.
        k->dialog[1] = QvDialogTemplate{};
        QvAddDialogResources(k->dialog);
        ++added;
    }
    return added;
}

BOOL QvQueryVersionValue(HMODULE module, LPCSTR key, LPSTR value, DWORD size)
{
    std::string b;
    if (!key || !value || size == 0 || !bytes_of(module, RT_VERSION_ID, 1, b, nullptr))
        return FALSE;
    // The version resource, looked up under id 1, starts with a 16-bit count followed by that many
    // pairs of key and value texts.
    bool ok = b.size() >= 2;
    size_t at = 2;
    for (size_t i = 0, n = ok ? get16(b, 0) : 0; ok && i < n; ++i) {
        // The order matters: the key is read first and moves at on to its value. Keys are compared
        // exactly, case included.
        std::string k = take_text(b, at, ok), v = take_text(b, at, ok);
        if (ok && k == key) {
            // A value that is too long is cut and the call still succeeds: with size 4, "1.2.3" is
            // returned as "1.2".
            size_t c = std::min(v.size(), static_cast<size_t>(size - 1));
            memcpy(value, v.data(), c);
            value[c] = '\0';
            return TRUE;
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
}
