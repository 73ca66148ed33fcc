// portico's accounts: the crypt(3) check and hash, the accounts file's lines
// and the verifier the program gives the FTP server.
#include <gtest/gtest.h>

#include <crypt.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "samples/ftpsrv/accounts.h"

namespace {

// Tests password handling from the bottom up: hashes first, then accounts text parsed into names,
// roots and permissions, then the verifier and the threaded login checker built from a list of
// accounts. The hashes mostly come from one helper with a fixed salt, so a password gives the same
// string on each call, whereas Portico_HashPassword salts afresh. The tests share no state and can
// run in any order.
std::string HashOf(const char* password) {
  // crypt_r needs its work area cleared before first use, and the pointer it returns may lie
  // inside it, so the result is copied into the returned string while data still exists.
  crypt_data data{};
  const char* h = crypt_r(password, "$6$fixedsaltfortest$", &data);
  return h ? h : "";
}

TEST(Accounts, PasswordCheck) {
  std::string h = HashOf("secret");
  EXPECT_TRUE(Portico_CheckPassword("secret", h));
  EXPECT_FALSE(Portico_CheckPassword("secreT", h));
  EXPECT_FALSE(Portico_CheckPassword("secret ", h));
  EXPECT_FALSE(Portico_CheckPassword("", h));
  // From here on the password is right but the stored text is no usable hash. The "!" case holds
  // the whole valid hash behind one extra character, so a check that skipped the prefix would let
  // it in.
  EXPECT_FALSE(Portico_CheckPassword("secret", ""));
  EXPECT_FALSE(Portico_CheckPassword("secret", "*"));
  EXPECT_FALSE(Portico_CheckPassword("secret", "!" + h));
  EXPECT_FALSE(Portico_CheckPassword("secret", "garbage"));
}

TEST(Accounts, HashPasswordRoundTripWithFreshSalt) {
  std::string a = Portico_HashPassword("p4ss:word with spaces");
  std::string b = Portico_HashPassword("p4ss:word with spaces");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);  // a new salt each time
  EXPECT_TRUE(Portico_CheckPassword("p4ss:word with spaces", a));
  EXPECT_TRUE(Portico_CheckPassword("p4ss:word with spaces", b));
  // The part before the first space must not be enough: the whole password counts, colon and
  // spaces included.
  EXPECT_FALSE(Portico_CheckPassword("p4ss:word", a));
}

TEST(Accounts, AccountsTextLinesAndProblems) {
  std::string anna = HashOf("secret"), bob = Portico_HashPassword("hunter2");
  std::string text = "# accounts\n"
                     "anna:" + anna + "\n"
                     "\n"
                     "nocolon\n"
                     ":" + bob + "\n"
                     "carl:notahash\n"
                     "ANNA:" + bob + "\n"
                     "bob:" + bob + "\r\n"
                     "da ve:" + bob + "\n"
                     "eve:";
  std::vector<TAccountsProblem> problems;
  std::vector<TPorticoAccount> accounts;
  EXPECT_EQ(Portico_ParseAccounts(text, accounts, problems), 2);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].UserName, "anna");
  EXPECT_EQ(accounts[1].UserName, "bob");
  EXPECT_EQ(accounts[1].Hash, bob);
  ASSERT_EQ(problems.size(), 6u);
  const char* lines[] = {"line 4: ", "line 5: ", "line 6: ", "line 7: ", "line 9: ", "line 10: "};
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].Text.rfind(lines[i], 0), 0u) << problems[i].Text;
    // These faults cost only their own line, unlike a bad root or permission, which the next test
    // expects to be fatal.
    EXPECT_FALSE(problems[i].Fatal) << problems[i].Text;
  }
  for (const auto& p : problems) EXPECT_EQ(p.Text.find("$"), std::string::npos) << "no hash in a message: " << p.Text;
  // The plain lines of before: the whole drive with every right.
  for (const TPorticoAccount& a : accounts) {
    EXPECT_EQ(a.Root, "/");
    EXPECT_FALSE(a.ReadOnly);
  }
}

