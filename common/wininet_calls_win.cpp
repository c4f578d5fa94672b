/*
 * Implements the WinInetCalls interface by forwarding each call unchanged to the ANSI WinINet
 * function. SystemWinInet hands out one shared instance for real traffic, while tests put their
 * own implementation in its place.
 */
#include "common/wininet_calls_win.h"

namespace {

class SystemCalls final : public WinInetCalls {
 public:
  HINTERNET Open(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags) override {
    return InternetOpenA(agent, accessType, proxy, proxyBypass, flags);
  }
  HINTERNET Connect(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port, LPCSTR userName, LPCSTR password,
                    DWORD service, DWORD flags, DWORD_PTR context) override {
    return InternetConnectA(internet, serverName, port, userName, password, service, flags, context);
  }
  HINTERNET OpenRequest(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                        LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) override {
    return HttpOpenRequestA(connection, verb, objectName, version, referrer, acceptTypes, flags, context);
  }
  BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) override {
    return InternetSetOptionA(handle, option, buffer, bufferLength);
  }
  BOOL SendRequest(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                   DWORD optionalLength) override {
    return HttpSendRequestA(request, headers, headersLength, optional, optionalLength);
  }
  BOOL ReadFile(HINTERNET handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override {
    return InternetReadFile(handle, buffer, bytesToRead, bytesRead);
  }
  BOOL QueryInfo(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) override {
    return HttpQueryInfoA(request, infoLevel, buffer, bufferLength, index);
  }
  // An InternetHandle opened through these calls is closed here as well.
  BOOL CloseHandle(HINTERNET handle) override { return InternetCloseHandle(handle); }
  BOOL ConnectedState(LPDWORD flags, DWORD reserved) override { return InternetGetConnectedState(flags, reserved); }
};

}  // namespace

WinInetCalls& SystemWinInet() {
  // A function-local static is built on first call, with thread-safe initialisation guaranteed by
  // the language. It lives until the program exits, so the returned reference never dangles.
  static SystemCalls calls;
  return calls;
}
