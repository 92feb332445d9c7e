#pragma once
// The result codes that operations return (0 for success) and their wording.
#include <cstdint>
#include <string>
#include <unordered_map>

enum ResultCode : int {
  RC_SKIP = -1,
  RC_SUCCESS = 0,
  RC_OPEN_SOCK = 100,
  RC_INVALID_SOCK = 101,
  RC_START_SERVER = 102,
  RC_CONNECT_SERVER = 103,
  RC_SEND_FAILED = 105,
  RC_RECV_FAILED = 106,
  RC_ABORT_SOCK = 107,
  RC_DISCONNECT = 108,
  RC_CLONE_FAILED = 109,
  RC_DATA_FORMAT = 110,
  RC_DATA_BLOCK = 111,
  RC_TIME_OUT = 112,
  RC_SOCK_OPT = 113,
  RC_PARAM_SOCK = 114,
  RC_XML_EMPTY = 1001,
  RC_NO_HANDLER = 1002,
  RC_WRITE_DB = 1003,
  RC_READ_DB = 1004,
  RC_NO_MEMORY = 1005,
  RC_OPEN_FILE = 1006,
  RC_BAD_COMMAND = 1007,
  RC_SEND_QUEUE = 1008,
  RC_XML_FORMAT = 1010,
  RC_LOGON_FAILED = 2000,
  RC_NO_REGISTER = 2001,
  RC_CREATE_ID = 2002,
  RC_NO_SUPPORT = 2003,
  RC_NO_LOGON = 2004,
  RC_BAD_PASSWORD = 2005,
  RC_PEER_OFFLINE = 2006,
  RC_VERIFY_FAILED = 2007,
  RC_NO_USER = 2008,
  RC_USER_MAX = 2009,
  RC_NO_CHATROOM = 2010,
  RC_CHATROOM_LOCKED = 2011,
  RC_NO_MONEY = 2012,
  RC_CHATDOC_EXISTS = 2013,
  RC_NO_IDLE_SERVER = 2014,
  RC_MAX_COUNT = 2015,
  RC_SESSION_EXISTS = 2016,
  RC_NO_OBJECT = 2017,
  RC_OPERATOR_FAILED = 2018,
  RC_CONSUME_FAILED = 2019,
  RC_NOT_ALLOWED = 2020,
  RC_USER_EXISTS = 2021,
  RC_BUSY = 2022,
  RC_OBJECT_EXISTS = 2023,
};

typedef std::unordered_map<uint32_t, std::string> ErrorTable;

// Empties the table and fills it with every code and its message.
void fill_error_table(ErrorTable& table);
// The message of a code, or "Unkown ID <code>" for a code without an entry.
std::string error_text(const ErrorTable& table, int code);
