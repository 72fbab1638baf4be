// The vault against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/src/device/vault.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

using test::KeyringTest;
using VaultTest = KeyringTest;

// secret-tool is libsecret's own command-line client: what another program sees in the store.
std::string secret_tool(const std::string& args) {
  std::string out;
  // Standard error is folded into the pipe and the exit status is dropped, so a failing command
  // shows up as its error text in the string the tests compare. If the pipe cannot be opened, the
  // result is empty.
  if (FILE* pipe = ::popen(("secret-tool " + args + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The vault client program with extra environment; what it printed.
std::string run_vault_client(std::vector<std::string> args,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  // Declared before the client so that it is destroyed after it: the folder receiving the child's
  // output outlives the child object.
  test::TempDir out;
  // The program's path goes in front as the first argument, so callers pass just the command and
  // its operands.
  args.insert(args.begin(), TAVO_VAULT_TEST_CLIENT);
  test::ChildProcess client(std::move(args), env, out.path());
  const auto code = client.wait_for(std::chrono::seconds(30));
  // The client exits with 0 for its "ERR ..." line too, so that line is returned as normal output.
  // This branch covers a wrong usage (exit 2), a crash, or no exit code within 30 seconds, which
  // reads "exit none: ".
  if (code != 0) return "exit " + (code ? std::to_string(*code) : std::string("none")) + ": " + client.err();
  return client.out();
}

TEST_F(VaultTest, SetThenGet_ReturnsTheValueForEveryEntry) {
  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, WG_PRIVATE_KEY_PENDING, TUNNEL_CONFIG}) {
    // The entry's name makes each value distinct, and the dash and accented letters take several
    // bytes in UTF-8, so the round trip also exercises the text conversion.
    const std::string value = std::string("valor de ") + std::string(entry) + " — ção";
    ASSERT_TRUE(vault_set(vault(), entry, value).has_value()) << entry;
    EXPECT_EQ(vault_get(vault(), entry), value) << entry;
  }
}

TEST_F(VaultTest, SetTwice_ReplacesTheValue) {
  ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, "primeiro-token-0000000").has_value());
  ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, "segundo-token-11111111").has_value());
  // Reading back cannot tell a replaced item from a second one beside it. The search below
  // therefore lists every match and looks for the first value's text.
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), "segundo-token-11111111");
  // One item, not two.
  EXPECT_THAT(secret_tool("search --all target device_token.VarnelTavo"),
              ::testing::Not(::testing::HasSubstr("primeiro")));
}

TEST_F(VaultTest, EmptyValue_ReadsAsNone) {
  // Storing an empty string succeeds; it is the read that treats it as no value.
  ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, "").has_value());
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), std::nullopt);
  // With the key present, the empty token is the one thing left that can make is_enrolled false.
  ASSERT_TRUE(vault_set(vault(), WG_PRIVATE_KEY, "chave").has_value());
  EXPECT_FALSE(is_enrolled(vault()));
}

// Relies on the store holding no tunnel_config when the test starts, as nothing is cleared here.
TEST_F(VaultTest, MissingEntry_ReadsAsNone) { EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), std::nullopt); }

TEST_F(VaultTest, NonTextValue_ReadsAsNone) {
  // Written around the vault's own checks, as another program could.
  ASSERT_TRUE(vault().set(DEVICE_TOKEN, std::string("\xff\xfe", 2)).has_value());
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The read gives none instead of passing them on,
  // so callers of vault_get get text or nothing.
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), std::nullopt);
}

TEST_F(VaultTest, DeleteAbsentEntry_IsSilent) {
  // Both calls meet an absent entry: the first because nothing was stored, the second because the
  // first had nothing to create. The test fails if either throws.
  vault_delete(vault(), WG_PRIVATE_KEY_PENDING);
  vault_delete(vault(), WG_PRIVATE_KEY_PENDING);
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY_PENDING), std::nullopt);
}

