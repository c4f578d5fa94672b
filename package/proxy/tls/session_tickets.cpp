/*
 * Wraps an mbedTLS ticket context in a mutex so that concurrent handshakes can share it. Start
 * makes the keys, and Serve hands Write and Parse to a configuration as callbacks, with this
 * object as their context.
 */
#include "package/proxy/tls/session_tickets.h"

#include "package/proxy/tls/mbed_error.h"
#include "package/proxy/tls/tls_random.h"

namespace proxy::tls {

SessionTickets::SessionTickets() { mbedtls_ssl_ticket_init(&context_); }
SessionTickets::~SessionTickets() { mbedtls_ssl_ticket_free(&context_); }

bool SessionTickets::Start(std::string& error) {
  // Tickets are sealed with AES-256-GCM, and kLifetimeSeconds serves both as the key lifetime and
  // as the lifetime written into each ticket.
  int rc =
      mbedtls_ssl_ticket_setup(&context_, TlsRandomCallback, nullptr, MBEDTLS_CIPHER_AES_256_GCM, kLifetimeSeconds);
  if (rc != 0) error = MbedError("making session ticket keys", rc);
  return rc == 0;
}

void SessionTickets::Serve(mbedtls_ssl_config& conf) { mbedtls_ssl_conf_session_tickets_cb(&conf, Write, Parse, this); }

int SessionTickets::Write(void* self, const mbedtls_ssl_session* session, unsigned char* start,
                          const unsigned char* end, size_t* length, uint32_t* lifetime) {
  auto* tickets = static_cast<SessionTickets*>(self);
  // Write and Parse lock the same mutex, because either call may rotate the context's keys.
  std::lock_guard<std::mutex> lock(tickets->mutex_);
  return mbedtls_ssl_ticket_write(&tickets->context_, session, start, end, length, lifetime);
}

int SessionTickets::Parse(void* self, mbedtls_ssl_session* session, unsigned char* buf, size_t length) {
  auto* tickets = static_cast<SessionTickets*>(self);
  std::lock_guard<std::mutex> lock(tickets->mutex_);
  return mbedtls_ssl_ticket_parse(&tickets->context_, session, buf, length);
}

}  // namespace proxy::tls
