// The web views' navigation rule: web pages and the blank page are shown,
// links of the client's kinds become tasks in the web tab only, everything
// else is refused.
#include <gtest/gtest.h>

#include <string>

#include "TorvaneP2p/dialogs/web_navigation.h"

namespace {

struct NavigationCase {
  const char* address;
  WebNavigation in_web_tab;
  WebNavigation in_advert_pane;
};

constexpr WebNavigation kShow = WebNavigation::kShow;
constexpr WebNavigation kTask = WebNavigation::kMakeTask;
constexpr WebNavigation kRefuse = WebNavigation::kRefuse;

TEST(WebNavigationRule, ShowsWebPagesMakesTasksOfLinksAndRefusesOtherSchemes) {
  const NavigationCase cases[] = {
      {"http://127.0.0.1:8080/index.html", kShow, kShow},
      {"HTTPS://portal.example/", kShow, kShow},
      {"about:blank", kShow, kShow},
      {"About:Blank", kShow, kShow},
      {"zt:|file.bin|1000|abcd", kTask, kRefuse},
      {"Zt:|file.bin|1000|abcd", kTask, kRefuse},
      {"NIMB://server/file", kTask, kRefuse},
      {"jfile:|8|1|2|3|4|*a", kTask, kRefuse},
      {"zt:abcd", kRefuse, kRefuse},  // too short to be a link
      {"file:///etc/passwd", kRefuse, kRefuse},
      {"FILE:///etc/passwd", kRefuse, kRefuse},
      {"javascript:alert(1)", kRefuse, kRefuse},
      {"data:text/html,<b>x</b>", kRefuse, kRefuse},
      {"ftp://files.example/a", kRefuse, kRefuse},
      {"about:config", kRefuse, kRefuse},
      {"about:blankish", kRefuse, kRefuse},
      {"view-source:http://a.example/", kRefuse, kRefuse},
      {"httpx://a.example/", kRefuse, kRefuse},
      {"http:/a.example/", kRefuse, kRefuse},
      {"http://", kRefuse, kRefuse},
      {" http://a.example/", kRefuse, kRefuse},
      {"http://a.example/\r\nX: y", kRefuse, kRefuse},
      {"", kRefuse, kRefuse},
  };
  for (const NavigationCase& c : cases) {
    EXPECT_EQ(DecideWebNavigation(c.address, true), c.in_web_tab) << "web tab: " << c.address;
    EXPECT_EQ(DecideWebNavigation(c.address, false), c.in_advert_pane) << "advertisement pane: " << c.address;
  }
  // A NUL inside the address is no way around the rule.
  EXPECT_EQ(DecideWebNavigation(std::string("http://a.example/\0x", 19), false), kRefuse);
}

}  // namespace
