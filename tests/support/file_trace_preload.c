/* The preloadable half of the file-operation trace (see file_trace.hpp for the API that tests use).
 *
 * Loaded with LD_PRELOAD, it wraps the libc calls that decide crash safety and records each call on a
 * path under CALVISK_FILE_TRACE_ROOT as one line of CALVISK_FILE_TRACE_LOG:
 *   pid \t op \t result \t errno \t injected \t flags \t bytes \t path \t to \n
 * (paths with %, tab and newline written as %25, %09, %0A); temporaries made by the mkstemp family count
 * as exclusive opens. A file made unnamed (O_TMPFILE) is recorded once it is linked under a name through
 * /proc/self/fd: as an exclusive open of that name (the link, like O_EXCL, never replaces or follows
 * anything there), with the flags it was made with, and the open rules of that name apply to the link.
 * Descriptors opened again through /proc/self/fd name what the original names. Calls on a descriptor
 * (write, fsync, fdatasync, close) are recorded under the path the descriptor was opened with.
 *
 * CALVISK_FILE_TRACE_FAIL holds rules, one a line: op \t pattern \t nth \t action. The nth call of `op`
 * (0: every call) whose path or new name matches the fnmatch pattern does not happen and fails with the
 * action's errno instead (close still releases the descriptor, as Linux does); action -1 kills the
 * process with SIGKILL just before the call, as a crash at that step would.
 *
 * Recording and rules start when CALVISK_FILE_TRACE_ACTIVE is 1, or when the program calls
 * calvisk_file_trace_begin(), so that set-up work before a scenario is neither traced nor failed.
 * Writes through a stdio FILE buffer go inside libc and are not seen; their opens and closes are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { MAX_FDS = 4096, MAX_RULES = 32 };

struct rule {
  char op[16];
  char pattern[PATH_MAX];
  long nth;
  int action;
  atomic_long seen;
};

static int log_fd = -1;
static atomic_int active;
static char root[PATH_MAX];
static size_t root_length;
static struct rule rules[MAX_RULES];
static int rule_count;
static char* fd_paths[MAX_FDS];
/* An unnamed file's descriptors until it is linked: 1 + the descriptor it was made on, and its flags. */
static int unnamed_of[MAX_FDS];
static int unnamed_flags[MAX_FDS];
static pthread_mutex_t fd_lock = PTHREAD_MUTEX_INITIALIZER;

#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__)
DECLARE_REAL(int, open, const char*, int, ...);
DECLARE_REAL(int, open64, const char*, int, ...);
DECLARE_REAL(int, openat, int, const char*, int, ...);
DECLARE_REAL(int, openat64, int, const char*, int, ...);
DECLARE_REAL(int, fcntl, int, int, ...);
DECLARE_REAL(int, fcntl64, int, int, ...);
DECLARE_REAL(int, mkstemp, char*);
DECLARE_REAL(int, mkstemp64, char*);
DECLARE_REAL(int, mkostemp, char*, int);
DECLARE_REAL(int, mkostemp64, char*, int);
DECLARE_REAL(int, mkstemps, char*, int);
DECLARE_REAL(int, mkostemps, char*, int, int);
DECLARE_REAL(FILE*, fopen, const char*, const char*);
DECLARE_REAL(FILE*, fopen64, const char*, const char*);
DECLARE_REAL(int, fclose, FILE*);
DECLARE_REAL(ssize_t, write, int, const void*, size_t);
DECLARE_REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
DECLARE_REAL(ssize_t, pwrite64, int, const void*, size_t, off_t);
DECLARE_REAL(ssize_t, writev, int, const struct iovec*, int);
DECLARE_REAL(int, fsync, int);
DECLARE_REAL(int, fdatasync, int);
DECLARE_REAL(int, close, int);
DECLARE_REAL(int, rename, const char*, const char*);
DECLARE_REAL(int, renameat, int, const char*, int, const char*);
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned);
DECLARE_REAL(int, link, const char*, const char*);
DECLARE_REAL(int, linkat, int, const char*, int, const char*, int);
DECLARE_REAL(int, unlink, const char*);
DECLARE_REAL(int, unlinkat, int, const char*, int);
DECLARE_REAL(int, remove, const char*);

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

