// The browser's side of a session: a byte stream the session reads requests
// from and writes answers to. Plain TCP on Windows (client_stream_win.h), TLS
// after a CONNECT ended here (tls/tls_client_stream_win.h), fakes in the unit
// tests. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace proxy {

enum class IoResult { kOk, kClosed, kTimeout, kError };

// A piece of bytes to send; several go out in one gathered send.
struct ConstPiece {
  const char* data;
  size_t size;
};

class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // One read: got > 0 on kOk.
  virtual IoResult Recv(char* p, size_t cap, size_t& got) = 0;
  // Sends every byte of every piece.
  virtual bool Send(const ConstPiece* pieces, size_t count) = 0;
  bool Send(std::string_view bytes) {
    ConstPiece piece{bytes.data(), bytes.size()};
    return Send(&piece, 1);
  }
  bool Send(const char* p, size_t n) { return Send(std::string_view(p, n)); }
  // Ends the sending direction in order (the browser sees the end of data).
  virtual void EndSending() = 0;
  // Waits up to `ms` for the browser to send something. False when nothing
  // came: the connection may then wait without a thread of its own (see
  // BrowserSession). A stream that cannot be watched from outside (TLS may
  // hold bytes already read) answers true at once.
  virtual bool WaitReadable(uint32_t ms) {
    (void)ms;
    return true;
  }
  // The next Recv waits at most `ms` (less than the stream's own bound).
  // A stream that cannot bound one read ignores it: its caller still checks
  // its deadline between reads.
  virtual void BoundNextRead(uint32_t ms) { (void)ms; }
};

}  // namespace proxy
