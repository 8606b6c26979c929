/*
 * Converts between a cabinet held in a string and its files held as names and bytes, using libgcab
 * over GIO memory streams. Reading goes through a temporary host folder that libgcab fills and
 * that is then walked into the map, while writing stays in memory. Both directions hold their
 * GObjects in GPtr, so an early return releases them, and both turn a GError into the caller's
 * text through take.
 */
#include "cabinet.h"

#include <libgcab.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace qvmsi
{
namespace
{

namespace fs = std::filesystem;

template <typename T> struct Unref {
    void operator()(T *p) const { g_object_unref(p); }
};
template <typename T> using GPtr = std::unique_ptr<T, Unref<T>>;

// Consumes the error: the message is copied before the free, so `e` must not be used afterwards. A
// null `e` or message gives the fixed text.
std::string take(GError *e)
{
    std::string m = e && e->message ? e->message : "cabinet error";
    if (e)
        g_error_free(e);
    return m;
}

} // namespace

bool cabinet_files(const std::string &cabinet, std::map<std::string, std::string> &files, std::string &error)
{
    GPtr<GCabCabinet> cab(gcab_cabinet_new());
    // The stream reads the string's own buffer without copying it, so `cabinet` must stay
    // unchanged while `in` lives.
    GPtr<GInputStream> in(
        g_memory_input_stream_new_from_data(cabinet.data(), static_cast<gssize>(cabinet.size()), nullptr));
    GError *e = nullptr;
    if (!gcab_cabinet_load(cab.get(), in.get(), nullptr, &e)) {
        error = take(e);
        return false;
    }
    // Extracted into a host folder of its own, read, and removed.
    // (A machine's programs have TEMP and TMP set to its drive paths, which
    // are no host folders.)
    const char *tmpdir = std::getenv("TMPDIR");
    // A TMPDIR that is unset, empty or relative falls back to /tmp. mkdtemp replaces the six X's
    // in place, so `tmpl` afterwards holds the real folder name.
    std::string tmpl = std::string(tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/qvcabXXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error = "no temporary folder";
        return false;
    }
    GPtr<GFile> dir(g_file_new_for_path(tmpl.c_str()));
    bool ok = gcab_cabinet_extract_simple(cab.get(), dir.get(), nullptr, nullptr, nullptr, &e);
    if (!ok)
        error = take(e);
    std::error_code ec;
    if (ok)
        for (const auto &entry : fs::recursive_directory_iterator(tmpl, ec)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream f(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << f.rdbuf();
            // Keys are paths below the folder, so `tmpl`/sub/a.txt becomes "sub/a.txt". An entry
            // already in `files` under that name is replaced; others stay.
            files[fs::relative(entry.path(), tmpl).string()] = bytes.str();
        }
    // Reached after a failed extraction too, so partly written files go as well.
    fs::remove_all(tmpl, ec);
    return ok;
}

bool make_cabinet(const std::vector<std::pair<std::string, std::string>> &files, std::string &cabinet,
                  std::string &error)
{
    GPtr<GCabCabinet> cab(gcab_cabinet_new());
    GPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
    GError *e = nullptr;
    for (const auto &[name, bytes] : files) {
        // g_bytes_new copies the data, and the file keeps its own reference, so the local one is
        // dropped at once.
        GBytes *b = g_bytes_new(bytes.data(), bytes.size());
        GPtr<GCabFile> file(gcab_file_new_with_bytes(name.c_str(), b));
        g_bytes_unref(b);
        if (!gcab_folder_add_file(folder.get(), file.get(), FALSE, nullptr, &e)) {
            error = take(e);
            return false;
        }
    }
    if (!gcab_cabinet_add_folder(cab.get(), folder.get(), &e)) {
        error = take(e);
        return false;
    }
    GPtr<GOutputStream> out(g_memory_output_stream_new_resizable());
    if (!gcab_cabinet_write_simple(cab.get(), out.get(), nullptr, nullptr, nullptr, &e)) {
        error = take(e);
        return false;
    }
    g_output_stream_close(out.get(), nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(out.get());
    // The buffer belongs to the stream, so it is copied out before `out` is released. The data
    // size counts the bytes written, not the capacity allocated.
    cabinet.assign(static_cast<const char *>(g_memory_output_stream_get_data(m)),
                   g_memory_output_stream_get_data_size(m));
    return true;
}

} // namespace qvmsi
