// What the client's web views do with an address they are asked to open,
// whether by the program or by a click in the page: the web tab hands links
// of the client's own kinds to the new-task command instead of opening them;
// both views show only web pages (http, https) and the client's blank page,
// and refuse every other scheme (file:, data:, javascript:, ftp: ...), so a
// page or an address from the network cannot open local files or run script
// in another page's place. No display needed.
#pragma once

#include <string_view>

enum class WebNavigation {
  kShow,      // let the view open it
  kMakeTask,  // cancel it and make a task of the address
  kRefuse,    // cancel it
};

// The blank page the web tab's second button opens.
inline constexpr std::string_view kBlankPage = "about:blank";

// `hands_links_over`: the web tab (true) turns a link of the client's kinds
// ("zt:", "nimb:", "jfile:" at its start in any case, 8 characters or more)
// into a task; the advertisement pane (false) refuses it without notice.
WebNavigation DecideWebNavigation(std::string_view address, bool hands_links_over);
