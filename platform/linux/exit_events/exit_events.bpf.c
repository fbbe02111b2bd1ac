// Kernel side of the process-exit sentinel's event source.
//
// - signal_generate: a signal sent by a process (kill, tkill, tgkill, sigqueue, pidfd_send_signal),
//   with the sender's executable path read while the sender is current and alive. Signals the
//   kernel raises itself (SIGCHLD, SIGPIPE, faults, timers, terminal keys) are not reported.
// - sched_process_exec: remembers the executable path and the real user id of every process whose
//   path holds one of the watched substrings (and forgets a watched process that executes something
//   else).
// - sched_process_exit: the end of a watched process, once its whole thread group is dead, with
//   the status wait(2) reports and the user id remembered at its exec. Exits of other processes
//   never leave the kernel.
// Events go, in the order they happen, to one ring buffer; a record that does not fit is counted
// in `lost_events`.
//
// While `launch_wanted` is set (someone subscribes to Vigil's event socket), every process's exec,
// fork of a new process and end also go, as small fixed records with the real user id, to the
// ring buffer `launches`; one that does not fit is counted in `lost_launches`.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "exit_events.h"

char LICENSE[] SEC("license") = "GPL";

#define PATH_MASK (EXIT_EVENTS_PATH_BYTES - 1)
#define PATH_DEPTH 48  // path components followed up to the root
#define NAME_MASK 255  // NAME_MAX

#define SI_USER 0
#define SI_QUEUE -1
#define SI_TKILL -6
#define SIGNAL_GROUP_EXIT 0x00000004

// Filled by the loader before loading: one KMP automaton per watched substring.
const volatile unsigned char pattern_length[EXIT_EVENTS_PATTERNS] = {};
const volatile unsigned char automaton[EXIT_EVENTS_PATTERNS][EXIT_EVENTS_PATTERN_BYTES][256] = {};

// The pid namespace the sentinel runs in (its inode number), filled by the loader: events of
// processes it cannot see (outside that namespace and those below it) are not reported. 0, for the
// initial namespace, sees every process.
const volatile unsigned int watch_ns_inum = 0;

#define PID_NS_DEPTH 8  // namespace levels looked through

unsigned long long lost_events = 0;
unsigned int launch_wanted = 0;
unsigned long long lost_launches = 0;

struct scratch {
  char data[2 * EXIT_EVENTS_PATH_BYTES];
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} launches SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, EXIT_EVENTS_WATCHED_MAX);
  __type(key, int);
  __type(value, struct exit_events_watched);
} watched SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 2);
  __type(key, unsigned int);
  __type(value, struct scratch);
} scratch_space SEC(".maps");

struct walk_state {
  struct scratch *buf;
  struct dentry *dentry;
  struct vfsmount *vfsmnt;
  struct mount *mnt;
  struct mount *parent;
  unsigned int off;
  unsigned int truncated;
};

// One step up the path: prepends the name of the current dentry, or crosses into the mount above at
// a mount's root. Run by bpf_loop, so the verifier checks it once instead of once per component.
static long walk_up(unsigned int i, struct walk_state *w) {
  // Kernel pointers are copied out first: field reads relocate against the kernel's types only.
  struct dentry *dentry = w->dentry;
  struct vfsmount *vfsmnt = w->vfsmnt;
  struct mount *mnt = w->mnt;
  struct mount *parent = w->parent;
  struct dentry *root = BPF_CORE_READ(vfsmnt, mnt_root);
  struct dentry *up = BPF_CORE_READ(dentry, d_parent);
  if (dentry == root || dentry == up) {
    if (dentry != root || mnt == parent) return 1;  // the root of everything
    w->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);  // continue in the mount above
    w->mnt = parent;
    w->parent = BPF_CORE_READ(parent, mnt_parent);
    w->vfsmnt = &parent->mnt;
    return 0;
  }
  unsigned int length = BPF_CORE_READ(dentry, d_name.len) & NAME_MASK;
  const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
  unsigned int off = w->off & PATH_MASK;
  if (length + 1 > off) {
    w->truncated = 1;
    return 1;
  }
  off -= length + 1;
  bpf_probe_read_kernel(&w->buf->data[(off + 1) & PATH_MASK], length, name);
  w->buf->data[off & PATH_MASK] = '/';
  w->off = off;
  w->dentry = up;
  return 0;
}

// Writes the path of `file` so that it ends at data[EXIT_EVENTS_PATH_BYTES - 1] (a NUL) and
// returns its first byte's offset; components that do not fit are dropped from the front.
static __always_inline unsigned int file_path(struct file *file, struct scratch *buf, unsigned int *truncated) {
  struct walk_state w = {.buf = buf, .off = EXIT_EVENTS_PATH_BYTES - 1};
  buf->data[EXIT_EVENTS_PATH_BYTES - 1] = 0;
  *truncated = 0;
  if (!file) return w.off;
  struct vfsmount *vfsmnt = BPF_CORE_READ(file, f_path.mnt);
  struct mount *mnt = container_of(vfsmnt, struct mount, mnt);
  w.dentry = BPF_CORE_READ(file, f_path.dentry);
  w.vfsmnt = vfsmnt;
  w.mnt = mnt;
  w.parent = BPF_CORE_READ(mnt, mnt_parent);
  bpf_loop(PATH_DEPTH, walk_up, &w, 0);
  *truncated = w.truncated;
  unsigned int off = w.off & PATH_MASK;
  if (off == EXIT_EVENTS_PATH_BYTES - 1 && !w.truncated) {
    off -= 1;
    buf->data[off] = '/';
  }
  return off;
}

