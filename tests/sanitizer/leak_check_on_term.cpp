// Linked into the sanitizer build of the server only. The server runs until it is killed, so the
// leak check that the sanitizer makes at a normal exit never comes. Here SIGTERM becomes a leak
// check and a quick exit: any leak is reported on standard error ("ERROR: LeakSanitizer") and the
// process exits with the sanitizer's failure code.
//
// The check runs on a thread of its own that waits for the signal (blocked everywhere else), not in
// a signal handler: it stops the other threads where they are, as the check at exit would.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sanitizer/lsan_interface.h>

namespace {

void* check_on_term(void* set) {
  int sig = 0;
  while (sigwait(static_cast<sigset_t*>(set), &sig) != 0) {
  }
  __lsan_do_leak_check();
  _exit(0);
}

struct LeakCheckOnTerm {
  sigset_t set;
  LeakCheckOnTerm() {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Before main: every thread the server starts inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, check_on_term, &set) == 0) pthread_detach(thread);
  }
};

LeakCheckOnTerm leak_check_on_term;

}  // namespace
