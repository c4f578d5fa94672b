// A small CONNECT endpoint for tests of the TLS layer under Wine: it answers
// CONNECT host:port with 200, ends TLS with a certificate for that host from
// the local CA, and answers the HTTP requests inside itself (no fetch server):
//   /bytes/N   N bytes of a fixed pattern (the test's Python side makes the same)
//   *.html     a small HTML page naming the host and path
//   /quit      ends the server
//   otherwise  "host=... method=... path=... length=... sha256=..." of the request
// Usage: tls_connect_server CA_FOLDER PORT_FILE
// It prints "ca created|loaded FINGERPRINT" and one "cert HOST MICROSECONDS"
// line per site certificate it fetched, and ends by itself after 60 s without
// a connection.
#include <mbedtls/sha256.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/hex.h"
#include "package/proxy/tls/site_cert_cache.h"
#include "package/proxy/tls/tls_files_win.h"
#include "package/proxy/tls/tls_stream.h"

using namespace proxy::tls;

namespace {

// A connected socket as a TLS transport; the socket stays the caller's.
class SocketTransport final : public TlsTransport {
 public:
  explicit SocketTransport(SOCKET s) : s_(s) {}
  // recv takes an int, so larger buffers are capped at INT_MAX; errors become -1 and an orderly
  // close gives 0.
  long Receive(char* p, size_t cap) override {
    int n = recv(s_, p, static_cast<int>(cap > INT_MAX ? INT_MAX : cap), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  // Loops because send may take only part of the data.
  bool SendAll(const char* p, size_t n) override {
    while (n > 0) {
      int sent = send(s_, p, static_cast<int>(n > INT_MAX ? INT_MAX : n), 0);
      if (sent == SOCKET_ERROR || sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

 private:
  SOCKET s_;
};

// Set by a /quit request and read by the accept loop in main.
std::atomic<bool> g_stop{false};
// Seconds since boot of the last accept or finished connection; main ends after 60 s without
// either.
std::atomic<long long> g_lastActivity{0};
// Worker threads print concurrently, so each line is written and flushed under this lock.
std::mutex g_printMutex;

long long NowSeconds() { return static_cast<long long>(GetTickCount64() / 1000); }

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Fixed seed, so every call yields the same bytes and a shorter result is a prefix of a longer
// one.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0xff);
  }
  return s;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  // The final 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d, 0);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

bool SendText(SOCKET s, const std::string& text) {
  SocketTransport t(s);
  return t.SendAll(text.data(), text.size());
}

// Splits "host:port" / "[v6]:port" into the host part.
std::string ConnectHost(const std::string& target) {
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    return close == std::string::npos ? std::string() : target.substr(0, close + 1);
  }
  size_t colon = target.rfind(':');
  return colon == std::string::npos ? target : target.substr(0, colon);
}

// Matches the name case-insensitively by searching a lowercased copy, whose positions equal those
// in head. The "\r\n" prefix keeps the request line from matching, and the name must be given in
// lowercase. The first match wins, leading spaces are trimmed, and a missing header gives "".
std::string HeaderValue(const std::string& head, const char* name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = std::string("\r\n") + name + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

void Serve(SOCKET s, SiteCertCache& cache) {
  DWORD timeout = 10000;
  // A 10 s receive timeout so a silent client cannot hold a thread forever.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  std::string head;
  char c;
  // Reads one byte at a time so nothing after the blank line is consumed; those bytes begin the
  // TLS handshake that the stream reads from the socket.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (recv(s, &c, 1, 0) != 1) return;
    head.push_back(c);
  }
  if (head.compare(0, 8, "CONNECT ") != 0) {
    SendText(s, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  std::string host = ConnectHost(target);
  // Times only the certificate lookup, printed in microseconds on the cert line.
  auto t0 = std::chrono::steady_clock::now();
  std::string error;
  auto cert = cache.Get(host, error);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  if (!cert) {
    SendText(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Say("refused " + host + ": " + error);
    return;
  }
  Say("cert " + host + " " + std::to_string(us));
  if (!SendText(s, "HTTP/1.1 200 Connection established\r\n\r\n")) return;

  SocketTransport transport(s);
  TlsServerStream tls(transport);
  TlsAccept accepted = tls.Accept(cert);
  // The client sent something other than TLS after the 200, so it gets a plain HTTP refusal; 36 is
  // the body length.
  if (accepted == TlsAccept::kNotTls) {
    SendText(s,
             "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: 36\r\n\r\nonly TLS can pass after CONNECT here");
    Say("not tls " + host);
    return;
  }
  if (accepted != TlsAccept::kOk) {
    Say("handshake failed " + host + ": " + tls.Error());
    return;
  }
  std::string buf;
  std::unique_ptr<char[]> chunk(new char[1 << 20]);
  for (;;) {
    size_t end;
    // Collects decrypted bytes until a whole request head is present, giving up past 64 KiB.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 65536) return;
      long n = tls.Read(chunk.get(), 1 << 20);
      if (n <= 0) {
        tls.Close();
        return;
      }
      buf.append(chunk.get(), static_cast<size_t>(n));
    }
    // Keeps the last header's "\r\n" so HeaderValue finds its end, then drops the blank line from
    // buf.
    std::string reqHead = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    size_t sp1 = reqHead.find(' '), sp2 = reqHead.find(' ', sp1 + 1);
    std::string method = reqHead.substr(0, sp1), path = reqHead.substr(sp1 + 1, sp2 - sp1 - 1);
    // A missing Content-Length gives 0, so the request has no body.
    size_t length = static_cast<size_t>(std::strtoull(HeaderValue(reqHead, "content-length").c_str(), nullptr, 10));
    // Part of the body may already be in buf; bytes past it stay there for the next request on the
    // connection.
    while (buf.size() < length) {
      long n = tls.Read(chunk.get(), 1 << 20);
      if (n <= 0) return;
      buf.append(chunk.get(), static_cast<size_t>(n));
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    std::string answer;
    std::string type = "application/octet-stream";
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) {
      type = "text/html; charset=utf-8";
      answer = "<!DOCTYPE html><html><head><title>TLS test</title></head><body><p id=\"t\">TLS page of " + host +
               " at " + path + "</p></body></html>";
    } else if (path.compare(0, 7, "/bytes/") == 0) {
      // "/bytes/1000" answers with 1000 pattern bytes; a non-numeric count gives an empty body.
      answer = Pattern(static_cast<size_t>(std::strtoull(path.c_str() + 7, nullptr, 10)));
    } else {
      answer = "host=" + host + " method=" + method + " path=" + path + " length=" + std::to_string(body.size()) +
               " sha256=" + Sha256Hex(body) + "\n";
    }
    // The value is compared as sent, so only a lowercase "close" ends the connection; /quit always
    // does.
    bool close = HeaderValue(reqHead, "connection") == "close" || path == "/quit";
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n" +
                           (close ? "Connection: close\r\n" : "") + "\r\n";
    if (!tls.Write(response.data(), response.size()) || !tls.WriteAll(answer.data(), answer.size())) {
      Say("write failed " + host + ": " + tls.Error());
      return;
    }
    // Set only after the response is written, so the /quit client still gets its answer.
    if (path == "/quit") g_stop = true;
    if (close) {
      tls.Close();
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_connect_server CA_FOLDER PORT_FILE\n");
    return 2;
  }
  bool created = false;
  std::string error;
  NullLog log;
  auto ca = LoadOrCreateCa(argv[1], log, created, error);
  if (!ca) {
    std::fprintf(stderr, "CA: %s\n", error.c_str());
    return 1;
  }
  Say(std::string("ca ") + (created ? "created " : "loaded ") + ca->Fingerprint());
  ca->OfferOnlyHttp11();  // the requests inside are answered here, as HTTP/1.1
  SiteCertCache cache(*ca);

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // IPv4 loopback only; the zeroed port lets the system choose one, read back below.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0)
    return 1;
  int len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string portText = std::to_string(ntohs(addr.sin_port));
  std::string error2;
  // Written atomically so a test polling the file never reads a partial port.
  if (!WriteFileAtomically(argv[2], portText, false, error2)) return 1;
  Say("port " + portText);
  g_lastActivity = NowSeconds();
  // Runs until /quit or 60 s without activity; the 200 ms select timeout rechecks both five times
  // a second.
  while (!g_stop && NowSeconds() - g_lastActivity < 60) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv{0, 200000};
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    g_lastActivity = NowSeconds();
    // One detached thread per connection, all sharing the cache; the idle clock is restarted when
    // each one ends so a long connection is not counted as idle.
    std::thread([c, &cache] {
      Serve(c, cache);
      // Shuts down sending before closing so the client sees an orderly end after the last bytes.
      shutdown(c, SD_SEND);
      closesocket(c);
      g_lastActivity = NowSeconds();
    }).detach();
  }
  closesocket(listener);
  Sleep(200);  // let connections that are finishing send their last bytes
  return 0;
}
