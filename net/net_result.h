#pragma once
// Result codes of the socket layer. The numbers are the server-wide ones (0 is success); the TLS
// codes 115, 117 and 118 exist only here.
namespace net_result {

constexpr int kOk = 0;
constexpr int kOpenSock = 100;       // no socket could be made
constexpr int kStartFailed = 102;    // a coroutine could not be started
constexpr int kConnectFailed = 103;  // connect failed, timed out, or TLS set-up failed
constexpr int kSendFailed = 105;     // a socket write failed or came up short
constexpr int kRecvFailed = 106;     // end of stream or read error
constexpr int kTimeOut = 112;        // nothing arrived within the time-out
constexpr int kNoTlsChannel = 115;   // a TLS connection without a usable channel
constexpr int kTlsWantWrite = 117;   // a server handshake step wants to write: not a failure
constexpr int kTlsFailure = 118;     // TLS error, the peer's close-notify, or a buffer failure
constexpr int kNoMemory = 1005;      // an object or buffer could not be made
constexpr int kFailed = 2018;        // the client handshake failed
constexpr int kNotAllowed = 2020;    // too early (handshake unfinished) or refused

}  // namespace net_result
