// The grant table: page classification by address and the permissions per window and page.
#include "app/src/page/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "app/src/page/page_commands.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// Checks who may do what: an address is classified as local, company or foreign, and that class
// together with the window label decides on commands, events and shell permissions. The expected
// hosts come from the build configuration, so the tests hold for any configured server. The grant
// tests walk the whole command table, so a new command must fit the sets written here or they
// fail.
const std::string kServer = "https://" + std::string(build::SERVER_HOST);
const std::string kCloud = std::string(build::CLOUD_URL);

TEST(ClassifyPageTest, LocalCompanyAndForeign) {
  struct Case {
    std::string url;
    PageKind kind;
  } cases[] = {
      {"qrc:/ui/index.html", PageKind::Local},
      {"qrc:/ui/toast.html?x#y", PageKind::Local},
      {"qrc:/other/index.html", PageKind::Foreign},
      {kServer + "/", PageKind::Company},
      {kServer + "/app/chat?x=1", PageKind::Company},
      {"HTTPS://" + std::string(build::SERVER_HOST) + ":443/", PageKind::Company},
      {"https://" + std::string(build::SERVER_IP) + "/x", PageKind::Company},
      {"https://" + std::string(build::INTRANET_HOST) + "/", PageKind::Company},
      {kCloud + "/", PageKind::Company},
      {kCloud + "/deep/page", PageKind::Company},
      {kCloud, PageKind::Foreign},  // the pattern is the cloud address + "/*"
      {"https://" + std::string(build::CLOUD_HOST) + "/other/", PageKind::Foreign},
      {"http://" + std::string(build::SERVER_HOST) + "/", PageKind::Foreign},
      {kServer + ":8443/", PageKind::Foreign},
      {"https://evil@" + std::string(build::SERVER_HOST) + "/", PageKind::Foreign},
      {"https://" + std::string(build::SERVER_HOST) + ".evil.com/", PageKind::Foreign},
      {"https://127.0.0.1/", PageKind::Foreign},
      {"about:blank", PageKind::Foreign},
      {"data:text/html,hi", PageKind::Foreign},
      {"", PageKind::Foreign},
  };
  // Scheme case and the explicit default port 443 make no difference, but another port, plain http
  // or user information before the host turns a company address foreign. The host must match as a
  // whole: a longer name that merely begins with it is foreign, and so is an unlisted loopback
  // address.
  for (const auto& c : cases) EXPECT_EQ(classify_page(c.url), c.kind) << c.url;
}

// Media permissions are asked by origin, which has no path: the cloud copy counts by its host.
TEST(CompanyOriginTest, TheFourHostsOverHttpsOnTheDefaultPort) {
  const std::string cloud_host(build::CLOUD_HOST);
  struct Case {
    std::string origin;
    bool company;
  } cases[] = {
      {kServer, true},
      {kServer + "/", true},
      {"https://" + std::string(build::SERVER_IP), true},
      {"https://" + std::string(build::INTRANET_HOST), true},
      {"https://" + cloud_host, true},
      {"http://" + cloud_host, false},
      {"https://" + cloud_host + ":8443", false},
      {"https://" + cloud_host + ".evil.com", false},
      {"https://localhost", false},
      {"qrc:", false},
      {"", false},
  };
  // The cloud host counts here without any path, while classify_page calls the bare cloud address
  // foreign. A different port or scheme is refused by both.
  for (const auto& c : cases) EXPECT_EQ(is_company_origin(c.origin), c.company) << c.origin;
}

TEST(GrantsTest, MainWindowEverywhereExceptToastCommands) {
  // These five exist for the toast windows alone; the main window is denied them even on a local
  // page.
  const std::set<std::string_view> toast_only = {"toast_action", "toast_close", "toast_interaction",
                                                 "toast_present", "toast_ready"};
  for (const CommandSpec& c : command_table()) {
    for (PageKind kind : {PageKind::Local, PageKind::Company}) {
      // Equality checks both directions at once: each command outside the set must be allowed and
      // each one inside it denied.
      EXPECT_EQ(may_call("main", kind, c.name), !toast_only.contains(c.name)) << c.name;
    }
    EXPECT_FALSE(may_call("main", PageKind::Foreign, c.name)) << c.name;
    // An unknown window label gets nothing, even with a local page.
    EXPECT_FALSE(may_call("other", PageKind::Local, c.name)) << c.name;
  }
  EXPECT_TRUE(may_listen("main", PageKind::Local));
  EXPECT_TRUE(may_listen("main", PageKind::Company));
  EXPECT_FALSE(may_listen("main", PageKind::Foreign));
}

TEST(GrantsTest, ToastWindowsLocalOnlyAndNoEvents) {
  // The five toast commands plus front_log, the one command that main and toast windows share.
  const std::set<std::string_view> allowed = {"front_log",         "toast_action",  "toast_close",
                                              "toast_interaction", "toast_present", "toast_ready"};
  for (std::string_view label : {"toast-call", "toast-msg"}) {
    for (const CommandSpec& c : command_table()) {
      EXPECT_EQ(may_call(label, PageKind::Local, c.name), allowed.contains(c.name)) << label << c.name;
      // A toast window showing a company page may call nothing, front_log included.
      EXPECT_FALSE(may_call(label, PageKind::Company, c.name)) << label << c.name;
    }
    EXPECT_FALSE(may_listen(label, PageKind::Local));
  }
}

TEST(GrantsTest, ShellFacilitiesOnlyForTheLocalMainPage) {
  // One permission from each of three groups. The main window loses them as soon as it shows a
  // company page, although it keeps its page commands there.
  for (std::string_view p : {"autostart:allow-enable", "updater:allow-check", "core:window:allow-show"}) {
    EXPECT_TRUE(has_permission("main", PageKind::Local, p)) << p;
    EXPECT_FALSE(has_permission("main", PageKind::Company, p)) << p;
    EXPECT_FALSE(has_permission("toast-msg", PageKind::Local, p)) << p;
  }
  // The permission name is allow- plus the command name with each underscore turned into a hyphen,
  // as the second line shows with two of them.
  EXPECT_EQ(allow_permission("open_external"), "allow-open-external");
  EXPECT_EQ(allow_permission("toast_action_result"), "allow-toast-action-result");
}

}  // namespace
}  // namespace tavo
