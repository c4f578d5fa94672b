// The browser's side of a session: a byte stream the session reads requests
// from and writes answers to. Plain TCP on Windows (client_stream_win.h), TLS
// after a CONNECT ended here (tls/tls_client_stream_win.h), fakes in the unit
// tests. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace proxy {

// Ends another thread's ClientStream::WaitReadableOrWoken early: an HTTP/2
// connection waits for the browser and for its streams' workers at once.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  // Thread-safe; a wake-up with nobody waiting ends the next wait at once.
  virtual void Wake() = 0;
};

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
  // BrowserSession). A stream that holds bytes already read (TLS may)
  // answers true at once.
  virtual bool WaitReadable(uint32_t ms) {
    (void)ms;
    return true;
  }
  // The next Recv waits at most `ms` (less than the stream's own bound).
  // A stream that cannot bound one read ignores it: its caller still checks
  // its deadline between reads.
  virtual void BoundNextRead(uint32_t ms) { (void)ms; }
  // A Wakeup for WaitReadableOrWoken on this stream; null when the stream
  // cannot be watched that way.
  virtual std::unique_ptr<Wakeup> NewWakeup() { return nullptr; }
  // Waits up to `ms` until the browser sent something (true; a TLS stream
  // also answers true when it holds decrypted or undecrypted bytes already)
  // or `wakeup` (from this stream's NewWakeup) was woken (false).
  virtual bool WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) {
    (void)wakeup;
    return WaitReadable(ms);
  }
};

}  // namespace proxy