// The thread-group id of `task` as the sentinel's pid namespace numbers it (the table is keyed so,
// and the loader fills it with the pids its /proc shows); 0 when the task is outside that namespace
// and those below it.
static __always_inline int seen_tgid(struct task_struct *task) {
  unsigned int wanted = watch_ns_inum;
  if (wanted == 0) return BPF_CORE_READ(task, tgid);
  struct pid *pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return 0;
  unsigned int level = BPF_CORE_READ(pid, level);
  const char *numbers = (const char *)pid + bpf_core_field_offset(struct pid, numbers);
  for (unsigned int i = 0; i < PID_NS_DEPTH; i++) {
    if (i > level) return 0;
    struct upid upid = {};
    bpf_probe_read_kernel(&upid, sizeof(upid), numbers + i * sizeof(struct upid));
    if (upid.ns && BPF_CORE_READ(upid.ns, ns.inum) == wanted) return upid.nr;
  }
  return 0;
}

static __always_inline struct file *executable_of(struct task_struct *task) {
  return BPF_CORE_READ(task, mm, exe_file);
}

// The real user id of `task` (its objective credentials), as the initial user namespace numbers it.
static __always_inline unsigned int real_uid(struct task_struct *task) {
  return BPF_CORE_READ(task, real_cred, uid.val);
}

struct match_state {
  const struct scratch *buf;
  unsigned int off;
  unsigned int modules;  // bit i: substring i was found
  unsigned int state[EXIT_EVENTS_PATTERNS];
};

// One byte of the path through each substring's automaton. Run by bpf_loop, so the verifier checks
// it once instead of once per byte.
static long match_byte(unsigned int i, struct match_state *m) {
  unsigned int at = m->off + i;
  if (at >= EXIT_EVENTS_PATH_BYTES - 1) return 1;
  unsigned char c = m->buf->data[at & PATH_MASK];
#pragma unroll
  for (int p = 0; p < EXIT_EVENTS_PATTERNS; p++) {
    unsigned int length = pattern_length[p];
    if (length == 0 || (m->modules & (1u << p))) continue;
    unsigned int s = automaton[p][m->state[p] & (EXIT_EVENTS_PATTERN_BYTES - 1)][c];
    m->state[p] = s;
    if (s >= length) m->modules |= 1u << p;
  }
  return 0;
}

// Bit i set when the path at data[off..] holds substring i.
static __always_inline unsigned int watched_modules(const struct scratch *buf, unsigned int off) {
  struct match_state m = {.buf = buf, .off = off};
  bpf_loop(EXIT_EVENTS_PATH_BYTES, match_byte, &m, 0);
  return m.modules;
}

static __always_inline struct scratch *scratch_buffer(unsigned int slot) {
  return bpf_map_lookup_elem(&scratch_space, &slot);
}

