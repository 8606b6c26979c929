// The accounts another machine's callers authenticate as: a machine's
// <machine>/accounts (root's only, mode 0600), one line an account: name,
// administrator flag, PBKDF2 iteration count, salt and derived key in hex.
// No password is stored or sent: a caller proves it knows one by an HMAC of
// the activator's nonce under the key derived from it.
#pragma once

#include "qvcom/activator_protocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvcom::accounts
{

inline constexpr uint32_t kIterations = 10000;

struct Account {
    std::string name;
    bool administrator = false;
    uint32_t iterations = kIterations;
    uint8_t salt[activator::kSaltBytes] = {};
    uint8_t key[activator::kKeyBytes] = {};
};

// PBKDF2-HMAC-SHA256 of `password`.
bool derive_key(std::string_view password, const uint8_t (&salt)[activator::kSaltBytes], uint32_t iterations,
                uint8_t (&key)[activator::kKeyBytes]);
// HMAC-SHA256 of the nonce under the key: the answer to a challenge.
bool prove(const uint8_t (&key)[activator::kKeyBytes], const uint8_t (&nonce)[activator::kNonceBytes],
           uint8_t (&proof)[activator::kKeyBytes]);
// Whether two proofs are equal, in time that does not depend on where they
// differ.
bool same_proof(const uint8_t (&a)[activator::kKeyBytes], const uint8_t (&b)[activator::kKeyBytes]);
bool random_bytes(uint8_t *out, size_t size);

// A new account with a fresh salt.
bool make_account(const std::string &name, bool administrator, std::string_view password, Account &out);

// Names are letters, digits, '-', '_' and '.', at most 64; compared
// ignoring case.
bool valid_name(const std::string &name);

// The machine's accounts; an absent file is none. False with `error` for a
// file that cannot be read or holds a malformed line.
bool load(const std::string &machineDir, std::vector<Account> &out, std::string &error);
// Replaces the file whole (written beside it and renamed), mode 0600.
bool save(const std::string &machineDir, const std::vector<Account> &accounts, std::string &error);
// The account named `name`; false when there is none.
bool find(const std::string &machineDir, const std::string &name, Account &out);

} // namespace qvcom::accounts
