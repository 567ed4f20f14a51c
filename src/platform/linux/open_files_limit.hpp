#pragma once
// Each pending network call may hold a socket: the client lifts its soft limit on open files to the hard
// one at start, before anything opens many. The programs it starts are not built for that (select() and
// the like break past 1024 descriptors), so each gets the soft limit back that the client was given.
namespace calvisk {

// Raises the soft RLIMIT_NOFILE to the hard limit and keeps the soft limit it found for the children;
// leaves both as they are when that fails.
void raise_open_files_limit();

// Lowers the soft RLIMIT_NOFILE back to what raise_open_files_limit found (never above the hard limit as
// it is now); nothing when it raised none. Only system calls and an atomic load: it runs in a child
// between fork and exec.
void restore_open_files_limit_for_exec() noexcept;

}  // namespace calvisk
