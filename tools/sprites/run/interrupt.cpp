/*
 * The handler records into lock-free atomics either a rescan request or the signal (killing the
 * watched daemon pid), then writes a byte to a non-blocking pipe so a poll on its read end wakes;
 * rescanAsked() drains that pipe.
 */
#include "run/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace sprites {

namespace {

std::atomic<int> caught{0};
std::atomic<pid_t> daemonPid{0};
std::atomic<bool> hangUpRescans{false};
std::atomic<bool> rescan{false};
int wake[2] = {-1, -1};  // a pipe: written by the handler, read by the watch's loop
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may touch only lock-free atomics");

void onSignal(int signal) {
  // Saved and restored so that the write and kill here leave the interrupted code's errno as it
  // was.
  const int saved = errno;
  if (signal == SIGHUP && hangUpRescans.load()) {
    rescan.store(true);
  } else {
    caught.store(signal);
    if (const pid_t pid = daemonPid.load(); pid > 0) ::kill(pid, SIGKILL);
  }
  const char one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake[1], &one, 1);  // full: it is readable already
  errno = saved;
}

}  // namespace

void catchInterrupts(bool rescansOnHangUp) {
  // On failure both ends are -1: the handler's write then fails, and wakeFd() gives -1.
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  hangUpRescans.store(rescansOnHangUp);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int wakeFd() {
  return wake[0];
}

bool rescanAsked() {
  char drain[64];
  while (::read(wake[0], drain, sizeof drain) > 0) {
  }
  return rescan.exchange(false);
}

bool interrupted() {
  return caught.load() != 0;
}

void watchDaemon(pid_t pid) {
  daemonPid.store(pid);
  // A signal that came while the daemon was being started found no one to end.
  if (pid > 0 && interrupted()) ::kill(pid, SIGKILL);
}

void endByInterrupt() {
  const int signal = caught.load();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  // Reached only if the default action did not end the process: 128 plus the signal, e.g. 130 for
  // SIGINT.
  std::_Exit(128 + signal);
}

}  // namespace sprites
