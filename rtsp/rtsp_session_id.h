#pragma once
// RTSP session ids and who may name one. An id is the handle a client's later requests (PLAY,
// PAUSE, TEARDOWN, keep-alives) give for what its SETUP made: anyone who could guess it could act
// on another client's stream, so it comes from the system's random source alone, never from a
// clock, and without that source no session is made at all. A request naming a session belongs to
// the client address that made it: a UDP player may come back on a new connection from its own
// address (keep-alives, TEARDOWN), nobody else may.
//
// Plain functions: the random source and the session lookup are the caller's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Random bytes in an id: 64 bits, written as 16 hexadecimal digits.
constexpr size_t kSessionIdBytes = 8;

// Fills `bytes` with `count` random bytes: false when the source failed.
using random_source = std::function<bool(uint8_t* bytes, size_t count)>;
// The system's source (getrandom(2)).
bool system_random(uint8_t* bytes, size_t count);

// A new id from `source`: false (and `id` empty) when the source failed.
bool make_session_id(std::string& id, const random_source& source = system_random);

// The id a request's Session header names: the text before any ";" parameters (";timeout="),
// without surrounding blanks.
std::string named_session(const std::string& header);

// Whether a request from `peer` (IPv4, network order) naming `named` is refused: `named` is a live
// session other than the connection's own (`own`), made by another client address (`owner`, as
// `find` tells it; false when no live session has the id). An id nobody holds names nothing to
// protect.
using session_owner_fn = std::function<bool(const std::string& id, uint32_t& owner)>;
bool session_claim_refused(const std::string& named, const std::string& own, uint32_t peer,
                           const session_owner_fn& find);
