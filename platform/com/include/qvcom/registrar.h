// A class's registry entries under HKEY_CLASSES_ROOT, applied and removed as
// a script: each key with its default and named REG_SZ values, kept on
// removal (a shared parent such as "AppID" or "CLSID") or removed whole with
// everything under it. "%NAME%" in a value is replaced by the text given for
// NAME; a server gives "MODULE", its program's drive path.
#pragma once

#include "qvcom/hresult.h"

#include <string>
#include <utility>
#include <vector>

namespace qvcom
{

struct ComRegistryKey {
    std::string path;         // below HKEY_CLASSES_ROOT, '\'-separated
    std::string defaultValue; // set when not empty
    std::vector<std::pair<std::string, std::string>> values;
    bool keep = false; // never removed by unregistration
};

class ComRegistrar
{
public:
    void add_replacement(std::string name, std::string text);
    // Creates the keys in order and sets their values; the HRESULT of the
    // first failing registry call (and what was written before it stays).
    HRESULT register_keys(const std::vector<ComRegistryKey> &script) const;
    // Removes each key not kept, whole, last first; a key already gone is no
    // failure.
    HRESULT unregister_keys(const std::vector<ComRegistryKey> &script) const;
    // `text` with every %NAME% replaced; E_INVALIDARG for a name not given.
    HRESULT expand(const std::string &text, std::string &out) const;

private:
    std::vector<std::pair<std::string, std::string>> m_replacements;
};

// Deletes `path` under HKEY_CLASSES_ROOT with all its subkeys.
HRESULT delete_classes_tree(const std::string &path);

} // namespace qvcom
