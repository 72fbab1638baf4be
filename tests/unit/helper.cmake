# The helper's pure logic: the tunnel configuration check, base64 and thumbprints, roles, the unit.
tavo_add_test(helper_unit_tests
  SOURCES helper_tunnel_config_test.cpp helper_logic_test.cpp
  LIBS tavo_helper_core
  LABELS unit)
