#pragma once

// CPU time and memory of this process, of its threads and of child processes,
// and starting and reaping the children (socat, the bare Qt timer program).

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Every thread of this process, those that ended included.
double ProcessCpuSeconds();
// The calling thread.
double ThreadCpuSeconds();
// Every live thread of another process (from /proc, to the nanosecond where
// the kernel keeps scheduler statistics). Negative when the process is gone.
double ChildCpuSeconds(pid_t pid);
// The peak resident set (VmHWM) of this process, or of another live one, in
// MB; NaN when it cannot be read.
double PeakRssMb(pid_t pid = 0);

// Starts `argv` with standard output and error sent to /dev/null; -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv);

// Sends `signal` (none when 0) and waits for the child, at most `timeoutSeconds`
// before killing it. True when it exited with 0 or was ended by that signal.
bool Reap(pid_t pid, int signal, double timeoutSeconds);

}  // namespace bench
