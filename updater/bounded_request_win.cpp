/*
 * Splits an HTTP or HTTPS URL into host, port and object path, connects to the host, opens a GET
 * for that path, puts the request bounds on it and sends it. Both handles are returned together,
 * so the connection stays open for as long as the request that hangs on it. Any failed step
 * returns an empty OpenedUrl.
 */
#include "updater/bounded_request_win.h"

namespace {

struct UrlParts {
  Text host;
  INTERNET_PORT port = 0;
  Text objectPath;  // path and query
  bool https = false;
};

bool CrackUrl(const Text& url, UrlParts& parts) {
  char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
  // Neither the path nor the extra part can be longer than the whole URL, so buffers of url.size()
  // + 1 always hold them; the call writes the real lengths back into the length fields.
  Text path(url.size() + 1, '\0');
  Text extra(url.size() + 1, '\0');
  URL_COMPONENTSA components{};
  components.dwStructSize = sizeof(components);
  components.lpszHostName = host;
  components.dwHostNameLength = sizeof(host);
  components.lpszUrlPath = path.data();
  components.dwUrlPathLength = static_cast<DWORD>(path.size());
  components.lpszExtraInfo = extra.data();
  components.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  if (!InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0, &components)) return false;
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) return false;
  parts.host.assign(host, components.dwHostNameLength);
  parts.port = components.nPort;
  parts.objectPath = Text(path.data(), components.dwUrlPathLength) + Text(extra.data(), components.dwExtraInfoLength);
  if (parts.objectPath.empty()) parts.objectPath = "/";
  parts.https = components.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

}  // namespace

OpenedUrl OpenUrlBounded(HINTERNET session, const Text& url, const Text& headers, DWORD flags) {
  UrlParts parts;
  if (!CrackUrl(url, parts)) return {};
  OpenedUrl opened;
  opened.connection.Reset(
      InternetConnectA(session, parts.host.c_str(), parts.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!opened.connection) return {};
  // HTTPS adds the secure flag to whatever flags the caller passed.
  if (parts.https) flags |= INTERNET_FLAG_SECURE;
  WinInetHandle request(HttpOpenRequestA(opened.connection.Get(), "GET", parts.objectPath.c_str(), "HTTP/1.1", nullptr,
                                         nullptr, flags, 0));
  if (!request) return {};
  // The bounds go on before the send, so the send and every read after it are bounded.
  ApplyRequestBounds(request.Get());
  if (!HttpSendRequestA(request.Get(), headers.c_str(), static_cast<DWORD>(headers.size()), nullptr, 0)) return {};
  opened.request = std::move(request);
  return opened;
}
