// Failure lines without the places: the log keeps why a request failed and
// loses where it went, so that the log of a seized computer does not tell
// where its user browsed (proxy.ini's [log] hosts = 1 keeps the names).
// Portable.
#pragma once

#include <string>
#include <vector>

namespace proxy {

inline constexpr const char* kHiddenSite = "(host)";

// `line` with every site of `names` (host names, IP literals, "host:port",
// "[v6]" with or without its brackets or port; any case) and every IPv4
// address written as kHiddenSite. A name counts only where it stands on its
// own: not as part of a longer name.
std::string HideSites(std::string line, const std::vector<std::string>& names);

}  // namespace proxy