#define RESOLVE(name) \
  do { \
    if (!real_##name) *(void**)(&real_##name) = next_symbol(#name); \
  } while (0)

/* ---- paths ---- */

static int under_root(const char* path) {
  if (root_length == 0 || !path) return 0;
  return strncmp(path, root, root_length) == 0 && (path[root_length] == '/' || path[root_length] == '\0');
}

static const char* fd_path(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return NULL;
  return fd_paths[fd];
}

/* The absolute form of `path` as seen from `dirfd`, into out (PATH_MAX). */
static void absolute(int dirfd, const char* path, char* out) {
  out[0] = '\0';
  if (!path) return;
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char base[PATH_MAX];
  base[0] = '\0';
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) base[0] = '\0';
  } else {
    pthread_mutex_lock(&fd_lock);
    const char* known = fd_path(dirfd);
    if (known) snprintf(base, sizeof base, "%s", known);
    pthread_mutex_unlock(&fd_lock);
  }
  if (base[0] == '\0') return;
  // The folder itself, reopened as "." (a description of its own): the folder's own path.
  while (path[0] == '.' && path[1] == '/') path += 2;
  if (path[0] == '.' && path[1] == '\0') {
    snprintf(out, PATH_MAX, "%s", base);
    return;
  }
  // A joined path too long to hold is no path at all.
  const int n = snprintf(out, PATH_MAX, "%s/%s", base, path);
  if (n < 0 || n >= PATH_MAX) out[0] = '\0';
}

static void remember_fd(int fd, const char* path) {
  if (fd < 0 || fd >= MAX_FDS) return;
  char* copy = under_root(path) ? strdup(path) : NULL;
  pthread_mutex_lock(&fd_lock);
  free(fd_paths[fd]);
  fd_paths[fd] = copy;
  pthread_mutex_unlock(&fd_lock);
}

/* Copies the descriptor's path into out; 0 when the descriptor is not traced. */
static int path_of_fd(int fd, char* out) {
  pthread_mutex_lock(&fd_lock);
  const char* known = fd_path(fd);
  if (known) snprintf(out, PATH_MAX, "%s", known);
  pthread_mutex_unlock(&fd_lock);
  return known != NULL;
}

static void forget_fd(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&fd_lock);
  free(fd_paths[fd]);
  fd_paths[fd] = NULL;
  unnamed_of[fd] = 0;
  pthread_mutex_unlock(&fd_lock);
}

/* N of "/proc/self/fd/N"; -1 for any other path. */
static int proc_fd_number(const char* path) {
  static const char prefix[] = "/proc/self/fd/";
  if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  char* end = NULL;
  const long n = strtol(path + sizeof prefix - 1, &end, 10);
  return end && *end == '\0' && n >= 0 && n < MAX_FDS ? (int)n : -1;
}

/* The unnamed file `fd` belongs to, as 1 + its first descriptor; 0 when it is none. */
static int unnamed_group(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return 0;
  pthread_mutex_lock(&fd_lock);
  const int group = unnamed_of[fd];
  pthread_mutex_unlock(&fd_lock);
  return group;
}

static void join_unnamed(int fd, int group, int flags) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&fd_lock);
  unnamed_of[fd] = group;
  if (group == fd + 1) unnamed_flags[fd] = flags;
  pthread_mutex_unlock(&fd_lock);
}

/* The unnamed file of `group` got the name `path`: every descriptor of it names that from now on. */
static void name_unnamed(int group, const char* path) {
  for (int fd = 0; fd < MAX_FDS; ++fd) {
    if (unnamed_group(fd) != group) continue;
    remember_fd(fd, path);
    pthread_mutex_lock(&fd_lock);
    unnamed_of[fd] = 0;
    pthread_mutex_unlock(&fd_lock);
  }
}

