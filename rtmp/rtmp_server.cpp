#include "rtmp/rtmp_server.h"

#include "rtmp/rtmp_handler.h"

ListenerKind rtmp_listener_kind() {
  ListenerKind kind;
  kind.name = "rtmp server";
  kind.make = [](st_netfd_t sock, const sockaddr_in&, StTcpServer& listener) -> StHandler* {
    return make_rtmp_session(sock, &listener);
  };
  return kind;
}
