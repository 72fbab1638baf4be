// Enrollment over a real Secret Service: prepare, store and forget, with their vault sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"
#include "app/src/page/forget_device.h"
#include "common/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring.h"
#include "tests/support/loopback.h"
#include "tests/support/private_keyring.h"
#include "tests/support/recording_helper.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_runner.h"
#include "tests/support/wireguard.h"

namespace tavo {
namespace {

using test::closed_port;
using test::loopback_policy;
using ::testing::HasSubstr;

// Leaves out mtu, keepalive and preshared_key and carries an unknown member, so what gets stored
// must differ from what was handed in.
const json::Value kConfig = json::Value::parse(
    R"({"address":"10.77.0.23/32","server_public_key":"U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=",)"
    R"("endpoints":["vpn.varnel.com.br:51820"],"allowed_ips":["10.40.8.20/32"],"extra":"ignored"})");
// What the vault must hold after kConfig is stored, compared as text: members in this order,
// "extra" gone, and the three absent members written as 0, 0 and an empty string. Changing the
// order or a default in the writer breaks the comparison.
const std::string kStoredConfig =
    R"({"address":"10.77.0.23/32","server_public_key":"U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=",)"
    R"("endpoints":["vpn.varnel.com.br:51820"],"allowed_ips":["10.40.8.20/32"],"mtu":0,"keepalive":0,"preshared_key":""})";
// The shortest token the store accepts; cutting its last character gives the refused 19-byte case.
const std::string kToken20 = "tok-0123456789abcdef";  // 20 bytes

class EnrollmentTest : public test::KeyringTest {
 protected:
  void SetUp() override {
    test::KeyringTest::SetUp();
    // Sends the log to a temporary folder, so the app_log() checks read lines written by this test
    // and not by an earlier one.
    env_.set("LOCALAPPDATA", logs_.path().string());
  }
  std::string app_log() { return test::read_file(log_dir() / "app.log"); }
  // Derives the public half of the enrolled private key, because prepare returns the public half
  // alone and that is what a test can compare with. With no key stored it returns a text that
  // equals no key, so the comparison fails instead of reading an empty optional.
  std::string public_key_of_stored_key() {
    auto key = vault_get(vault(), WG_PRIVATE_KEY);
    return key ? test::wg_pubkey(*key) : "sem chave";
  }

  // Declared before the notifier and the lock, which are built on its executor; members are
  // destroyed in reverse order, so it also outlives them.
  test::TaskRunner runtime_;
  rt::Notifier wake_{runtime_.executor()};
  rt::TaskMutex enrollment_lock_{runtime_.executor()};
  test::TempDir logs_;
  test::ScopedEnv env_;
};

TEST_F(EnrollmentTest, Prepare_ReturnsTheDescriptionInOrderAndStoresOnlyThePendingKey) {
  // One character over the limit: device_name is expected below as the first 60 of these 61.
  env_.set("COMPUTERNAME", std::string(61, 'C'));
  auto result = prepare_enrollment(vault());
  ASSERT_TRUE(result.has_value()) << result.error();
  // Collected by iteration and compared as a vector, so the order of the members is checked as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = result->begin(); it != result->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"public_key", "device_name", "machine_hash", "version",
                                            "already_enrolled"}));
  const std::string public_key = (*result)["public_key"];
  // A WireGuard key is 32 bytes, which base64 turns into 44 characters including one "=" of
  // padding.
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ((*result)["device_name"], std::string(60, 'C'));
  EXPECT_EQ((*result)["machine_hash"], compute_machine_hash());
  EXPECT_EQ((*result)["version"], "1.2.5");
  EXPECT_EQ((*result)["already_enrolled"], false);

  // The new private key waits in the pending entry. The enrolled key and the token stay untouched
  // until store_enrollment, so an enrollment given up halfway changes nothing in use.
  auto pending = vault_get(vault(), WG_PRIVATE_KEY_PENDING);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 44u);
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY), std::nullopt);
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), std::nullopt);
  // The private key never leaves through the result.
  EXPECT_THAT(result->dump(), ::testing::Not(HasSubstr(*pending)));
}

TEST_F(EnrollmentTest, TwoPreparesThenStore_KeepTheSecondKey) {
  auto first = prepare_enrollment(vault());
  auto second = prepare_enrollment(vault());
  ASSERT_TRUE(first && second);
  // If both prepares gave the same key, the check after the store could not tell which of them was
  // kept.
  ASSERT_NE((*first)["public_key"], (*second)["public_key"]);

  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  // The second prepare replaced the pending key of the first, and the store moved that one into
  // the enrolled entry.
  EXPECT_EQ(public_key_of_stored_key(), (*second)["public_key"].get<std::string>());
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), kToken20);
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), kStoredConfig);  // unknown members dropped
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY_PENDING), std::nullopt);
  EXPECT_TRUE(is_enrolled(vault()));
  EXPECT_THAT(app_log(), HasSubstr("] computador matriculado\n"));
  // try_consume both reports and clears the signal; a successful store must have raised it so that
  // whoever waits on the notifier looks at the new enrollment.
  EXPECT_TRUE(wake_.try_consume());
}