TEST_F(VaultTest, Clear_RemovesAllFourEntries) {
  // Each entry is filled first, so that a none after the clear is the clear's doing and not an
  // entry that was never there.
  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, WG_PRIVATE_KEY_PENDING, TUNNEL_CONFIG})
    ASSERT_TRUE(vault_set(vault(), entry, "x").has_value());
  vault_clear(vault());
  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, WG_PRIVATE_KEY_PENDING, TUNNEL_CONFIG})
    EXPECT_EQ(vault_get(vault(), entry), std::nullopt) << entry;
}

TEST_F(VaultTest, IsEnrolled_NeedsTokenAndKey) {
  struct Case {
    // A null pointer means the entry is left absent, which is a different state from an entry
    // stored with an empty value.
    const char* token;
    const char* key;
    bool enrolled;
  };
  for (const Case& c : {Case{nullptr, nullptr, false}, Case{"token-0123456789abcdef", nullptr, false},
                        Case{nullptr, "chave", false}, Case{"token-0123456789abcdef", "chave", true}}) {
    // Entries outlive a round of the loop. Without this, the third case, which sets just the key,
    // would still find the second case's token and count as enrolled.
    vault_clear(vault());
    if (c.token) {
      ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, c.token).has_value());
    }
    if (c.key) {
      ASSERT_TRUE(vault_set(vault(), WG_PRIVATE_KEY, c.key).has_value());
    }
    EXPECT_EQ(is_enrolled(vault()), c.enrolled) << (c.token ? "token " : "") << (c.key ? "key" : "");
  }
  // tunnel_config takes no part.
  vault_clear(vault());
  // Stored on its own after a clear, so a true answer could come from nothing but this entry.
  ASSERT_TRUE(vault_set(vault(), TUNNEL_CONFIG, "{}").has_value());
  EXPECT_FALSE(is_enrolled(vault()));
}

TEST_F(VaultTest, StoredItem_IsFoundByItsTargetName) {
  ASSERT_TRUE(vault_set(vault(), WG_PRIVATE_KEY, "segredo-da-chave").has_value());
  // The target attribute is the entry's name, a dot and "VarnelTavo". The comparison is exact
  // because the tool adds no line feed when its output is a pipe.
  EXPECT_EQ(secret_tool("lookup target wg_private_key.VarnelTavo"), "segredo-da-chave");
  const std::string listing = secret_tool("search --all target wg_private_key.VarnelTavo");
  EXPECT_THAT(listing, ::testing::HasSubstr("attribute.username = wg_private_key"));
  EXPECT_THAT(listing, ::testing::HasSubstr("attribute.service = VarnelTavo"));
  EXPECT_THAT(listing, ::testing::HasSubstr("label = wg_private_key.VarnelTavo"));
}

TEST_F(VaultTest, ValueAtTheLimit_IsStoredAndOneMoreIsRefused) {
  // 1280 UTF-16 code units are 2560 bytes.
  const std::string at_limit(1280, 'a');
  ASSERT_TRUE(vault_set(vault(), TUNNEL_CONFIG, at_limit).has_value());
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), at_limit);

  // This is 1281 bytes as UTF-8, far below 2560, but 1281 UTF-16 units make 2562 bytes. The
  // refusal shows that the limit counts the UTF-16 form.
  auto refused = vault_set(vault(), TUNNEL_CONFIG, at_limit + "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Attribute password is longer than platform limit of 2560 bytes");
  // A refused write must leave the earlier value in place, so the length has to be checked before
  // the stored item is touched.
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), at_limit);
}

