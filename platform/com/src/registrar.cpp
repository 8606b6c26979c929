// Registry scripts over the machine's registry.
#include "qvcom/registrar.h"

#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <string_view>

namespace qvcom
{
namespace
{

// Writes and removes lists of keys under HKEY_CLASSES_ROOT. Registration walks a script forwards,
// creates each key and passes its texts through expand, which swaps %name% markers for texts from
// add_replacement, so replacements have to be added before register_keys runs. Removal walks the
// script backwards and deletes whole subtrees. Registry status codes become HRESULTs on the way
// out. Registration stops at the first failure, while removal carries on and reports the first
// one.
HRESULT from_status(LSTATUS status)
{
    return HRESULT_FROM_WIN32(status);
}

// An open key closed when the scope ends.
class OpenKey
{
public:
    OpenKey() = default;
    ~OpenKey()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    // Two copies would close the same handle twice.
    OpenKey(const OpenKey &) = delete;
    OpenKey &operator=(const OpenKey &) = delete;
    // Meant for an empty OpenKey: a second open through this pointer would overwrite the handle
    // and leave the first one unclosed.
    HKEY *out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

HRESULT set_text(HKEY key, const char *name, const std::string &text)
{
    // REG_SZ data counts its terminator, so "abc" is stored as 4 bytes. A null name sets the key's
    // default value.
    return from_status(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                      static_cast<DWORD>(text.size() + 1)));
}

} // namespace

void ComRegistrar::add_replacement(std::string name, std::string text)
{
    m_replacements.emplace_back(std::move(name), std::move(text));
}

// Copies plain text and replaces each %name%. With MODULE set to m.dll, "%MODULE%,1" finds the
// markers at 0 and 7, appends "m.dll", resumes at 8 and ends as "m.dll,1". An unpaired % or an
// unknown name fails and may leave `out` partly filled.
HRESULT ComRegistrar::expand(const std::string &text, std::string &out) const
{
    out.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find('%', at);
        if (open == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos)
            return E_INVALIDARG;
        out.append(text, at, open - at);
        std::string_view name(text.data() + open + 1, close - open - 1);
        const std::pair<std::string, std::string> *found = nullptr;
        // The search runs to the end, so the last replacement added under a name wins.
        for (const auto &r : m_replacements)
            if (r.first == name)
                found = &r;
        if (found == nullptr)
            return E_INVALIDARG;
        out += found->second;
        at = close + 1;
    }
    return S_OK;
}

HRESULT ComRegistrar::register_keys(const std::vector<ComRegistryKey> &script) const
{
    for (const ComRegistryKey &k : script) {
        OpenKey key;
        LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, k.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                         nullptr, key.out(), nullptr);
        if (status != ERROR_SUCCESS)
            return from_status(status);
        std::string text;
        // An empty default is not written at all; a value already in the key stays.
        if (!k.defaultValue.empty()) {
            HRESULT hr = expand(k.defaultValue, text);
            if (SUCCEEDED(hr))
                hr = set_text(key.get(), nullptr, text);
            if (FAILED(hr))
                return hr;
        }
        for (const auto &[name, value] : k.values) {
            HRESULT hr = expand(value, text);
            if (SUCCEEDED(hr))
                hr = set_text(key.get(), name.c_str(), text);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

HRESULT delete_classes_tree(const std::string &path)
{
    {
        OpenKey key;
        LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
        if (status == ERROR_FILE_NOT_FOUND)
            return S_OK;
        if (status != ERROR_SUCCESS)
            return from_status(status);
        // Always the first child: each is deleted before the next is asked.
        for (;;) {
            char name[256];
            // RegEnumKeyExA overwrites the length with that of the name found, so it is reset for
            // each call.
            DWORD length = sizeof name;
            status = RegEnumKeyExA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS)
                return from_status(status);
            HRESULT hr = delete_classes_tree(path + "\\" + name);
            if (FAILED(hr))
                return hr;
        }
    }
    // RegDeleteKeyA refuses a key that still has subkeys, hence the loop above; the block around
    // it has closed this key's own handle by now.
    LSTATUS status = RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? S_OK : from_status(status);
}

HRESULT ComRegistrar::unregister_keys(const std::vector<ComRegistryKey> &script) const
{
    HRESULT first = S_OK;
    // Backwards, so keys listed after their parents go first.
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        if (it->keep)
            continue;
        HRESULT hr = delete_classes_tree(it->path);
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}

} // namespace qvcom
