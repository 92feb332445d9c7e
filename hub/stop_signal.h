#pragma once
// The operator's stop request (SIGTERM, SIGINT). The handler only records it and writes one byte
// to a pipe; the coroutine that waits on the pipe's other end does the work. A second request
// while the first is being served ends the process at once, by the signal itself, for an operator
// who will not wait. SIGPIPE stays ignored.
namespace stop_signal {

// Installs the handlers (after the coroutine library is up: the pipe is read through it). False
// when the pipe cannot be made; the signals then keep their default action.
bool install();
// Suspends the calling coroutine until a stop is requested and gives the signal's number. Without
// the handlers installed it waits for ever.
int wait();

}  // namespace stop_signal
