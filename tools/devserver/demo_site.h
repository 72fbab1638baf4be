// A small telephony page for the demo: what the company's web application does with the client.
#pragma once

#include <httplib.h>

#include "tools/devserver/company.h"
#include "tools/devserver/control.h"

namespace tavo::devserver {

// "/" on the internal server and "<cloud_path>/" on the cloud copy: a page that reports itself
// alive, shows the connection events, enrols the computer (POST /demo/enroll issues a token), and
// rings and sends messages through the client's toasts, answering their actions.
void mount_demo_site(httplib::Server& server, Control& control, const Sites& sites);

}  // namespace tavo::devserver