// The fields after the hash: a root below the drive and a permission.
TEST(Accounts, RootAndPermissionFields) {
  std::string h = HashOf("secret");
  // An accepted root comes out with one leading slash, no doubled or trailing ones, and "/" when
  // the field is empty. Permission words are matched exactly, so READ is refused where read is
  // accepted; an empty one means write access.
  struct {
    std::string line;
    bool ok;
    const char* root;
    bool readOnly;
    const char* mentions;  // in the problem of a refused line
  } cases[] = {
      {"anna:" + h, true, "/", false, ""},
      {"anna:" + h + ":/pub", true, "/pub", false, ""},
      {"anna:" + h + ":pub/incoming/", true, "/pub/incoming", false, ""},
      {"anna:" + h + "://pub//x", true, "/pub/x", false, ""},
      {"anna:" + h + ":/", true, "/", false, ""},
      {"anna:" + h + "::read", true, "/", true, ""},
      {"anna:" + h + ":/pub:read", true, "/pub", true, ""},
      {"anna:" + h + ":/pub:write", true, "/pub", false, ""},
      {"anna:" + h + ":/pub:", true, "/pub", false, ""},
      {"anna:" + h + ":/pub:readonly", false, "", false, "readonly"},
      {"anna:" + h + ":/pub:READ", false, "", false, "READ"},
      {"anna:" + h + ":/pub/../etc", false, "", false, "/pub/../etc"},
      {"anna:" + h + ":..", false, "", false, ".."},
      {"anna:" + h + ":\\pub", false, "", false, "root"},
      {"anna:" + h + ":/p*b", false, "", false, "root"},
      {"anna:" + h + ":/pu\tb", false, "", false, "root"},
      {"anna:" + h + ":/pub:read:extra", false, "", false, "four fields"},
  };
  for (const auto& c : cases) {
    std::vector<TAccountsProblem> problems;
    std::vector<TPorticoAccount> accounts;
    Portico_ParseAccounts("# x\n" + c.line + "\n", accounts, problems);
    if (c.ok) {
      ASSERT_EQ(accounts.size(), 1u) << c.line;
      EXPECT_TRUE(problems.empty()) << c.line;
      EXPECT_EQ(accounts[0].Root, c.root) << c.line;
      EXPECT_EQ(accounts[0].ReadOnly, c.readOnly) << c.line;
      // The line the account gives back reads as the same account.
      std::vector<TPorticoAccount> again;
      Portico_ParseAccounts(Portico_AccountLine(accounts[0]), again, problems);
      ASSERT_EQ(again.size(), 1u) << Portico_AccountLine(accounts[0]);
      EXPECT_EQ(again[0].Root, accounts[0].Root);
      EXPECT_EQ(again[0].ReadOnly, accounts[0].ReadOnly);
    } else {
      // A refused line must leave no account at all, not one that falls back to the whole drive.
      EXPECT_TRUE(accounts.empty()) << c.line;
      ASSERT_EQ(problems.size(), 1u) << c.line;
      EXPECT_TRUE(problems[0].Fatal) << c.line;
      EXPECT_EQ(problems[0].Line, 2);
      EXPECT_EQ(problems[0].Text.rfind("line 2: account anna: ", 0), 0u) << problems[0].Text;
      EXPECT_NE(problems[0].Text.find(c.mentions), std::string::npos) << problems[0].Text;
      EXPECT_EQ(problems[0].Text.find("$"), std::string::npos) << problems[0].Text;
    }
  }
}

TEST(Accounts, AccountLineKeepsThePlainFormForFullAccess) {
  EXPECT_EQ(Portico_AccountLine({"anna", "$6$s$h", "/", false}), "anna:$6$s$h");
  EXPECT_EQ(Portico_AccountLine({"anna", "$6$s$h", "/pub", false}), "anna:$6$s$h:/pub");
  // The root field stays as an empty place here, because the permission is read from the fourth
  // field; without it "read" would be taken for a root.
  EXPECT_EQ(Portico_AccountLine({"anna", "$6$s$h", "/", true}), "anna:$6$s$h::read");
  EXPECT_EQ(Portico_AccountLine({"anna", "$6$s$h", "/pub", true}), "anna:$6$s$h:/pub:read");
}

