// The company's internal server and its cloud copy, as far as the client talks to them.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "tools/devserver/control.h"

namespace tavo::devserver {

struct Sites {
  std::vector<std::string> server_hosts;  // names of the internal server (lower case)
  std::string cloud_host;                 // name of the cloud copy (lower case)
  std::string cloud_path;                 // path of the cloud copy's base address, e.g. "/tavo"
};

// Internal server: /api/health, /api/client/config, /api/client/heartbeat, /api/client/device.
// Cloud copy: <cloud_path>/api/health under the cloud host.
void mount_company_sites(httplib::Server& server, Control& control, const Sites& sites);

}  // namespace tavo::devserver
