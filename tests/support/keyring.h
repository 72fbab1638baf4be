// Test support: the vault tests' access to a real Secret Service, failing loudly when there is none.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/src/device/vault.h"

namespace tavo::test {

// The platform vault, emptied before and after each test. A test run without a Secret Service
// (outside scripts/with-keyring.sh) fails here instead of passing without having checked anything.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no D-Bus session: run the vault tests through scripts/with-keyring.sh";
    vault_ = make_platform_vault();
    auto probe = vault_->set("keyring_probe", "x");
    ASSERT_TRUE(probe.has_value()) << "no usable Secret Service: " << probe.error();
    vault_->remove("keyring_probe");
    vault_clear(*vault_);
  }
  void TearDown() override {
    if (vault_) vault_clear(*vault_);
  }
  Vault& vault() { return *vault_; }

 private:
  std::unique_ptr<Vault> vault_;
};

}  // namespace tavo::test
