// The browser's side of a session after CONNECT: TLS, ended here with a
// certificate from the local CA, over the plain stream it takes over. The
// session reads and writes it like the plain one, so requests inside an
// HTTPS tunnel go through the same relay. Windows only.
#pragma once

#include <memory>
#include <string>

#include "package/proxy/session/client_stream.h"
#include "package/proxy/tls/tls_stream.h"

namespace proxy::tls {

class TlsClientStream final : public ClientStream, private TlsTransport {
 public:
  // `pending`: bytes the browser sent behind the CONNECT head; they are the
  // start of its TLS handshake.
  TlsClientStream(std::unique_ptr<ClientStream> plain, std::string pending);

  // The handshake. On kOk, each Send leaves by itself; once a large body
  // is under way it goes through a writer thread of the TLS stream: Send
  // only queues, and the data leaves while the session fetches the next
  // piece (before any Recv and at EndSending it is all sent).
  TlsAccept Accept(std::shared_ptr<const SiteCert> cert);
  const std::string& Error() const { return tls_.Error(); }
  // Gives the stream underneath back (after a failed Accept).
  std::unique_ptr<ClientStream> ReleasePlain() { return std::move(plain_); }

  IoResult Recv(char* p, size_t cap, size_t& got) override;
  bool Send(const ConstPiece* pieces, size_t count) override;
  // close_notify, then the end of the plain stream.
  void EndSending() override;
  std::unique_ptr<Wakeup> NewWakeup() override { return plain_->NewWakeup(); }
  // Bytes already taken from the socket (decrypted or not) count as
  // readable; without them the socket says, so a quiet kept-alive HTTPS
  // connection waits without a thread as a plain one does (not one that
  // sent a large answer through the TLS stream's writer thread).
  bool WaitReadable(uint32_t ms) override;
  bool WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) override;
  std::string AlpnProtocol() const { return tls_.AlpnProtocol(); }

 private:
  static constexpr size_t kGatherBytes = 16 * 1024;

  long Receive(char* p, size_t cap) override;
  bool SendAll(const char* p, size_t n) override;

  std::unique_ptr<ClientStream> plain_;
  std::string pending_;
  size_t pendingAt_ = 0;
  IoResult lastPlain_ = IoResult::kOk;
  TlsServerStream tls_;
};

}  // namespace proxy::tls
