#include "package/proxy/session/log_sites.h"

#include <algorithm>
#include <string_view>

#include "common/ascii_case.h"

namespace proxy {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool StandsAlone(const std::string& line, size_t at, size_t length) {
  return (at == 0 || !IsNameChar(line[at - 1])) && (at + length == line.size() || !IsNameChar(line[at + length]));
}

// The forms a name may take in a line: as given, without its port, without
// the brackets of an IPv6 literal.
std::vector<std::string> Forms(const std::vector<std::string>& names) {
  std::vector<std::string> forms;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    forms.push_back(name);
    size_t close = name.find(']');
    if (name.front() == '[' && close != std::string::npos) {
      forms.push_back(name.substr(0, close + 1));
      forms.push_back(name.substr(1, close - 1));
    } else if (size_t colon = name.find(':'); colon != std::string::npos && colon == name.rfind(':')) {
      forms.push_back(name.substr(0, colon));
    }
  }
  // Longer forms first, so that "host:port" goes whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

void HideName(std::string& line, const std::string& name) {
  const std::string mark = kHiddenSite;
  for (size_t at = FindNoCase(line, name); at != std::string::npos; at = FindNoCase(line, name, at)) {
    if (StandsAlone(line, at, name.size())) {
      line.replace(at, name.size(), mark);
      at += mark.size();
    } else {
      ++at;
    }
  }
}

// Dotted quads, wherever they come from (a fetch server's reason may name
// the address a name resolved to).
void HideIpv4(std::string& line) {
  const std::string mark = kHiddenSite;
  for (size_t at = 0; at < line.size();) {
    size_t end = at, dots = 0;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) {
      dots += line[end] == '.';
      ++end;
    }
    if (dots == 3 && end - at >= 7 && line[at] != '.' && line[end - 1] != '.' && StandsAlone(line, at, end - at)) {
      line.replace(at, end - at, mark);
      at += mark.size();
    } else {
      at = std::max(end, at + 1);
    }
  }
}

}  // namespace

std::string HideSites(std::string line, const std::vector<std::string>& names) {
  for (const std::string& form : Forms(names))
    if (form != kHiddenSite) HideName(line, form);
  HideIpv4(line);
  return line;
}

}  // namespace proxy
