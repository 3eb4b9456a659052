// The child-process runner: every program that the agent and the launcher
// start goes through CliCommand.
//
// CliCommand splits a command line at every single blank (no quoting: two
// blanks give an empty word, a leading blank an empty program name), starts
// the program (a word with "/" is a path relative to the working folder, a
// bare word is looked up on PATH) with the caller's environment and working
// folder, standard input on /dev/null and standard output and standard error
// on two pipes. Two reader tasks log what the child writes (pipe_reader.h).
// A waiter then logs "command done" once the first pipe has ended (or, when
// a grandchild holds both pipes open, kOutputGraceMs after the child ended),
// reaps the child, ends the readers, runs the finish callback and logs how
// the child ended: "success! cmd:<line>" (info) or "exit with exit status N"
// / "exit with signal: killed" (error).
//
// The child gets none of the parent's descriptors but 0, 1 and 2, starts with
// every signal at its default disposition and an empty signal mask (or only
// SIGUSR1 blocked, see SpawnOptions), and is signalled through a pidfd, so a
// signal can never reach another process that reused its pid.
//
// Thread-safe: CliCommand and every ChildProcess operation may be called from
// any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevalt {

// The handle of one child. Its identity is the shared_ptr: it stays valid for
// comparisons and signals (which then fail with -ESRCH) after the child has
// been reaped.
class ChildProcess {
  public:
    ChildProcess(pid_t pid, int pidfd);  // takes the pidfd
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends sig through the pidfd. Returns 0 or -errno: -ESRCH once the child
    // has been reaped. A child that has ended but is not reaped yet still
    // takes the signal (0) and is not affected by it.
    int sendSignal(int sig);

    // True once the child has been reaped.
    bool exited() const { return exited_.load(); }

    // The wait status (as waitpid gives it) once exited(), else -1.
    int waitStatus() const { return exited() ? waitStatus_ : -1; }

    // For the runner's waiter: blocks until the child ends, reaps it and
    // records its status. Returns the wait status, or -1 when waiting failed.
    int reap();

    // For the runner's waiter: a descriptor that becomes readable once the
    // child has ended (before it is reaped). Owned by the handle.
    int endDescriptor() const { return pidfd_; }

  private:
    const pid_t pid_;
    const int pidfd_;
    int waitStatus_ = -1;
    std::atomic<bool> exited_{false};
};

using ChildHandle = std::shared_ptr<ChildProcess>;
using FinishCallback = std::function<void(const ChildHandle&)>;

struct SpawnOptions {
    // The child starts with SIGUSR1 (the relays' keep-alive signal) blocked,
    // so a keep-alive that arrives before its handler is installed cannot kill
    // it; the relay unblocks it once the handler is in place.
    bool blockKeepAliveSignal = false;
    // The child outlives the caller: it runs in a session of its own (a
    // Ctrl-C or hang-up of the caller's terminal does not reach it), and
    // SIGPIPE keeps the caller's disposition, so a caller that ignores it
    // gives a child that survives writing after the caller has gone.
    bool outliveCaller = false;
};

// How long the waiter still waits for the child's output pipes to end once
// the child itself has ended: a grandchild that keeps them open cannot keep
// the child from being reaped.
inline constexpr int kOutputGraceMs = 500;

struct CliResult {
    ChildHandle child;  // null when the start failed
    std::string error;  // empty on success
};

// Starts commandLine. background: returns at once and a waiter task of its own
// watches the child; otherwise returns after the child ended and the finish
// callback and the exit line are done. finish runs on the waiter task (or the
// calling task) after the reap, before the exit line. On a start failure the
// error is logged and returned and nothing else happens (a child whose reader
// or waiter tasks cannot be started is killed, reaped and its end logged,
// but finish never runs), so a background start never waits for a running
// child.
CliResult CliCommand(const std::string& commandLine, bool background, FinishCallback finish = {},
                     SpawnOptions options = {});

// The command line's words, split at every single blank.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// "exit status 3", "signal: killed", "signal: aborted (core dumped)".
std::string describeWaitStatus(int waitStatus);

}  // namespace brevalt
