#pragma once
// The HTTP listeners ("http server"): one HTTPSession per accepted socket, plain or TLS. Their
// watch runs once a second: every connection is asked whether it is idle, too slow with its
// request, or stuck in a write, and such a connection is ended (HTTPHandler::watch); then the
// budgets every connection shares drop what their owners left.
#include "net/st_tcp_server.h"

constexpr int kHttpWatchPeriodMs = 1000;

// The listener's row: its name, its connection maker (TLS with `ssl`) and its watch.
ListenerKind http_listener_kind(bool ssl);