static __always_inline void launch_record(unsigned int kind, int pid, int parent, struct task_struct *task) {
  struct launch_events_record *record = bpf_ringbuf_reserve(&launches, sizeof(*record), 0);
  if (!record) {
    __sync_fetch_and_add(&lost_launches, 1);
    return;
  }
  record->kind = kind;
  record->pid = pid;
  record->parent = parent;
  record->uid = real_uid(task);
  bpf_ringbuf_submit(record, 0);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child) {
  if (!launch_wanted) return 0;
  // A new thread joins its parent's group: only new processes are records.
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
  int pid = seen_tgid(child);
  if (!pid) return 0;
  launch_record(LAUNCH_EVENTS_FORK, pid, seen_tgid(parent), child);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct *task) {
  int tgid = seen_tgid(task);
  if (!tgid) return 0;
  if (launch_wanted) launch_record(LAUNCH_EVENTS_EXEC, tgid, 0, task);
  struct scratch *buf = scratch_buffer(0);
  if (!buf) return 0;
  unsigned int truncated = 0;
  unsigned int off = file_path(executable_of(task), buf, &truncated) & PATH_MASK;
  unsigned int modules = watched_modules(buf, off);
  if (!modules) {
    bpf_map_delete_elem(&watched, &tgid);
    return 0;
  }
  // The record is built in the second scratch slot: it is too large for the stack.
  struct exit_events_watched *entry = (struct exit_events_watched *)scratch_buffer(1);
  if (!entry) return 0;
  entry->modules = modules;
  entry->uid = real_uid(task);
  entry->truncated = truncated;
  entry->path_length = EXIT_EVENTS_PATH_BYTES - 1 - off;
  bpf_probe_read_kernel(entry->path, EXIT_EVENTS_PATH_BYTES, &buf->data[off]);
  bpf_map_update_elem(&watched, &tgid, entry, BPF_ANY);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct *task) {
  // Only the last thread of a process: the group is dead once no live thread is left. Threads
  // ending at once (a fatal signal ends them all together) may each find none left; the one whose
  // delete removes the process's entry reports its end, so each process ends once.
  struct signal_struct *signal = BPF_CORE_READ(task, signal);
  if (BPF_CORE_READ(signal, live.counter) != 0) return 0;
  int tgid = seen_tgid(task);
  if (!tgid) return 0;
  // Threads ending together may each report the end; a subscriber takes the second as a no-op.
  if (launch_wanted) launch_record(LAUNCH_EVENTS_EXIT, tgid, 0, task);
  struct exit_events_watched *entry = bpf_map_lookup_elem(&watched, &tgid);
  if (!entry) return 0;

  struct exit_events_record *record = bpf_ringbuf_reserve(&events, sizeof(*record), 0);
  if (!record) {
    if (bpf_map_delete_elem(&watched, &tgid) == 0) __sync_fetch_and_add(&lost_events, 1);
    return 0;
  }
  // What wait(2) reports: the group's exit code when the group was ended as a whole (exit_group,
  // a fatal signal), otherwise the leader's own exit code.
  unsigned int flags = BPF_CORE_READ(signal, flags);
  int status = (flags & SIGNAL_GROUP_EXIT) ? BPF_CORE_READ(signal, group_exit_code)
                                           : BPF_CORE_READ(task, group_leader, exit_code);
  record->kind = EXIT_EVENTS_EXIT;
  record->pid = tgid;
  record->target = 0;
  record->value = status;
  record->code = 0;
  record->uid = entry->uid;
  record->path_length = entry->path_length;
  record->truncated = entry->truncated;
  bpf_probe_read_kernel(record->path, EXIT_EVENTS_PATH_BYTES, entry->path);
  if (bpf_map_delete_elem(&watched, &tgid) != 0) {
    bpf_ringbuf_discard(record, 0);  // another thread of the group reported it
    return 0;
  }
  bpf_ringbuf_submit(record, 0);
  return 0;
}

// Whether `task` is inside a system call that sends a signal a process asked for: kill, tkill,
// tgkill or pidfd_send_signal. Newer kernels hand such a send to the tracepoint without a siginfo
// (SEND_SIG_NOINFO), as the kernel's own send_sig(..., 0) does (SIGPIPE, SIGXFSZ); only the system
// call tells them apart.
static __always_inline int in_signal_syscall(struct task_struct *task) {
  struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(task);
  if (!regs) return 0;
#if defined(__TARGET_ARCH_x86)
  long nr = (long)BPF_CORE_READ(regs, orig_ax);
  return nr == 62 || nr == 200 || nr == 234 || nr == 424;
#elif defined(__TARGET_ARCH_arm64)
  long nr = (long)BPF_CORE_READ(regs, syscallno);
  return nr == 129 || nr == 130 || nr == 131 || nr == 424;
#else
  return 1;
#endif
}

SEC("tp_btf/signal_generate")
int BPF_PROG(on_signal, int sig, struct kernel_siginfo *info, struct task_struct *target) {
  struct task_struct *sender = (struct task_struct *)bpf_get_current_task_btf();
  // SEND_SIG_PRIV (1) is always the kernel's own send; SEND_SIG_NOINFO (0) is a process's kill(2)
  // on newer kernels and the kernel's own send otherwise.
  int code = SI_USER;
  if ((unsigned long)info == 1) return 0;
  if (info == 0) {
    if (!in_signal_syscall(sender)) return 0;
  } else {
    code = BPF_CORE_READ(info, si_code);
    if (code != SI_USER && code != SI_QUEUE && code != SI_TKILL) return 0;
  }
  int sender_tgid = seen_tgid(sender);
  if (!sender_tgid) return 0;
  struct file *exe = executable_of(sender);

  struct exit_events_record *record = bpf_ringbuf_reserve(&events, sizeof(*record), 0);
  if (!record) {
    __sync_fetch_and_add(&lost_events, 1);
    return 0;
  }
  struct scratch *buf = scratch_buffer(0);
  if (!buf) {
    bpf_ringbuf_discard(record, 0);
    return 0;
  }
  unsigned int truncated = 0;
  unsigned int off = file_path(exe, buf, &truncated) & PATH_MASK;
  record->kind = EXIT_EVENTS_SIGNAL;
  record->pid = sender_tgid;
  record->target = seen_tgid(target);
  record->value = sig;
  record->code = code;
  record->uid = real_uid(sender);
  record->path_length = exe ? EXIT_EVENTS_PATH_BYTES - 1 - off : 0;
  record->truncated = truncated;
  if (exe) {
    bpf_probe_read_kernel(record->path, EXIT_EVENTS_PATH_BYTES, &buf->data[off]);
  } else {
    record->path[0] = 0;
  }
  bpf_ringbuf_submit(record, 0);
  return 0;
}
