#include "hub/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <st.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/diag.h"

namespace stop_signal {
namespace {

volatile sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};
st_netfd_t g_reader = nullptr;

// Only async-signal-safe calls here.
void on_signal(int sig) {
  if (g_signal != 0) {
    // The default action takes over as soon as this handler returns: the signal is blocked while
    // the handler runs, so the raise stays pending until then.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_signal = sig;
  const int saved = errno;
  const char byte = 1;
  ssize_t n;
  do {
    n = write(g_pipe[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

}  // namespace

bool install() {
  // A peer that closes while we write to it must cost us that connection, not the process.
  signal(SIGPIPE, SIG_IGN);
  if (g_reader != nullptr) return true;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    diag("stop signal pipe failed(%d), SIGTERM and SIGINT end the process at once", errno);
    return false;
  }
  g_reader = st_netfd_open(g_pipe[0]);
  if (g_reader == nullptr) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    diag("stop signal pipe failed(%d), SIGTERM and SIGINT end the process at once", errno);
    return false;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Both stop signals are held off while either handler runs: the check-and-set stays whole.
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return true;
}

int wait() {
  if (g_reader == nullptr) {
    for (;;) st_sleep(-1);
  }
  char byte;
  while (g_signal == 0) {
    // An interrupt or a spurious wake-up only sends us back to the flag.
    if (st_read(g_reader, &byte, 1, ST_UTIME_NO_TIMEOUT) < 0 && errno != EINTR && errno != EAGAIN)
      st_usleep(100 * 1000);
  }
  return g_signal;
}

}  // namespace stop_signal