TEST_F(EnrollmentTest, Store_TokenOf19BytesIsRefusedAnd20Accepted) {
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  auto refused = store_enrollment(vault(), kToken20.substr(0, 19), kConfig, wake_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "token inválido");
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), std::nullopt);
  // A refused store changes nothing, so it must not wake anyone either.
  EXPECT_FALSE(wake_.try_consume());

  // Succeeds without another prepare: the refusal above left the pending key in place.
  EXPECT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
}

TEST_F(EnrollmentTest, Store_WithoutPrepareOrTwice_HasNoEnrollmentInProgress) {
  // Token and configuration are both valid here, so the missing pending key is the one reason left
  // to refuse.
  auto without = store_enrollment(vault(), kToken20, kConfig, wake_);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), "nenhuma matrícula em andamento");

  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  // The first store used up the pending key. This token is long enough, so the refusal comes from
  // the missing key, and the token stored first must survive.
  auto twice = store_enrollment(vault(), "another-token-0123456789", kConfig, wake_);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "nenhuma matrícula em andamento");
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), kToken20);
}

TEST_F(EnrollmentTest, Store_InvalidConfigIsRefusedBeforeAnythingElse) {
  // Checked before the pending key: no prepare here.
  auto missing =
      store_enrollment(vault(), kToken20, json::Value::parse(R"({"address":"10.77.0.2/32"})"), wake_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("configuração inválida: "));
  EXPECT_THAT(missing.error(), HasSubstr("server_public_key"));

  // With a pending key present, the refusal can come only from the configuration, here an array
  // instead of an object. The key must still be there afterwards, so a corrected configuration can
  // be stored without a new prepare.
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  auto wrong_type = store_enrollment(vault(), kToken20, json::Value::parse(R"([1,2])"), wake_);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_THAT(wrong_type.error(), ::testing::StartsWith("configuração inválida: "));
  EXPECT_TRUE(vault_get(vault(), WG_PRIVATE_KEY_PENDING).has_value());
}

// A token the store cannot hold is refused with the store's text before anything is written: an
// enrollment made before stays as it was.
TEST_F(EnrollmentTest, Store_ValueOverTheStoresLimitIsRefusedBeforeAnyWrite) {
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  // Clears the signal of the first store, so that the last check of the test speaks for the
  // refused one alone.
  ASSERT_TRUE(wake_.try_consume());
  const auto key = vault_get(vault(), WG_PRIVATE_KEY);
  // Gives the refused store a pending key; without one it would fail for that reason and the size
  // limit would go untested.
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  const auto pending = vault_get(vault(), WG_PRIVATE_KEY_PENDING);
  // At two bytes a character, 1280 characters would be exactly 2560 bytes, so 1281 is the smallest
  // length over the limit.
  const std::string huge_token(1281, 't');  // 2562 bytes as UTF-16
  auto result = store_enrollment(vault(), huge_token, kConfig, wake_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Attribute password is longer than platform limit of 2560 bytes");
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), kToken20);
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY), key);
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), kStoredConfig);
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY_PENDING), pending);
  EXPECT_FALSE(wake_.try_consume());
}

TEST_F(EnrollmentTest, PrepareWhenEnrolled_KeepsTheEnrolledKeyAndToken) {
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  const auto key = vault_get(vault(), WG_PRIVATE_KEY);
  // Preparing again on an enrolled computer reports the fact and leaves the working key and token
  // alone, so the device stays usable if the new enrollment is never stored.
  auto again = prepare_enrollment(vault());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["already_enrolled"], true);
  EXPECT_EQ(vault_get(vault(), WG_PRIVATE_KEY), key);
  EXPECT_EQ(vault_get(vault(), DEVICE_TOKEN), kToken20);
}

