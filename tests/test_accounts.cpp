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

std::string HashOf(const char* password) {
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
  std::vector<std::string> problems;
  std::vector<TPorticoAccount> accounts;
  EXPECT_EQ(Portico_ParseAccounts(text, accounts, problems), 2);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].UserName, "anna");
  EXPECT_EQ(accounts[1].UserName, "bob");
  EXPECT_EQ(accounts[1].Hash, bob);
  ASSERT_EQ(problems.size(), 6u);
  const char* lines[] = {"line 4: ", "line 5: ", "line 6: ", "line 7: ", "line 9: ", "line 10: "};
  for (size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(problems[i].rfind(lines[i], 0), 0u) << problems[i];
  for (const std::string& p : problems) EXPECT_EQ(p.find("$"), std::string::npos) << "no hash in a message: " << p;
}

TEST(Accounts, VerifierMatchesTheNameWithoutCaseAndThePasswordExactly) {
  TFTPVerifier verify = Portico_Verifier({{"anna", HashOf("secret")}, {"bob", HashOf("hunter2")}});
  struct {
    const char* user;
    const char* password;
    bool in;
  } cases[] = {
      {"ANNA", "secret", true},   {"anna", "secret", true},  {"BOB", "hunter2", true},
      {"ANNA", "hunter2", false}, {"ANNA", "Secret", false}, {"CARL", "secret", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.user, c.password), c.in) << c.user << " / " << c.password;
  EXPECT_FALSE(Portico_Verifier({})("ANNA", "secret"));
}

// The program's checker runs each check on a thread of its own: asked once a
// pass it is pending until the hash is done, then keeps its answer. Several
// checks at once do not disturb each other (run under TSan too).
TEST(Accounts, LoginCheckerAnswersFromItsThreadTsan) {
  TFTPLoginChecker checker = Portico_LoginChecker({{"anna", HashOf("secret")}});
  std::unique_ptr<TFTPLoginCheck> right = checker("ANNA", "secret");
  std::unique_ptr<TFTPLoginCheck> wrong = checker("ANNA", "guess");
  std::unique_ptr<TFTPLoginCheck> unknown = checker("CARL", "secret");
  auto decided = [](TFTPLoginCheck& c) {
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
