/*
 * Maps numeric result codes to fixed message texts. fill_error_table loads every entry of a
 * constant array into a caller-owned table, and error_text looks a code up there, falling back to
 * a formatted unknown-id line. Codes are converted to uint32_t both on insert and on lookup, so a
 * negative code still matches its entry.
 */
#include "unused/result_text.h"

#include <cstdio>

namespace {

// One code and its text. The text points at a string literal, so the entry owns nothing.
struct Entry {
  int code;
  const char* text;
};

// Texts as the peers and logs have always seen them, spelling included.
const Entry kEntries[] = {
    {RC_SKIP, "continue skip proccess!"},
    {RC_SUCCESS, "success!"},
    {RC_OPEN_SOCK, "open sock!"},
    {RC_INVALID_SOCK, "invalid sock!"},
    {RC_START_SERVER, "start server failed!"},
    {RC_CONNECT_SERVER, "connect server failed!"},
    {RC_SEND_FAILED, "send data has failed!"},
    {RC_RECV_FAILED, "recv data has failed!"},
    {RC_ABORT_SOCK, "abort sock!"},
    {RC_DISCONNECT, "socket has disconnect!"},
    {RC_CLONE_FAILED, "clone failed!"},
    {RC_DATA_FORMAT, "data formate error!"},
    {RC_DATA_BLOCK, "data block error!"},
    {RC_TIME_OUT, "time out!"},
    {RC_SOCK_OPT, "sock opt"},
    {RC_PARAM_SOCK, "param sock"},
    {RC_XML_FORMAT, "xml formate error!"},
    {RC_WRITE_DB, "write database error!"},
    {RC_NO_HANDLER, "handler has not find!"},
    {RC_READ_DB, "read database error!"},
    {RC_LOGON_FAILED, "register or logon has failed!"},
    {RC_BAD_COMMAND, "error command!"},
    {RC_NO_MEMORY, "not enught memory!"},
    {RC_OPEN_FILE, "open file has failed!"},
    {RC_XML_EMPTY, "xml has empty data!"},
    {RC_SEND_QUEUE, "put send queue failed!"},
    {RC_NO_REGISTER, "no allow register!"},
    {RC_CREATE_ID, "create id has failed!"},
    {RC_NO_SUPPORT, " no support this formate!"},
    {RC_NO_LOGON, "no allow logon!"},
    {RC_BAD_PASSWORD, "error password!"},
    {RC_PEER_OFFLINE, "peer offline!"},
    {RC_VERIFY_FAILED, "verify has failed!"},
    {RC_NO_USER, "this user not exist!"},
    {RC_USER_MAX, "user has reach max!"},
    {RC_NO_CHATROOM, "this chatroom not exist!"},
    {RC_CHATROOM_LOCKED, "the chatroom has been locked!"},
    {RC_NO_MONEY, "not enught money!"},
    {RC_CHATDOC_EXISTS, "this chat-doc has exist!"},
    {RC_NO_IDLE_SERVER, "no idle server for use!"},
    {RC_MAX_COUNT, "max count error!"},
    {RC_SESSION_EXISTS, "session has exist!"},
    {RC_NO_OBJECT, "it's no exist object!"},
    {RC_OPERATOR_FAILED, "operator has been failed!"},
    {RC_CONSUME_FAILED, "consume money has been failed!"},
    {RC_NOT_ALLOWED, "no allow!"},
    {RC_USER_EXISTS, "exist user!"},
    {RC_BUSY, "busy"},
    {RC_OBJECT_EXISTS, "exist object"},
};

}  // namespace

// Clears the table first, so calling it twice leaves one copy of each entry. Where two entries
// share a code, emplace keeps the first.
void fill_error_table(ErrorTable& table) {
  table.clear();
  for (const Entry& e : kEntries) table.emplace(static_cast<uint32_t>(e.code), e.text);
}

// A code absent from the table yields the fallback line with the decimal code. This includes every
// code when fill_error_table was never called. For example, 9999 gives the prefix followed by
// 9999, and 64 bytes hold the prefix with any int.
std::string error_text(const ErrorTable& table, int code) {
  auto it = table.find(static_cast<uint32_t>(code));
  if (it != table.end()) return it->second;
  char buf[64];
  snprintf(buf, sizeof(buf), "Unkown ID %d", code);
  return buf;
}