TEST_F(EnrollmentTest, Forget_WithServerUnreachable_StillEmptiesTheVaultLogsAndWakes) {
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  // Consumed here so that the check at the end sees the signal raised by forget_device and not the
  // one from the store.
  ASSERT_TRUE(wake_.try_consume());
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());  // a pending key goes too
  const std::string hash_before = compute_machine_hash();

  // Both remote parties fail in this test: the helper answers with an error and the API port is
  // closed. Neither failure may stop the local removal.
  test::RecordingHelperLink helper(std::unexpected(std::string("serviço auxiliar indisponível (teste)")));
  ApiTarget target;
  target.server_port = closed_port();
  runtime_.run(forget_device(loopback_policy(),
                             {vault(), helper, wake_, runtime_.blocking(), enrollment_lock_, target}));

  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, WG_PRIVATE_KEY_PENDING, TUNNEL_CONFIG})
    EXPECT_EQ(vault_get(vault(), entry), std::nullopt) << entry;
  // The request is counted even though its answer was an error: the tunnel must have been asked
  // down once.
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0], Request::tunnel_down());
  EXPECT_THAT(app_log(), HasSubstr("] computador removido pelo usuário\n"));
  EXPECT_THAT(app_log(), ::testing::Not(HasSubstr(kToken20)));
  EXPECT_TRUE(wake_.try_consume());
  // Forgetting the device does not change the machine's hash, so a later enrollment reports the
  // same one.
  EXPECT_EQ(compute_machine_hash(), hash_before);
}

TEST_F(EnrollmentTest, Forget_TellsTheServerWithTheDevicesToken) {
  test::DevServer server(test::knowing_token(kToken20));
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  test::RecordingHelperLink helper(Response::success("Túnel removido"));
  runtime_.run(forget_device(
      server.policy(), {vault(), helper, wake_, runtime_.blocking(), enrollment_lock_, server.target()}));

  const json::Value seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "DELETE");
  EXPECT_EQ(seen[0]["path"], "/api/client/device");
  // The token has to be read before the vault is emptied, or the DELETE would have nothing to
  // identify the device with.
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + kToken20);
  EXPECT_FALSE(is_enrolled(vault()));
  EXPECT_EQ(helper.requests().size(), 1u);
}

// An enrollment command holding the lock (or the supervisor storing under it) finishes first: the
// removal never lands in its middle.
TEST_F(EnrollmentTest, Forget_WaitsForTheEnrollmentLock) {
  ASSERT_TRUE(prepare_enrollment(vault()).has_value());
  ASSERT_TRUE(store_enrollment(vault(), kToken20, kConfig, wake_).has_value());
  // Taken by the test itself, standing for a command that is still at work when the removal is
  // asked for.
  auto held = enrollment_lock_.try_lock();
  ASSERT_TRUE(held.owns_lock());
  test::RecordingHelperLink helper;
  // A named local, because the coroutine goes on after the co_spawn statement ends, when a
  // temporary made inside it would be gone.
  const Policy policy = loopback_policy();
  auto done =
      asio::co_spawn(runtime_.executor(),
                     forget_device(policy, {vault(), helper, wake_, runtime_.blocking(), enrollment_lock_}),
                     asio::use_future);
  // A timeout is the wanted result: the removal is still waiting. The two checks after it show
  // that neither the vault nor the helper was touched meanwhile.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(is_enrolled(vault()));
  EXPECT_TRUE(helper.requests().empty());
  held.release();
  // Waits for the coroutine to end and rethrows anything it threw. It must come after the lock is
  // given up, since the removal cannot finish before that.
  done.get();
  EXPECT_FALSE(is_enrolled(vault()));
  EXPECT_EQ(helper.requests().size(), 1u);
}

// No prepare or store comes first: the tunnel request, the log line and the wake do not depend on
// a token being in the vault.
TEST_F(EnrollmentTest, Forget_WhenNotEnrolled_StillAsksForTheTunnelDown) {
  test::RecordingHelperLink helper;
  runtime_.run(
      forget_device(loopback_policy(), {vault(), helper, wake_, runtime_.blocking(), enrollment_lock_}));
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0], Request::tunnel_down());
  EXPECT_THAT(app_log(), HasSubstr("computador removido pelo usuário"));
  EXPECT_TRUE(wake_.try_consume());
}

// What the vault client printed, run against `keyring`.
std::string vault_client(const test::PrivateKeyring& keyring, const test::TempDir& logs,
                         std::vector<std::string> args) {
  args.insert(args.begin(), TAVO_VAULT_TEST_CLIENT);
  // The client is a process of its own and gets the private keyring's environment, so it talks to
  // that daemon and writes its log in the test's folder.
  auto env = keyring.env();
  env["LOCALAPPDATA"] = logs.path().string();
  test::ChildProcess client(std::move(args), env, logs / "out");
  const auto code = client.wait_for(std::chrono::seconds(60));
  // A failure comes back as text, such as "exit 1: ..." or "exit none: ..." when there is no exit
  // code within 60 s, so a comparison with "OK\n" fails and shows why. Vault errors are different:
  // the client prints them as "ERR ..." and still exits with 0.
  if (code != 0) return "exit " + (code ? std::to_string(*code) : std::string("none")) + ": " + client.err();
  return client.out();
}