/* ---- the log ---- */

static size_t escape_into(char* out, size_t at, size_t cap, const char* text) {
  for (; text && *text && at + 4 < cap; ++text) {
    const char c = *text;
    if (c == '%' || c == '\t' || c == '\n') {
      at += (size_t)snprintf(out + at, cap - at, "%%%02X", (unsigned char)c);
    } else {
      out[at++] = c;
    }
  }
  return at;
}

static void record(const char* op, long result, int error, int injected, int flags, unsigned long long bytes,
                   const char* path, const char* to) {
  if (log_fd < 0) return;
  char line[3 * 2 * PATH_MAX + 256];
  size_t at = (size_t)snprintf(line, sizeof line, "%d\t%s\t%ld\t%d\t%d\t%d\t%llu\t", (int)getpid(), op, result,
                               error, injected, flags, bytes);
  at = escape_into(line, at, sizeof line, path);
  line[at++] = '\t';
  at = escape_into(line, at, sizeof line, to);
  line[at++] = '\n';
  RESOLVE(write);
  const char* p = line;
  while (at > 0) {
    const ssize_t n = real_write(log_fd, p, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    at -= (size_t)n;
  }
}

/* ---- rules ---- */

static int matches(const struct rule* r, const char* path) { return path && fnmatch(r->pattern, path, 0) == 0; }

/* The action for this call: 0 to let it run, an errno to fail it, -1 to kill the process. */
static int armed_action(const char* op, const char* path, const char* to) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (strcmp(r->op, op) != 0 || !(matches(r, path) || matches(r, to))) continue;
    const long count = atomic_fetch_add(&r->seen, 1) + 1;
    if (r->nth == 0 || r->nth == count) return r->action;
  }
  return 0;
}

