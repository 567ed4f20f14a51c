#pragma once
// Each pending network call may hold a socket: the client lifts its soft limit on open files to the hard
// one at start, before anything opens many.
namespace calvisk {

// Raises the soft RLIMIT_NOFILE to the hard limit; leaves it as it is when that fails.
void raise_open_files_limit();

}  // namespace calvisk
