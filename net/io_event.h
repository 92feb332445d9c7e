#pragma once
// The record the socket layer hands to every handleInput: one read of a stream connection, one
// datagram, or one decrypted piece of a TLS stream.
#include <netinet/in.h>

#include <cstdint>

namespace Brennavoltique {

struct _tagIOEvent {
  // -1 for stream input; 0 for a datagram, whose sender is in `peer`.
  int64_t kind = -1;
  // Sender of a datagram (port and address in network order); left zero for stream input.
  sockaddr_in peer{};
  int32_t length = 0;
  // The received bytes. They live in the reader's own buffer and are valid only during the call.
  const char* bytes = nullptr;
  // Free for the listeners; their handleInput/handleClose read `handler` as the connection
  // object that the event refers to.
  int64_t context = 0;
  int64_t handler = 0;
};

}  // namespace Brennavoltique