static void die_here(const char* op, const char* path, const char* to) {
  record(op, -1, 0, 1, 0, 0, path, to);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

static char* next_field(char** cursor) {
  char* start = *cursor;
  if (!start) return NULL;
  char* tab = strchr(start, '\t');
  if (tab) {
    *tab = '\0';
    *cursor = tab + 1;
  } else {
    *cursor = NULL;
  }
  return start;
}

static void parse_rules(const char* text) {
  char* copy = strdup(text);
  if (!copy) return;
  char* line = copy;
  while (line && *line && rule_count < MAX_RULES) {
    char* end = strchr(line, '\n');
    if (end) *end = '\0';
    char* cursor = line;
    const char* op = next_field(&cursor);
    const char* pattern = next_field(&cursor);
    const char* nth = next_field(&cursor);
    const char* action = next_field(&cursor);
    if (op && pattern && nth && action) {
      struct rule* r = &rules[rule_count++];
      snprintf(r->op, sizeof r->op, "%s", op);
      snprintf(r->pattern, sizeof r->pattern, "%s", pattern);
      r->nth = strtol(nth, NULL, 10);
      r->action = (int)strtol(action, NULL, 10);
      atomic_init(&r->seen, 0);
    }
    line = end ? end + 1 : NULL;
  }
  free(copy);
}

__attribute__((constructor)) static void start_trace(void) {
  const char* log_path = getenv("CALVISK_FILE_TRACE_LOG");
  const char* root_text = getenv("CALVISK_FILE_TRACE_ROOT");
  if (!log_path || !root_text) return;
  snprintf(root, sizeof root, "%s", root_text);
  root_length = strlen(root);
  while (root_length > 1 && root[root_length - 1] == '/') root[--root_length] = '\0';
  RESOLVE(open);
  log_fd = real_open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const char* fail = getenv("CALVISK_FILE_TRACE_FAIL");
  if (fail) parse_rules(fail);
  const char* start = getenv("CALVISK_FILE_TRACE_ACTIVE");
  atomic_store(&active, start && strcmp(start, "1") == 0);
}

/* Starts recording and the armed rules; called by a traced scenario once its set-up is done. */
__attribute__((visibility("default"))) void calvisk_file_trace_begin(void) { atomic_store(&active, 1); }

static int tracing(void) { return log_fd >= 0 && atomic_load(&active); }

/* ---- opens ---- */

static int needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int traced_open(int (*real)(int, const char*, int, mode_t), int dirfd,
                       const char* path, int flags, mode_t mode) {
  char full[PATH_MAX];
  absolute(dirfd, path, full);
  /* Opened again through /proc/self/fd: the file the descriptor names. */
  const int reopened = proc_fd_number(path);
  const int group = reopened >= 0 ? unnamed_group(reopened) : 0;
  if (reopened >= 0 && !path_of_fd(reopened, full)) full[0] = '\0';
  /* An unnamed file has no path yet: it is recorded when it gets one. */
  const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const int traced = tracing() && under_root(full) && !unnamed;
  if (traced) {
    const int action = armed_action("open", full, NULL);
    if (action < 0) die_here("open", full, NULL);
    if (action > 0) {
      record("open", -1, action, 1, flags, 0, full, NULL);
      errno = action;
      return -1;
    }
  }
  const int fd = real(dirfd, path, flags, mode);
  const int saved = errno;
  if (fd >= 0) {
    remember_fd(fd, unnamed ? "" : full);
    if (unnamed && under_root(full)) join_unnamed(fd, fd + 1, flags);
    if (group) join_unnamed(fd, group, 0);
  }
  if (traced) record("open", fd, fd < 0 ? saved : 0, 0, flags, 0, full, NULL);
  errno = saved;
  return fd;
}

static int call_open(int dirfd, const char* path, int flags, mode_t mode) {
  if (dirfd == AT_FDCWD) {
    RESOLVE(open);
    return real_open(path, flags, mode);
  }
  RESOLVE(openat);
  return real_openat(dirfd, path, flags, mode);
}

static int call_open64(int dirfd, const char* path, int flags, mode_t mode) {
  if (dirfd == AT_FDCWD) {
    RESOLVE(open64);
    return real_open64(path, flags, mode);
  }
  RESOLVE(openat64);
  return real_openat64(dirfd, path, flags, mode);
}

#define MODE_ARG(flags, last)         \
  mode_t mode = 0;                    \
  if (needs_mode(flags)) {            \
    va_list args;                     \
    va_start(args, last);             \
    mode = (mode_t)va_arg(args, int); \
    va_end(args);                     \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, flags);
  return traced_open(call_open, AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, flags);
  return traced_open(call_open64, AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, flags);
  return traced_open(call_open, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, flags);
  return traced_open(call_open64, dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) { return traced_open(call_open, AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return traced_open(call_open64, AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return traced_open(call_open, dirfd, path, flags, 0); }
int creat(const char* path, mode_t mode) {
  return traced_open(call_open, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return traced_open(call_open64, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* The mkstemp family opens inside libc; its temporaries are recorded as exclusive opens of the name made. */
static int traced_temp(int fd, char* template_path, int flags) {
  const int saved = errno;
  char full[PATH_MAX];
  absolute(AT_FDCWD, template_path, full);
  if (fd >= 0) remember_fd(fd, full);
  if (tracing() && under_root(full)) {
    record("open", fd, fd < 0 ? saved : 0, 0, O_RDWR | O_CREAT | O_EXCL | flags, 0, full, NULL);
  }
  errno = saved;
  return fd;
}

int mkstemp(char* path) {
  RESOLVE(mkstemp);
  return traced_temp(real_mkstemp(path), path, 0);
}
int mkstemp64(char* path) {
  RESOLVE(mkstemp64);
  return traced_temp(real_mkstemp64(path), path, 0);
}
int mkostemp(char* path, int flags) {
  RESOLVE(mkostemp);
  return traced_temp(real_mkostemp(path, flags), path, flags);
}
int mkostemp64(char* path, int flags) {
  RESOLVE(mkostemp64);
  return traced_temp(real_mkostemp64(path, flags), path, flags);
}
int mkstemps(char* path, int suffix) {
  RESOLVE(mkstemps);
  return traced_temp(real_mkstemps(path, suffix), path, 0);
}
int mkostemps(char* path, int suffix, int flags) {
  RESOLVE(mkostemps);
  return traced_temp(real_mkostemps(path, suffix, flags), path, flags);
}

static int stdio_flags(const char* mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: break;
  }
  if (strchr(mode, '+')) flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  return flags;
}

static FILE* traced_fopen(FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  char full[PATH_MAX];
  absolute(AT_FDCWD, path, full);
  const int flags = stdio_flags(mode);
  const int traced = tracing() && under_root(full);
  if (traced) {
    const int action = armed_action("open", full, NULL);
    if (action < 0) die_here("open", full, NULL);
    if (action > 0) {
      record("open", -1, action, 1, flags, 0, full, NULL);
      errno = action;
      return NULL;
    }
  }
  FILE* file = real(path, mode);
  const int saved = errno;
  if (file) remember_fd(fileno(file), full);
  if (traced) record("open", file ? fileno(file) : -1, file ? 0 : saved, 0, flags, 0, full, NULL);
  errno = saved;
  return file;
}

FILE* fopen(const char* path, const char* mode) {
  RESOLVE(fopen);
  return traced_fopen(real_fopen, path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  RESOLVE(fopen64);
  return traced_fopen(real_fopen64, path, mode);
}

/* ---- calls on a descriptor ---- */

/* Runs the armed rule for a call on fd, if it is traced; returns 1 when the call must fail (errno set). */
static int inject_on_fd(const char* op, int fd, char* path, int* traced, unsigned long long bytes) {
  *traced = tracing() && path_of_fd(fd, path);
  if (!*traced) return 0;
  const int action = armed_action(op, path, NULL);
  if (action < 0) die_here(op, path, NULL);
  if (action > 0) {
    record(op, -1, action, 1, 0, bytes, path, NULL);
    errno = action;
    return 1;
  }
  return 0;
}

static ssize_t after_write(int traced, const char* path, ssize_t n, unsigned long long bytes) {
  const int saved = errno;
  if (traced) record("write", (long)n, n < 0 ? saved : 0, 0, 0, bytes, path, NULL);
  errno = saved;
  return n;
}

ssize_t write(int fd, const void* data, size_t size) {
  RESOLVE(write);
  char path[PATH_MAX];
  int traced = 0;
  if (inject_on_fd("write", fd, path, &traced, size)) return -1;
  return after_write(traced, path, real_write(fd, data, size), size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  RESOLVE(pwrite);
  char path[PATH_MAX];
  int traced = 0;
  if (inject_on_fd("write", fd, path, &traced, size)) return -1;
  return after_write(traced, path, real_pwrite(fd, data, size, offset), size);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  RESOLVE(pwrite64);
  char path[PATH_MAX];
  int traced = 0;
  if (inject_on_fd("write", fd, path, &traced, size)) return -1;
  return after_write(traced, path, real_pwrite64(fd, data, size, offset), size);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  RESOLVE(writev);
  unsigned long long size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  char path[PATH_MAX];
  int traced = 0;
  if (inject_on_fd("write", fd, path, &traced, size)) return -1;
  return after_write(traced, path, real_writev(fd, pieces, count), size);
}

static int simple_fd_call(const char* op, int (*real)(int), int fd) {
  char path[PATH_MAX];
  int traced = 0;
  if (inject_on_fd(op, fd, path, &traced, 0)) return -1;
  const int result = real(fd);
  const int saved = errno;
  if (traced) record(op, result, result < 0 ? saved : 0, 0, 0, 0, path, NULL);
  errno = saved;
  return result;
}

int fsync(int fd) {
  RESOLVE(fsync);
  return simple_fd_call("fsync", real_fsync, fd);
}

int fdatasync(int fd) {
  RESOLVE(fdatasync);
  return simple_fd_call("fdatasync", real_fdatasync, fd);
}

/* A duplicated descriptor names what the original names (the file layer duplicates folder descriptors). */
static int traced_fcntl(int (*real)(int, int, ...), int fd, int cmd, void* arg) {
  const int result = real(fd, cmd, arg);
  const int saved = errno;
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && result >= 0) {
    char path[PATH_MAX];
    if (path_of_fd(fd, path)) remember_fd(result, path);
  }
  errno = saved;
  return result;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  RESOLVE(fcntl);
  return traced_fcntl(real_fcntl, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  RESOLVE(fcntl64);
  RESOLVE(fcntl);
  return traced_fcntl(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, arg);
}

int close(int fd) {
  RESOLVE(close);
  char path[PATH_MAX];
  const int traced = tracing() && path_of_fd(fd, path);
  int action = 0;
  if (traced) {
    action = armed_action("close", path, NULL);
    if (action < 0) die_here("close", path, NULL);
  }
  forget_fd(fd);
  int result = real_close(fd);
  int saved = errno;
  if (action > 0) {
    /* Linux releases the descriptor even when close reports an error. */
    result = -1;
    saved = action;
  }
  if (traced) record("close", result, result < 0 ? saved : 0, action > 0, 0, 0, path, NULL);
  errno = saved;
  return result;
}

int fclose(FILE* file) {
  RESOLVE(fclose);
  char path[PATH_MAX];
  const int fd = file ? fileno(file) : -1;
  const int traced = tracing() && path_of_fd(fd, path);
  int action = 0;
  if (traced) {
    action = armed_action("close", path, NULL);
    if (action < 0) die_here("close", path, NULL);
  }
  forget_fd(fd);
  int result = real_fclose(file);
  int saved = errno;
  if (action > 0) {
    result = EOF;
    saved = action;
  }
  if (traced) record("close", result, result != 0 ? saved : 0, action > 0, 0, 0, path, NULL);
  errno = saved;
  return result;
}

/* ---- names ---- */

static int traced_names(const char* op, int from_dir, const char* from, int to_dir, const char* to,
                        int (*run)(const void*), const void* call) {
  char full_from[PATH_MAX];
  char full_to[PATH_MAX];
  absolute(from_dir, from, full_from);
  full_to[0] = '\0';
  if (to) absolute(to_dir, to, full_to);
  const char* shown_to = to ? full_to : NULL;
  const int traced = tracing() && (under_root(full_from) || (to && under_root(full_to)));
  if (traced) {
    const int action = armed_action(op, full_from, shown_to);
    if (action < 0) die_here(op, full_from, shown_to);
    if (action > 0) {
      record(op, -1, action, 1, 0, 0, full_from, shown_to);
      errno = action;
      return -1;
    }
  }
  const int result = run(call);
  const int saved = errno;
  if (traced) record(op, result, result < 0 ? saved : 0, 0, 0, 0, full_from, shown_to);
  errno = saved;
  return result;
}

struct name_call {
  int from_dir;
  const char* from;
  int to_dir;
  const char* to;
  int flags;
  int kind;
};

enum { CALL_RENAME, CALL_RENAMEAT, CALL_RENAMEAT2, CALL_LINK, CALL_LINKAT, CALL_UNLINK, CALL_UNLINKAT, CALL_REMOVE };

static int run_name_call(const void* data) {
  const struct name_call* c = data;
  switch (c->kind) {
    case CALL_RENAME: RESOLVE(rename); return real_rename(c->from, c->to);
    case CALL_RENAMEAT: RESOLVE(renameat); return real_renameat(c->from_dir, c->from, c->to_dir, c->to);
    case CALL_RENAMEAT2:
      RESOLVE(renameat2);
      return real_renameat2(c->from_dir, c->from, c->to_dir, c->to, (unsigned)c->flags);
    case CALL_LINK: RESOLVE(link); return real_link(c->from, c->to);
    case CALL_LINKAT: RESOLVE(linkat); return real_linkat(c->from_dir, c->from, c->to_dir, c->to, c->flags);
    case CALL_UNLINK: RESOLVE(unlink); return real_unlink(c->from);
    case CALL_UNLINKAT: RESOLVE(unlinkat); return real_unlinkat(c->from_dir, c->from, c->flags);
    case CALL_REMOVE: RESOLVE(remove); return real_remove(c->from);
    default: errno = ENOSYS; return -1;
  }
}

int rename(const char* from, const char* to) {
  const struct name_call c = {AT_FDCWD, from, AT_FDCWD, to, 0, CALL_RENAME};
  return traced_names("rename", AT_FDCWD, from, AT_FDCWD, to, run_name_call, &c);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const struct name_call c = {from_dir, from, to_dir, to, 0, CALL_RENAMEAT};
  return traced_names("rename", from_dir, from, to_dir, to, run_name_call, &c);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const struct name_call c = {from_dir, from, to_dir, to, (int)flags, CALL_RENAMEAT2};
  return traced_names("rename", from_dir, from, to_dir, to, run_name_call, &c);
}
int link(const char* from, const char* to) {
  const struct name_call c = {AT_FDCWD, from, AT_FDCWD, to, 0, CALL_LINK};
  return traced_names("link", AT_FDCWD, from, AT_FDCWD, to, run_name_call, &c);
}
/* An unnamed file linked under its name: recorded, and failed or killed, as the exclusive open of it. */
static int traced_naming(int fd, int group, int to_dir, const char* to, int flags) {
  char full[PATH_MAX];
  absolute(to_dir, to, full);
  pthread_mutex_lock(&fd_lock);
  const int made_with = unnamed_flags[group - 1];
  pthread_mutex_unlock(&fd_lock);
  const int shown = (made_with & ~O_TMPFILE) | O_CREAT | O_EXCL | O_NOFOLLOW;
  const int traced = tracing() && under_root(full);
  if (traced) {
    const int action = armed_action("open", full, NULL);
    if (action < 0) die_here("open", full, NULL);
    if (action > 0) {
      record("open", -1, action, 1, shown, 0, full, NULL);
      errno = action;
      return -1;
    }
  }
  char from[64];
  snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
  RESOLVE(linkat);
  const int result = real_linkat(AT_FDCWD, from, to_dir, to, flags);
  const int saved = errno;
  if (result == 0) name_unnamed(group, full);
  if (traced) record("open", result == 0 ? fd : -1, result < 0 ? saved : 0, 0, shown, 0, full, NULL);
  errno = saved;
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const int unnamed = (flags & AT_SYMLINK_FOLLOW) ? proc_fd_number(from) : -1;
  const int group = unnamed >= 0 ? unnamed_group(unnamed) : 0;
  if (group) return traced_naming(unnamed, group, to_dir, to, flags);
  const struct name_call c = {from_dir, from, to_dir, to, flags, CALL_LINKAT};
  return traced_names("link", from_dir, from, to_dir, to, run_name_call, &c);
}
int unlink(const char* path) {
  const struct name_call c = {AT_FDCWD, path, AT_FDCWD, NULL, 0, CALL_UNLINK};
  return traced_names("unlink", AT_FDCWD, path, AT_FDCWD, NULL, run_name_call, &c);
}
int unlinkat(int dir, const char* path, int flags) {
  const struct name_call c = {dir, path, AT_FDCWD, NULL, flags, CALL_UNLINKAT};
  return traced_names("unlink", dir, path, AT_FDCWD, NULL, run_name_call, &c);
}
int remove(const char* path) {
  const struct name_call c = {AT_FDCWD, path, AT_FDCWD, NULL, 0, CALL_REMOVE};
  return traced_names("unlink", AT_FDCWD, path, AT_FDCWD, NULL, run_name_call, &c);
}
