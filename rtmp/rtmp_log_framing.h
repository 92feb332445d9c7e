#pragma once
// How a message of the stream's log goes to an RTMP player: one format-0 chunk header in front of
// the whole body, on message stream 1. Players are told a chunk size no message reaches
// (kPlayerChunkSize, hub_ports/hub_ports.h) before they read the log, so a body is never cut and every
// player of the stream shares the same bytes; a full header on every message needs no state of
// what each player was sent last.
#include "hub_ports/log_viewer.h"

const LogFraming& rtmp_log_framing();
