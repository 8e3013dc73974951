/*
 * Turns SIGTERM and SIGINT into one stored number and a wake-up for sleeping code. The handler and
 * requestStop share that path, stopSignal reads the number and clearStopRequest resets it;
 * endBySignal lets the signal finish the process for real.
 */
#include "run/signals.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "util/sleep_interrupt.hpp"

namespace kestrune {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

void restoreDefaults() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGTERM, &plain, nullptr);
  sigaction(SIGINT, &plain, nullptr);
}

// Async-signal-safe: a store, sigaction and a write to the sleep's wake pipe.
extern "C" void onStopSignal(int signal) {
  if (g_stop_signal == 0) g_stop_signal = signal;
  restoreDefaults();
  interruptSleeps();
}

}  // namespace

void installStopSignals() {
  // Comes before the handlers are set: a signal can arrive at once, and the handler already wakes
  // sleeps.
  prepareSleepInterrupt();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int stopSignal() { return g_stop_signal; }

void requestStop(int signal) { onStopSignal(signal); }

void clearStopRequest() {
  g_stop_signal = 0;
  resumeSleeps();
}

void endBySignal(int signal) {
  std::fflush(nullptr);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // raise() signals this thread: were the signal blocked here, it would stay pending and _Exit
  // would end the process instead.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // not reached unless the signal's default action is to go on
}

}  // namespace kestrune
