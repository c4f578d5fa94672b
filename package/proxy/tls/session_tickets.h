// TLS 1.2 session tickets (RFC 5077) for the server side: a browser that
// comes back with a ticket it got from us skips the certificate, the key
// exchange and the signature. Portable.
//
// The ticket holds the session's state sealed with AES-256-GCM under a key
// only this process knows; the keys are replaced after kLifetime, and a
// ticket is honoured for at most that long. A ticket that does not open
// (another key, a changed byte, out of date) costs a full handshake, never
// the connection. Each site's server has its own keys, so a ticket resumes
// only at the site that issued it.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace proxy::tls {

class SessionTickets {
 public:
  static constexpr uint32_t kLifetimeSeconds = 12 * 60 * 60;

  SessionTickets();
  ~SessionTickets();
  SessionTickets(const SessionTickets&) = delete;
  SessionTickets& operator=(const SessionTickets&) = delete;

  // Makes the first keys; false with `error` on failure.
  bool Start(std::string& error);
  // The server of `conf` issues tickets on full handshakes and resumes from
  // them. `conf` must not outlive this.
  void Serve(mbedtls_ssl_config& conf);

 private:
  // mbedTLS's ticket context changes its keys from inside write and parse
  // and is not safe for concurrent handshakes by itself.
  static int Write(void* self, const mbedtls_ssl_session* session, unsigned char* start, const unsigned char* end,
                   size_t* length, uint32_t* lifetime);
  static int Parse(void* self, mbedtls_ssl_session* session, unsigned char* buf, size_t length);

  std::mutex mutex_;
  mbedtls_ssl_ticket_context context_;
};

}  // namespace proxy::tls
