// Layout shared by the kernel programs (exit_events.bpf.c) and their loader: the events on the ring
// buffer and the tables the loader fills before loading.
#ifndef WARDHOST_EXIT_EVENTS_H
#define WARDHOST_EXIT_EVENTS_H

#define EXIT_EVENTS_PATH_BYTES 512  // a path, its terminating NUL included (a power of two)
#define EXIT_EVENTS_PATTERNS 3      // executable-path substrings whose exits are reported
#define EXIT_EVENTS_PATTERN_BYTES 16
#define EXIT_EVENTS_WATCHED_MAX 1024  // processes with a watched executable at any one time
#define EXIT_EVENTS_UID_UNKNOWN 0xFFFFFFFFU  // no user id known (the kernel's invalid uid)

enum exit_events_kind {
  EXIT_EVENTS_SIGNAL = 1,
  EXIT_EVENTS_EXIT = 2,
};

struct exit_events_record {
  unsigned int kind;
  int pid;          // the sender of a signal, or the process that ended (its thread-group id)
  int target;       // a signal's target (thread-group id)
  int value;        // the signal number, or the exit status in wait(2) form
  int code;         // a signal's si_code
  unsigned int uid;  // the real user id of the sender, or of the process that ended as recorded
                     // when it was first seen (its exec, or /proc at start)
  unsigned int path_length;  // bytes of `path` before its NUL
  unsigned int truncated;    // the path lost leading components to fit
  char path[EXIT_EVENTS_PATH_BYTES];
};

// The launch records of every process, for Vigil's event socket: small fixed records on a ring
// buffer of their own, written only while someone subscribes (`launch_wanted`).
enum launch_events_kind {
  LAUNCH_EVENTS_EXEC = 1,  // pid executed a program
  LAUNCH_EVENTS_EXIT = 2,  // the whole process pid ended
  LAUNCH_EVENTS_FORK = 3,  // pid is a new process forked by parent
};

struct launch_events_record {
  unsigned int kind;
  int pid;
  int parent;        // LAUNCH_EVENTS_FORK only
  unsigned int uid;  // the process's real user id at the event
};

// A watched process in the kernel's table, keyed by its thread-group id.
struct exit_events_watched {
  unsigned int modules;  // bit i: the path holds substring i
  unsigned int uid;      // its real user id when it executed its program (or at start, from /proc)
  unsigned int path_length;
  unsigned int truncated;
  char path[EXIT_EVENTS_PATH_BYTES];
};

#endif
