// browser_args: the exact switch string and its splitting into switches.
#include "app/src/page/browser_args.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// Without --use-fake-ui-for-media-stream: that switch grants capture to every page before the
// page's permission handler, which keeps the microphone for the company's pages, is asked.
TEST(BrowserArgsTest, ExactStringFromThePolicy) {
  Policy p = Policy::defaults();
  p.server_host = "a.example";
  p.server_ip = "10.0.0.5";
  EXPECT_EQ(browser_args(p),
            "--host-resolver-rules=\"MAP a.example 10.0.0.5\" --proxy-bypass-list=\"a.example;10.0.0.5\" "
            "--disable-background-timer-throttling --disable-renderer-backgrounding "
            "--disable-backgrounding-occluded-windows "
            "--autoplay-policy=no-user-gesture-required "
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
}

TEST(BrowserArgsTest, SplitKeepsQuotedValuesTogether) {
  Policy p = Policy::defaults();
  p.server_host = "a.example";
  p.server_ip = "10.0.0.5";
  const auto parts = split_browser_args(browser_args(p));
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0], "--host-resolver-rules=MAP a.example 10.0.0.5");
  EXPECT_EQ(parts[1], "--proxy-bypass-list=a.example;10.0.0.5");
  EXPECT_EQ(parts[6], "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  EXPECT_EQ(split_browser_args("  a  \"b c\" \"\" d"), (std::vector<std::string>{"a", "b c", "", "d"}));
}

}  // namespace
}  // namespace tavo
