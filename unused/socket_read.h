#pragma once
// Exact reads on a coroutine socket, through the TLS channel when one is given, with no time-out
// (the server reads what arrives and parses it as it comes).
#include <st.h>

namespace Brennavoltique {
class CSSLSocket;
}

// Waits until n bytes have been read: n, or 0 when the connection fails or closes first.
int recv_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, char* buf, int n);
