/*
 * Builds the HTTP listener's row. Each accepted socket becomes an HTTPSession, with TLS when ssl
 * is set. After each watch round, the output accounts, the partial-request tallies and the
 * TLS-handshake tallies are swept.
 */
#include "http/http_server.h"

#include <new>

#include "http/http_handler.h"
#include "http/http_session.h"
#include "pacing/output_budget.h"

ListenerKind http_listener_kind(bool ssl) {
  ListenerKind kind;
  kind.name = "http server";
  kind.make = [ssl](st_netfd_t sock, const sockaddr_in&, StTcpServer& listener) -> StHandler* {
    return new (std::nothrow) HTTPSession(sock, &listener, ssl);
  };
  kind.watch_period_ms = kHttpWatchPeriodMs;
  kind.after_watch = [] {
    OutputAccount::sweep();
    HTTPHandler::partial_requests().sweep();
    CTcpHandler::tls_handshakes().sweep();
  };
  return kind;
}
