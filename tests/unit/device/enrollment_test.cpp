// The machine's description for enrollment: device name and machine hash.
#include <gtest/gtest.h>

#include <string>

#include "app/src/device/enrollment.h"
#include "app/src/device/machine_id.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

TEST(DeviceName, SourcesInOrderAndCutTo60Characters) {
  const std::string sixty_one(61, 'N');
  std::string accented;  // 61 two-byte characters
  for (int i = 0; i < 61; ++i) accented += "\xc3\x87";
  struct Case {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string expected;
  };
  const Case cases[] = {
      {"RECEPCAO-01", "host", "RECEPCAO-01"},
      {std::nullopt, "estacao.local", "estacao.local"},
      {"", "estacao", "estacao"},
      {std::nullopt, std::nullopt, "computador"},
      {std::nullopt, "", "computador"},
      {std::nullopt, std::string("\xff", 1), "computador"},
      {sixty_one, std::nullopt, std::string(60, 'N')},
      {std::string(60, 'M'), std::nullopt, std::string(60, 'M')},
      {accented, std::nullopt, accented.substr(0, 120)},
  };
  for (const Case& c : cases) EXPECT_EQ(device_name_from(c.computer_name, c.host_name), c.expected);
}

TEST(DeviceName, ComputerNameVariableWins) {
  test::ScopedEnv env;
  env.set("COMPUTERNAME", std::string(61, 'X'));
  EXPECT_EQ(compute_device_name(), std::string(60, 'X'));
  env.unset("COMPUTERNAME");
  EXPECT_EQ(compute_device_name(), host_name().value_or("computador").substr(0, 60));
}

TEST(MachineHash, IsTheFirst40HexDigitsOfThePrefixedId) {
  EXPECT_EQ(machine_hash_from("0123456789abcdef0123456789abcdef"),
            "d82b2aaf6cb6fc17053df93c536725a25409e34a");
  EXPECT_EQ(machine_hash_from("computador"), "b95d922633b275b61d4aa4d21f2bf364921b87ec");
  EXPECT_NE(machine_hash_from("0123456789abcdef0123456789abcdef"),
            machine_hash_from("0123456789abcdef0123456789abcdee"));
}

TEST(MachineHash, SameMachineSameHash) {
  const std::string first = compute_machine_hash();
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(compute_machine_hash(), first);
  const auto id = machine_guid();
  EXPECT_EQ(first, machine_hash_from(id ? *id : compute_device_name()));
}

#ifndef _WIN32
// /etc/machine-id's reading; Windows reads the registry (tests/windows/client_backends_test.cpp).
TEST(MachineId, ReadsTheIdWithoutItsLineFeedAndRefusesEmptyOrMissingFiles) {
  test::TempDir dir;
  test::write_file(dir / "id", "0123456789abcdef0123456789abcdef\n");
  test::write_file(dir / "empty", "\n");
  EXPECT_EQ(machine_guid_from_file_for_test(dir / "id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_guid_from_file_for_test(dir / "empty"), std::nullopt);
  EXPECT_EQ(machine_guid_from_file_for_test(dir / "missing"), std::nullopt);
}
#endif

}  // namespace
}  // namespace tavo
