// Upstream over WinHTTP, for https:// fetch servers: WinHTTP brings TLS with
// the system's certificate checks and keeps connections alive by itself.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "common/handles_win.h"
#include "package/proxy/fetch/envelope.h"
#include "package/proxy/fetch/upstream_win.h"

namespace proxy {
namespace {

// WinHTTP is loaded on first use: only an https fetch server needs it, and
// under Wine its imports (user32 and the font machinery) cost megabytes of
// resident memory in every proxy that never uses it.
struct WinHttpDll {
  // Each pointer is filled from winhttp.dll by WinHttp() and takes the exact WinHTTP signature
  // through decltype; when the library or any one export is missing, `loaded` is false and the
  // pointers after the missing one stay null.
  decltype(&::WinHttpOpen) Open = nullptr;
  decltype(&::WinHttpConnect) Connect = nullptr;
  decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
  decltype(&::WinHttpSetOption) SetOption = nullptr;
  decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
  decltype(&::WinHttpSendRequest) SendRequest = nullptr;
  decltype(&::WinHttpWriteData) WriteData = nullptr;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
  decltype(&::WinHttpReadData) ReadData = nullptr;
  decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
  bool loaded = false;
};

// The pointer type F comes from the field being filled, so each export is cast to its declared
// WinHTTP signature; a missing export leaves `out` null and returns false.
template <typename F>
bool Find(HMODULE dll, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  return out != nullptr;
}

// Loaded once and kept for the life of the process; `loaded` false when
// WinHTTP is missing.
const WinHttpDll& WinHttp() {
  // A function-local static is initialised once, even with several threads calling. The && chain
  // stops at the first export not found. The module handle is never freed, so the pointers stay
  // valid for the whole process.
  static const WinHttpDll dll = [] {
    WinHttpDll d;
    HMODULE m = LoadLibraryW(L"winhttp.dll");
    d.loaded = m && Find(m, "WinHttpOpen", d.Open) && Find(m, "WinHttpConnect", d.Connect) &&
               Find(m, "WinHttpOpenRequest", d.OpenRequest) && Find(m, "WinHttpSetOption", d.SetOption) &&
               Find(m, "WinHttpSetTimeouts", d.SetTimeouts) && Find(m, "WinHttpSendRequest", d.SendRequest) &&
               Find(m, "WinHttpWriteData", d.WriteData) && Find(m, "WinHttpReceiveResponse", d.ReceiveResponse) &&
               Find(m, "WinHttpQueryHeaders", d.QueryHeaders) && Find(m, "WinHttpReadData", d.ReadData) &&
               Find(m, "WinHttpCloseHandle", d.CloseHandle);
    return d;
  }();
  return dll;
}

// Release calls the loaded CloseHandle pointer; a handle of this kind only comes from Session,
// Connect or OpenRequest, which are reached only once WinHTTP has loaded.
struct WinHttpHandleTraits {
  using Value = HINTERNET;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { WinHttp().CloseHandle(v); }
};
using WinHttpHandle = UniqueHandle<WinHttpHandleTraits>;

// One WinHTTP session for the process, opened on first use and kept until
// the process ends (the proxy runs until it is stopped).
std::mutex g_sessionLock;
WinHttpHandle g_session;

// The lock makes concurrent first calls open a single session. When Open fails, g_session stays
// empty, this returns null and the next call tries again. WINHTTP_ACCESS_TYPE_NO_PROXY keeps any
// system proxy setting out of the path to the fetch server.
HINTERNET Session() {
  std::lock_guard<std::mutex> lock(g_sessionLock);
  if (!g_session && WinHttp().loaded) {
    g_session.Reset(WinHttp().Open(L"corvalen-proxy/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  }
  return g_session.Get();
}

std::wstring Widen(const std::string& s) {
  // Host names and paths of a URL are ASCII.
  return std::wstring(s.begin(), s.end());
}

class WinHttpUpstream final : public Upstream {
 public:
  WinHttpUpstream(const UpstreamSettings& s, BufferPool& buffers) : settings_(s), buffers_(buffers) {}

  // WinHTTP decides itself whether a request goes again on a new connection.
  UpResult Begin(std::string_view first, uint64_t total, bool /*resendable*/) override {
    // A request handle left over from an earlier exchange is closed first, so Begin also works
    // after an exchange that never reached Finish.
    request_.Close();
    // WinHttpSendRequest takes the total length as a DWORD, so a body of 4 GiB or more cannot be
    // announced.
    if (total > 0xFFFFFFFFull) {
      error_ = "request too large for the fetch server connection";
      return UpResult::kFailed;
    }
    HINTERNET session = Session();
    if (!session) {
      error_ = "WinHTTP is not available";
      return UpResult::kConnectFailed;
    }
    // connect_ is kept across exchanges. WinHttpConnect only names the target: the network
    // connection is made by SendRequest, and that is why a failure there is reported as
    // kConnectFailed.
    if (!connect_) {
      std::string host = settings_.url.host;
      // WinHttpConnect wants an IPv6 literal without its brackets: "[::1]" (size 5) becomes
      // substr(1, 3), "::1". A bare "[]" is left as it is.
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      connect_.Reset(WinHttp().Connect(session, Widen(host).c_str(), settings_.url.port, 0));
      if (!connect_) {
        error_ = "cannot reach the fetch server " + settings_.url.host;
        return UpResult::kConnectFailed;
      }
    }
    request_.Reset(WinHttp().OpenRequest(connect_.Get(), L"POST", Widen(settings_.url.path).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         settings_.url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) {
      error_ = "cannot start a request to the fetch server";
      return UpResult::kConnectFailed;
    }
    // With redirects off, a 3xx from the fetch server comes back as its own status instead of the
    // POST being followed elsewhere.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttp().SetOption(request_.Get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    // The order is resolve, connect, send, receive: the connect bound covers name lookup and
    // connecting, and the response bound covers sending and each wait for data.
    int timeout = static_cast<int>(settings_.responseTimeoutMs);
    WinHttp().SetTimeouts(request_.Get(), static_cast<int>(settings_.connectTimeoutMs),
                          static_cast<int>(settings_.connectTimeoutMs), timeout, timeout);
    std::wstring headers = L"Content-Type: " + Widen(settings_.contentType) + L"\r\n";
    // A header length of -1 means the string ends at its null. `first` goes out as the optional
    // data with `total` as the whole length, so Write must then supply exactly the remaining total
    // minus first.size() bytes.
    if (!WinHttp().SendRequest(request_.Get(), headers.c_str(), static_cast<DWORD>(-1), const_cast<char*>(first.data()),
                               static_cast<DWORD>(first.size()), static_cast<DWORD>(total), 0)) {
      return Failed("cannot connect to the fetch server", UpResult::kConnectFailed);
    }
    return UpResult::kOk;
  }

  // Pieces of at most 1 GiB keep the count inside a DWORD. A write that reports 0 bytes is treated
  // as a failure so that the loop cannot spin.
  UpResult Write(const char* p, size_t n) override {
    while (n > 0) {
      DWORD written = 0;
      DWORD take = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      if (!WinHttp().WriteData(request_.Get(), p, take, &written) || written == 0)
        return Failed("sending to the fetch server failed", UpResult::kFailed);
      p += written;
      n -= written;
    }
    return UpResult::kOk;
  }

  // The buffer is leased only here, so Read is valid only after a successful ReceiveHead.
  UpResult ReceiveHead(OuterHead& out) override {
    if (!WinHttp().ReceiveResponse(request_.Get(), nullptr))
      return Failed("the fetch server did not answer", UpResult::kBadResponse);
    DWORD status = 0, size = sizeof status;
    if (!WinHttp().QueryHeaders(request_.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Failed("the fetch server's answer has no status", UpResult::kBadResponse);
    out.status = static_cast<int>(status);
    out.contentType = QueryText(WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX);
    // The wide field name is built once. WINHTTP_QUERY_CUSTOM looks the field up by that name, and
    // an absent field comes back as an empty string from QueryText.
    static const std::wstring marker = Widen(std::string(kFetchMarkerField));
    out.fetchMarker = QueryText(WINHTTP_QUERY_CUSTOM, marker.c_str());
    if (!buf_) buf_ = buffers_.Take();
    return UpResult::kOk;
  }

  // The size of the previous read goes to the lease, which may enlarge the block before this read.
  // ReadData reports 0 bytes at the end of the body, which gives the n == 0 end mark. The bytes
  // are overwritten by the next Read.
  UpResult Read(const char*& p, size_t& n) override {
    buf_.GrowIfFilled(lastRead_);  // the body streams: larger reads
    DWORD got = 0;
    if (!WinHttp().ReadData(request_.Get(), buf_.data(), static_cast<DWORD>(buf_.size()), &got))
      return Failed("the fetch server's answer broke off", UpResult::kFailed);
    p = buf_.data();
    n = got;
    lastRead_ = got;
    return UpResult::kOk;
  }

  // At most four more reads are made, and only when a request exists and ReceiveHead leased a
  // buffer. A longer remainder stays unread and closing the request abandons it. When `reusable`
  // is false there is no draining at all.
  void Finish(bool reusable) override {
    // WinHTTP keeps the connection only for an answer read to its end.
    for (int i = 0; reusable && request_ && buf_ && i < 4; ++i) {
      DWORD got = 0;
      if (!WinHttp().ReadData(request_.Get(), buf_.data(), static_cast<DWORD>(buf_.size()), &got) || got == 0) break;
    }
    request_.Close();
    buf_.Return();
    lastRead_ = 0;
  }

  const std::string& Error() const override { return error_; }

 private:
  // GetLastError is read first, before any other call can overwrite it. A WinHTTP timeout turns
  // any `r` into kTimeout.
  UpResult Failed(const char* what, UpResult r) {
    DWORD e = GetLastError();
    if (e == ERROR_WINHTTP_TIMEOUT) {
      error_ = "the fetch server did not answer in time";
      return UpResult::kTimeout;
    }
    error_ = std::string(what) + " (WinHTTP error " + std::to_string(e) + ")";
    if (e == ERROR_WINHTTP_SECURE_FAILURE) error_ += ": its certificate was not accepted";
    if (e == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
      error_ += ": the secure connection failed (certificate not accepted, or no common TLS version)";
    return r;
  }

  // `size` goes in and comes back in bytes, without the terminator: "text/html" gives 18 bytes, so
  // 9 characters. A field longer than 511 characters fails the query and yields an empty string.
  // Characters outside ASCII become '?'.
  std::string QueryText(DWORD what, const wchar_t* name) {
    wchar_t text[512];
    DWORD size = sizeof text;
    if (!WinHttp().QueryHeaders(request_.Get(), what, name, text, &size, WINHTTP_NO_HEADER_INDEX)) return {};
    std::string out;
    for (DWORD i = 0; i < size / sizeof(wchar_t); ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out;
  }

  UpstreamSettings settings_;
  // connect_ is declared before request_, so on destruction the request handle is closed before
  // its connection.
  WinHttpHandle connect_;
  WinHttpHandle request_;
  BufferPool& buffers_;
  BufferLease buf_;
  size_t lastRead_ = 0;  // bytes the last body read brought
  std::string error_;
};

}  // namespace

// Nothing is loaded here: WinHTTP is first loaded when Begin asks for the session.
std::unique_ptr<Upstream> MakeWinHttpUpstream(const UpstreamSettings& settings, BufferPool& buffers) {
  return std::make_unique<WinHttpUpstream>(settings, buffers);
}

}  // namespace proxy