// The client's "show": entry name to value ("-" when missing), and "enrolled".
std::map<std::string, std::string> shown_vault(const std::string& printed) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", since base64 values may end in one: "wg_private_key=abc=" gives the
    // value "abc=". Lines without "=" are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

// The keyring daemon killed in the middle of store_enrollment: the store reports that the keyring
// cannot be reached, and once the keyring is back the computer is either as enrolled as before or
// not enrolled at all, never an old token beside a new key or a token without its configuration;
// the pending key is left, so the same store can then be made and completes the enrollment.
TEST(EnrollmentKeyringKilled, StoreCutShort_LeavesNoHalfEnrollmentAndCanBeRepeated) {
  const std::string old_token = "tok-da-matricula-anterior-0001";
  const std::string new_token = "tok-da-matricula-nova-00000002";
  struct Case {
    const char* name;
    bool enrolled_before;
    int kill_after_writes;
  };
  // Cuts after 0, 1 and 2 writes, first on an empty keyring and then on an enrolled one. All of
  // them must fall before the store is complete, because an error is expected from the client in
  // every case.
  const Case cases[] = {
      {"before its first write", false, 0},
      {"after one write", false, 1},
      {"after two writes", false, 2},
      {"enrolled before, before its first write", true, 0},
      {"enrolled before, after one write", true, 1},
      {"enrolled before, after two writes", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keyring and log folder for each case, so no entry left by one cut can make the next
    // one pass.
    test::PrivateKeyring keyring;
    test::TempDir logs;
    ASSERT_TRUE(keyring.start());
    std::map<std::string, std::string> before;
    if (c.enrolled_before) {
      ASSERT_EQ(vault_client(keyring, logs, {"enrol", old_token}), "OK\n");
      // Taken before the cut, to compare the key and the configuration with afterwards; the map
      // stays empty in the cases that start without an enrollment.
      before = shown_vault(vault_client(keyring, logs, {"show"}));
      ASSERT_EQ(before["enrolled"], "true");
    }

    // The client is given the daemon's process id so that it can kill it between two writes of its
    // own store. The same command must also leave a pending key, which the repeated store below
    // depends on.
    const std::string cut = vault_client(keyring, logs,
                                         {"enrol-killing", new_token, std::to_string(c.kill_after_writes),
                                          std::to_string(keyring.daemon_pid())});
    EXPECT_THAT(cut, ::testing::StartsWith("ERR Couldn't access platform secure storage: "));
    EXPECT_EQ(keyring.kill(), 128 + SIGKILL);  // already dead: killed during the store
    // The same keyring starts again, so what is read next is what survived the kill.
    ASSERT_TRUE(keyring.start());

    auto after = shown_vault(vault_client(keyring, logs, {"show"}));
    // All three entries must match together. An old token beside a new key fails here, and fails
    // the other condition too because a token is present, so a mix of both states is caught.
    const bool as_before = c.enrolled_before && after["device_token"] == old_token &&
                           after["wg_private_key"] == before["wg_private_key"] &&
                           after["tunnel_config"] == before["tunnel_config"];
    // The missing token alone decides this; a key or configuration already written may remain, as
    // it does not count as an enrollment.
    const bool not_enrolled = after["device_token"] == "-";
    EXPECT_TRUE(as_before || not_enrolled) << vault_client(keyring, logs, {"show"});
    // The client's own verdict must agree with the entries: true only when the earlier enrollment
    // is whole.
    EXPECT_EQ(after["enrolled"], as_before ? "true" : "false");
    const std::string pending = after["wg_private_key_pending"];
    // Stops the test if the pending key is gone, since the repeated store could not succeed
    // without it.
    ASSERT_NE(pending, "-");

    // No new prepare: the store is repeated with the same token and the key left pending by the
    // cut one.
    EXPECT_EQ(vault_client(keyring, logs, {"store", new_token}), "OK\n");
    after = shown_vault(vault_client(keyring, logs, {"show"}));
    EXPECT_EQ(after["device_token"], new_token);
    // The key read before the repeat is the one now enrolled, so the public key handed out at the
    // prepare still matches it.
    EXPECT_EQ(after["wg_private_key"], pending);
    EXPECT_THAT(after["tunnel_config"], HasSubstr("10.77.0.23/32"));
    EXPECT_EQ(after["wg_private_key_pending"], "-");
    EXPECT_EQ(after["enrolled"], "true");
  }
}

}  // namespace
}  // namespace tavo
