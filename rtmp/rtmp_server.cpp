#include "rtmp/rtmp_server.h"

#include "rtmp/rtmp_handler.h"

ListenerKind rtmp_listener_kind() {
  ListenerKind kind;
  kind.name = "rtmp server";
  // The connections' far deadlines (a publisher's silence, a client that never says what it
  // wants) are looked at once a second instead of by a timer for every read.
  kind.watch_period_ms = 1000;
  kind.make = [](st_netfd_t sock, const sockaddr_in&, StTcpServer& listener) -> StHandler* {
    return make_rtmp_session(sock, &listener);
  };
  return kind;
}