TEST(Accounts, VerifierMatchesTheNameWithoutCaseAndThePasswordExactly) {
  TFTPGrantCheck verify = Portico_Verifier({{"anna", HashOf("secret")}, {"bob", HashOf("hunter2")}});
  struct {
    const char* user;
    const char* password;
    bool in;
  } cases[] = {
      {"ANNA", "secret", true},   {"anna", "secret", true},  {"BOB", "hunter2", true},
      {"ANNA", "hunter2", false}, {"ANNA", "Secret", false}, {"CARL", "secret", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.user, c.password).Granted, c.in) << c.user << " / " << c.password;
  // With no accounts at all, nobody gets in.
  EXPECT_FALSE(Portico_Verifier({})("ANNA", "secret").Granted);
  // Without --anonymous the anonymous names are names like any other.
  EXPECT_FALSE(verify("ANONYMOUS", "me@example.org").Granted);
}

TEST(Accounts, GrantsCarryRootAndPermissionAndAnonymousIsReadOnly) {
  // The second argument is the anonymous root, and giving it is what turns anonymous logins on.
  // Bob's entry leaves out root and permission and so gets the defaults, "/" and writable.
  TFTPGrantCheck verify = Portico_Verifier(
      {{"anna", HashOf("secret"), "/pub", true}, {"bob", HashOf("hunter2")}}, "/public");
  TFTPGrant anna = verify("ANNA", "secret");
  EXPECT_TRUE(anna.Granted);
  EXPECT_EQ(anna.Root, "/pub");
  EXPECT_TRUE(anna.ReadOnly);
  TFTPGrant bob = verify("BOB", "hunter2");
  EXPECT_EQ(bob.Root, "/");
  EXPECT_FALSE(bob.ReadOnly);
  for (const char* name : {"ANONYMOUS", "FTP", "anonymous"})
    for (const char* password : {"", "me@example.org", "secret"}) {
      TFTPGrant g = verify(name, password);
      EXPECT_TRUE(g.Granted) << name << " / " << password;
      EXPECT_EQ(g.Root, "/public");
      EXPECT_TRUE(g.ReadOnly);
    }
  // The anonymous names must match in full; a mere beginning of one is refused.
  EXPECT_FALSE(verify("ANON", "x").Granted);
}

// The program's checker runs each check on a thread of its own: asked once a
// pass it is pending until the hash is done, then keeps its answer. Several
// checks at once do not disturb each other (run under TSan too).
TEST(Accounts, LoginCheckerAnswersFromItsThreadTsan) {
  TFTPLoginChecker checker = Portico_LoginChecker({{"anna", HashOf("secret")}});
  // The three checks are created before the first is waited for, so that their threads can
  // overlap.
  std::unique_ptr<TFTPLoginCheck> right = checker("ANNA", "secret");
  std::unique_ptr<TFTPLoginCheck> wrong = checker("ANNA", "guess");
  std::unique_ptr<TFTPLoginCheck> unknown = checker("CARL", "secret");
  auto decided = [](TFTPLoginCheck& c) {
    // The deadline keeps a stuck thread from hanging this loop: after 20 seconds laPending is
    // returned and the comparison fails.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    TFTPLoginAnswer a = c.Answer();
    while (a == laPending && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      a = c.Answer();
    }
    return a;
  };
  EXPECT_EQ(decided(*right), laAccepted);
  EXPECT_EQ(decided(*wrong), laRefused);
  EXPECT_EQ(decided(*unknown), laRefused);
  EXPECT_EQ(right->Answer(), laAccepted);  // asked again, the same answer
  // A check dropped while it runs waits for its thread.
  checker("ANNA", "secret").reset();
}

}  // namespace
