#pragma once
// Exact writes on a coroutine socket, through the TLS channel when one is given, with no
// time-out.
#include <st.h>

namespace Brennavoltique {
class CSSLSocket;
}

// Writes all n bytes: n, or 0 on any failure (n <= 0 is a failure too).
int send_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, const char* bytes, int n);
