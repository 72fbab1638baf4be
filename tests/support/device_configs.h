// Test support: a device configuration with every member set, for the tests of its readers.
#pragma once

#include "app/src/device/device_config.h"

namespace tavo::test {

inline DeviceConfig full_device_config() {
  return DeviceConfig{.address = "10.77.0.9/32",
                      .server_public_key = "c2VydmVyLXB1YmxpYy1rZXktLS0tLS0tLS0tLS0tLS0=",
                      .endpoints = {"vpn.varnel.com.br:51820", "203.0.113.7:51820"},
                      .allowed_ips = {"10.40.8.20/32", "10.77.0.1/32"},
                      .mtu = 1420,
                      .keepalive = 25,
                      .preshared_key = "cHNr"};
}

}  // namespace tavo::test
