#pragma once
// What a test child may have the kernel itself refuse: a system call that answers an error number without
// running, as it answers on a kernel without the call, under a security module's rule or on a file system
// without the feature. A seccomp filter does it, so the code under test meets the refusal exactly where the
// system would give it. For forked children only: a filter is never taken away, and it passes to whatever
// the child starts.
#include <initializer_list>

namespace calvisk::test {

struct RefusedCall {
  long number;              // the system call (__NR_...)
  int error;                // what it answers
  int flags_argument = -1;  // >= 0: refused only when this argument has every bit of `flags`
  unsigned flags = 0;
};

// Installs the filter; false when this kernel or machine takes none (the test skips then).
bool refuse_calls(std::initializer_list<RefusedCall> calls);

// Refuses every hard link (link, linkat) with `error`, as a security rule on links does.
bool refuse_links(int error);
// Refuses every unnamed file (open and openat with O_TMPFILE) with EOPNOTSUPP, as a file system without
// them does.
bool refuse_unnamed_files();

}  // namespace calvisk::test
