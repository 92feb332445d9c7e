#pragma once
// The RTMP listener ("rtmp server"): one RTMPSession per accepted connection, TLS when
// <rtmp ssl> is on (the session reads the setting).
#include <st.h>

#include "net/st_tcp_server.h"

class RTMPHandler;

// The listener's row: its name and its connection maker.
ListenerKind rtmp_listener_kind();
// The session of an accepted RTMP connection (defined next to the session class).
RTMPHandler* make_rtmp_session(st_netfd_t sock, StTcpServer* listener);
