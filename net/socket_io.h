#pragma once
// Exact writes on a coroutine socket, through the TLS channel when one is given, with no
// time-out, and whether what was written has reached the peer.
#include <st.h>

namespace Brennavoltique {
class CSSLSocket;
}

// Writes all n bytes: n, or 0 on any failure (n <= 0 is a failure too).
int send_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, const char* bytes, int n);

// Bytes written to the socket that its peer has not acknowledged yet. A close with unread input
// resets the connection, and the reset drops what the peer has not acknowledged: a last answer
// before such a close waits for this to go false. A connection already reset never acknowledges
// more, and counts as having nothing outstanding.
bool unacknowledged_output(st_netfd_t sock);
