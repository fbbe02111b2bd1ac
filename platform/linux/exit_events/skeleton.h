// The generated skeleton of exit_events.bpf.c, with libbpf's headers, read as a system header: the
// generated code is not ours to keep warning-free.
#pragma once
#pragma GCC system_header

#include <bpf/libbpf.h>
#include <bpf/bpf.h>

#include "exit_events.skel.h"
