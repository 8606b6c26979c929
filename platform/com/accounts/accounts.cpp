// Accounts of a machine and the proofs of their passwords.
#include "qvcom/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvcom::accounts
{

namespace
{

// Writes two lowercase digits per byte, high half first, so the byte 0x2f becomes "2f"; unhex
// reads this form back.
std::string hex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool unhex(const std::string &text, uint8_t *out, size_t size)
{
    // Salts and keys have fixed sizes, so a text of another length is refused before a byte is
    // written.
    if (text.size() != size * 2)
        return false;
    for (size_t i = 0; i < size; ++i) {
        unsigned value = 0;
        // sscanf alone would skip a space or take a sign, reading "+f" as 15, so both characters
        // must also be hex digits.
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1 || !std::isxdigit(text[2 * i]) ||
            !std::isxdigit(text[2 * i + 1]))
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::string path_of(const std::string &machineDir)
{
    return machineDir + "/" + activator::kAccountsPath;
}

} // namespace

// The same password, salt and iteration count give the same key, which is why an account keeps
// salt and count beside the key. A count of 0 fails before OpenSSL is called.
bool derive_key(std::string_view password, const uint8_t (&salt)[activator::kSaltBytes], uint32_t iterations,
                uint8_t (&key)[activator::kKeyBytes])
{
    return iterations > 0 &&
           PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                             static_cast<int>(iterations), EVP_sha256(), sizeof key, key) == 1;
}

// The proof is the HMAC-SHA-256 of the nonce under the derived key, so it shows knowledge of the
// key without containing it, and a different nonce needs a new proof.
bool prove(const uint8_t (&key)[activator::kKeyBytes], const uint8_t (&nonce)[activator::kNonceBytes],
           uint8_t (&proof)[activator::kKeyBytes])
{
    unsigned int length = sizeof proof;
    return HMAC(EVP_sha256(), key, sizeof key, nonce, sizeof nonce, proof, &length) != nullptr &&
           length == sizeof proof;
}

bool same_proof(const uint8_t (&a)[activator::kKeyBytes], const uint8_t (&b)[activator::kKeyBytes])
{
    // The time CRYPTO_memcmp takes does not depend on where the bytes differ, as memcmp's may.
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool random_bytes(uint8_t *out, size_t size)
{
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

bool make_account(const std::string &name, bool administrator, std::string_view password, Account &out)
{
    // The reset also restores the default iteration count, which derive_key uses below.
    out = Account{};
    out.name = name;
    out.administrator = administrator;
    return random_bytes(out.salt, sizeof out.salt) && derive_key(password, out.salt, out.iterations, out.key);
}

// Names are stored as a space-separated field, so whitespace must stay out; refusing '#' keeps an
// account's line from reading as a comment.
bool valid_name(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool load(const std::string &machineDir, std::vector<Account> &out, std::string &error)
{
    out.clear();
    std::ifstream in(path_of(machineDir));
    if (!in) {
        // A machine without the file simply has no accounts: success with an empty list.
        if (::access(path_of(machineDir).c_str(), F_OK) != 0)
            return true;
        error = "cannot read " + path_of(machineDir);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the file.
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Account a;
        int admin = 0;
        std::string salt, key;
        // Fields stand in the order save writes them: name, 0 or 1 for administrator, iterations,
        // salt, key. One bad line fails the whole load, with the earlier accounts still in `out`.
        if (!(fields >> a.name >> admin >> a.iterations >> salt >> key) || !valid_name(a.name) ||
            (admin != 0 && admin != 1) || a.iterations == 0 || !unhex(salt, a.salt, sizeof a.salt) ||
            !unhex(key, a.key, sizeof a.key)) {
            error = path_of(machineDir) + ":" + std::to_string(number) + ": not an account";
            return false;
        }
        a.administrator = admin == 1;
        out.push_back(a);
    }
    return true;
}

// Writes the full list to a temporary file and renames it over the old one, so a reader opens
// either the old list or the new. Comment lines in the old file are not carried over.
bool save(const std::string &machineDir, const std::vector<Account> &accounts, std::string &error)
{
    std::string path = path_of(machineDir);
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary;
        return false;
    }
    std::string text;
    for (const Account &a : accounts)
        text += a.name + " " + (a.administrator ? "1" : "0") + " " + std::to_string(a.iterations) + " " +
                hex(a.salt, sizeof a.salt) + " " + hex(a.key, sizeof a.key) + "\n";
    // open's mode applies only to a file it creates, so fchmod also covers a leftover temporary. A
    // short write counts as failure, and fsync puts the data on disk before the rename.
    bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                   ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Reads the file anew on each call and ignores case, so "Ann" finds "ann"; the first match wins.
// False means either no such account or a failed load.
bool find(const std::string &machineDir, const std::string &name, Account &out)
{
    std::vector<Account> all;
    std::string error;
    if (!load(machineDir, all, error))
        return false;
    for (const Account &a : all) {
        if (strcasecmp(a.name.c_str(), name.c_str()) == 0) {
            out = a;
            return true;
        }
    }
    return false;
}

} // namespace qvcom::accounts
