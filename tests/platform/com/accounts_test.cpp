// A machine's accounts: keys derived from passwords, proofs of them, and
// the file that keeps them (root's only, no password in it).
#include "qvcom/accounts.h"

#include "../registry/temp_machine.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace accounts_test
{

namespace accounts = qvcom::accounts;

TEST(Accounts, AProofNeedsTheRightPasswordAndNonce)
{
    accounts::Account account;
    ASSERT_TRUE(accounts::make_account("opsadmin", true, "Opal-Lantern-42", account));
    // The bytes not named are zero; the cases below vary only the first.
    uint8_t nonce[qvcom::activator::kNonceBytes] = {1, 2, 3};
    uint8_t expected[qvcom::activator::kKeyBytes], proof[qvcom::activator::kKeyBytes];
    // The expected proof is made from the stored key. Each case then derives a key from a typed
    // password, using the account's own salt and iterations, as a proof can match only if the keys
    // do.
    ASSERT_TRUE(accounts::prove(account.key, nonce, expected));
    struct Case {
        const char *password;
        uint8_t nonceByte;
        bool same;
    };
    // The right password and nonce, the password in another letter case, and the right password
    // with another nonce: a proof made for one nonce does not serve for the next.
    const Case cases[] = {
        {"Opal-Lantern-42", 1, true}, {"opal-lantern-42", 1, false}, {"Opal-Lantern-42", 9, false}};
    for (const Case &c : cases) {
        uint8_t key[qvcom::activator::kKeyBytes];
        uint8_t asked[qvcom::activator::kNonceBytes] = {c.nonceByte, 2, 3};
        ASSERT_TRUE(accounts::derive_key(c.password, account.salt, account.iterations, key));
        ASSERT_TRUE(accounts::prove(key, asked, proof));
        // Both ways of failing give a proof that differs, not an error, so the comparison is what
        // decides.
        EXPECT_EQ(accounts::same_proof(expected, proof), c.same) << c.password << " " << int(c.nonceByte);
    }
    // Another account of the same password has its own salt and key.
    accounts::Account other;
    ASSERT_TRUE(accounts::make_account("viewer", false, "Opal-Lantern-42", other));
    EXPECT_NE(std::memcmp(other.key, account.key, sizeof account.key), 0);
}

TEST(Accounts, TheFileKeepsAccountsAndRefusesMalformedLines)
{
    TempMachine machine;
    const std::string dir = machine.dir();
    std::vector<accounts::Account> all(2);
    ASSERT_TRUE(accounts::make_account("opsadmin", true, "Opal-Lantern-42", all[0]));
    ASSERT_TRUE(accounts::make_account("viewer", false, "Quiet-Harbor-7", all[1]));
    std::string error;
    ASSERT_TRUE(accounts::save(dir, all, error)) << error;
    struct stat st {
    };
    ASSERT_EQ(stat((dir + "/accounts").c_str(), &st), 0);
    // The mask leaves the permission bits, which must let only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(dir + "/accounts").rdbuf();
    // A fragment of the first password is enough to show that it was not written as text.
    EXPECT_EQ(text.str().find("Opal"), std::string::npos);
    accounts::Account found;
    // The account is found in another letter case than it was saved in.
    ASSERT_TRUE(accounts::find(dir, "OPSADMIN", found));
    EXPECT_TRUE(found.administrator);
    // An equal key shows that writing it as text and reading it back loses nothing.
    EXPECT_EQ(std::memcmp(found.key, all[0].key, sizeof found.key), 0);
    EXPECT_FALSE(accounts::find(dir, "nobody", found));

    // Salt and key of the right length and digits, so that each line after the first is wrong in
    // one field only.
    const std::string salt(32, '0'), key(64, '0');
    const std::string malformed[] = {
        "opsadmin 1 10000 00\n",                                        // short salt, no key
        "opsadmin 2 10000 " + salt + " " + key + "\n",                  // neither administrator nor not
        "opsadmin 1 0 " + salt + " " + key + "\n",                      // no iterations
        "bad/name 1 10000 " + salt + " " + key + "\n",                  // not a name
        "opsadmin 1 10000 " + salt + " " + std::string(64, 'g') + "\n", // not hex
    };
    for (const std::string &line : malformed) {
        // Opening the file for writing empties it, so each load sees one malformed line and
        // nothing else. The temporary stream is closed before the load.
        std::ofstream(dir + "/accounts") << line;
        std::vector<accounts::Account> loaded;
        EXPECT_FALSE(accounts::load(dir, loaded, error)) << line;
    }
}

TEST(Accounts, NamesAreWordsOfAFewCharacters)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // Dots, dashes and underscores are allowed. A space is not: it separates the fields of a line
    // in the accounts file. The last name is refused for its length alone, 65 letters.
    const Case cases[] = {{"opsadmin", true},   {"ops.admin-2_b", true}, {"", false},
                          {"ops admin", false}, {"a/b", false},          {std::string(65, 'a'), false}};
    for (const Case &c : cases)
        EXPECT_EQ(accounts::valid_name(c.name), c.valid) << c.name;
}

} // namespace accounts_test