TEST_F(VaultTest, InvalidNamesAndValues_AreRefusedWithTheStoresTexts) {
  struct Case {
    std::string entry;
    std::string value;
    std::string error;
  };
  // The empty name and the name cut in the middle of a character (0xC3 needs a following byte)
  // share one general text. The 514-character name is one over its limit and gets a text of its
  // own.
  const Case cases[] = {
      {"", "x", "cofre indisponível"},
      {std::string("\xc3", 1), "x", "cofre indisponível"},
      {std::string(514, 'e'), "x", "Attribute user is longer than platform limit of 513 chars"},
      {"device_token", std::string("\xff", 1), "Attribute password is invalid: not UTF-8 text"},
      // 640 characters beyond U+FFFF take 1280 UTF-16 code units; one more is too many.
      {"device_token",
       [] {
         std::string v;
         // Each round adds one character of two UTF-16 units, so 641 rounds give 1282 units, or
         // 2564 bytes, four over the limit.
         for (int i = 0; i < 641; ++i) v += "\xf0\x9f\x93\x9e";
         return v;
       }(),
       "Attribute password is longer than platform limit of 2560 bytes"},
  };
  for (const Case& c : cases) {
    auto result = vault_set(vault(), c.entry, c.value);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The last two cases name a real entry, so this checks that neither refused value reached the
  // store.
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), std::nullopt);
}

TEST_F(VaultTest, ValueWrittenByAnotherProcess_IsReadHereAndTheOtherWay) {
  // The child and this process share nothing but the store, so a match shows that the value went
  // through it and not through memory. The second half swaps the roles.
  EXPECT_EQ(run_vault_client({"set", "device_token", "token-de-outro-processo"}), "OK\n");
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), "token-de-outro-processo");
  ASSERT_TRUE(vault_set(vault(), TUNNEL_CONFIG, "{\"a\":1}").has_value());
  EXPECT_EQ(run_vault_client({"get", "tunnel_config"}), "OK {\"a\":1}\n");
}

TEST_F(VaultTest, NoSecretService_SetCannotAccessTheStoreAndGetGivesNone) {
  test::TempDir nowhere;
  // The socket's folder exists but is empty, so the child's connection to the bus fails. The
  // override goes to the child alone; this process keeps its own bus.
  const std::map<std::string, std::optional<std::string>> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "bus").string()}};
  EXPECT_THAT(run_vault_client({"set", "device_token", "token-0123456789abcdef"}, no_bus),
              ::testing::StartsWith("ERR Couldn't access platform secure storage: "));
  // A read reports an unreachable store with the same text as a missing entry; the write above is
  // what tells the two apart.
  EXPECT_EQ(run_vault_client({"get", "device_token"}, no_bus), "ERR nenhum valor\n");
}

// The process that owns the Secret Service's name on this test's private bus.
pid_t secret_service_pid() {
  std::string out;
  if (FILE* pipe =
          ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                  "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>&1",
                  "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  const auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

// A Secret Service that takes calls and never answers (its daemon stopped): every call ends within
// the vault's limit, a write with a clear error, a read with none.
TEST_F(VaultTest, StalledSecretService_CallsEndWithinTheLimit) {
  // Stopping the daemon is safe only in the test's own keyring session (scripts/with-keyring.sh).
  ASSERT_STREQ(std::getenv("TAVO_IN_KEYRING"), "1");
  const pid_t daemon = secret_service_pid();
  // Must come before the signal: kill with process id 0 would stop the test's own process group.
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  // The destructor wakes the daemon however the test ends, including the early return of a failed
  // ASSERT. A daemon left stopped would stall whatever uses the keyring next.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};

  // A vault of its own with a 300 ms limit keeps the test short, and the same figure must appear
  // in the error text below.
  auto stalled = make_platform_vault(std::chrono::milliseconds(300));
  const auto stored = stalled->set("device_token", "token-0123456789abcdef");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "Couldn't access platform secure storage: o chaveiro não respondeu em 300 ms");
  EXPECT_EQ(stalled->get("device_token"), std::nullopt);
  // There is no result to compare; the check is that the call returns while the daemon is still
  // stopped.
  stalled->remove("device_token");
}

}  // namespace
}  // namespace tavo
