/* Instant targetcli stand-in and the clock for bench/hostmap_bench.sh.
 *
 * Called as targetcli (symlink): reads the script, appends it to
 * $HB_DIR/calls as one line (newlines turned into '|'), exits 0.  With
 * HB_AUTO=1 an `ls` answers with a listing that shows mapped LUN 1, as a
 * target does after it added the new TPG LUN 1 to every ACL by itself; each
 * host then also gets a delete script.
 * Called as hostmap-bench:
 *   run CMD ARGS...   runs CMD (stdout to /dev/null), prints
 *                     "wall_s cpu_s status self_cpu_s" (cpu: CMD and all
 *                     its children; self_cpu: CMD alone, 10 ms ticks)
 *   replay FILE DIR   re-runs every script listed in FILE through DIR/targetcli
 *                     the way vopa's runner does (posix_spawn, stdin pipe,
 *                     combined output pipe, poll, wait), prints
 *                     "wall_s cpu_s runs"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double childCpu(void) {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

static int targetcli(void) {
  char buf[8192];
  size_t n = 0;
  for (;;) {
    ssize_t r = read(0, buf + n, sizeof buf - 1 - n);
    if (r <= 0) break;
    n += (size_t)r;
    if (n == sizeof buf - 1) break;
  }
  buf[n] = 0;
  const char* dir = getenv("HB_DIR");
  if (dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/calls", dir);
    char line[8200];
    size_t m = 0;
    for (size_t i = 0; i < n && m < sizeof line - 2; ++i) line[m++] = buf[i] == '\n' ? '|' : buf[i];
    line[m++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line, m) < 0) {}
      close(fd);
    }
  }
  const char* cmd = strchr(buf, '\n');
  const char* autoMap = getenv("HB_AUTO");
  if (cmd && strcmp(cmd + 1, "ls\n") == 0 && autoMap && strcmp(autoMap, "1") == 0) {
    static const char listing[] =
        "o- iqn.2024-01.com.example:host ......................................... [Mapped LUNs: 1]\n"
        "  o- mapped_lun1 ............................................. [lun1 block/ulvo_vol_1 (rw)]\n";
    if (write(1, listing, sizeof listing - 1) < 0) {}
  }
  return 0;
}

/* One run the way vopa's runner makes it: stdin and combined output through
 * pipes served by one poll loop, then wait. */
static int spawnLikeRunner(const char* prog, const char* input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  char* argv[] = {(char*)"targetcli", NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, prog, &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  size_t len = strlen(input), off = 0;
  int inOpen = 1;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  char sink[4096];
  for (;;) {
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(p, 2, 10000) < 0 && errno != EINTR) break;
    if (inOpen && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in[1], input + off, len - off);
      if (w > 0) off += (size_t)w;
      if (w < 0 || off == len) {
        close(in[1]);
        inOpen = 0;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      if (read(out[0], sink, sizeof sink) <= 0) break;
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static int replay(const char* file, const char* dir) {
  FILE* f = fopen(file, "r");
  if (!f) {
    perror(file);
    return 1;
  }
  char prog[4096];
  snprintf(prog, sizeof prog, "%s/targetcli", dir);
  /* Read everything first: the replay's own stand-in appends to HB_DIR/calls. */
  char** scripts = NULL;
  size_t count = 0, cap = 0;
  char line[8200];
  while (fgets(line, sizeof line, f)) {
    for (char* c = line; *c; ++c)
      if (*c == '|') *c = '\n';
    if (count == cap) {
      cap = cap ? cap * 2 : 256;
      scripts = realloc(scripts, cap * sizeof *scripts);
    }
    scripts[count++] = strdup(line);
  }
  fclose(f);
  double t0 = now(), c0 = childCpu();
  for (size_t i = 0; i < count; ++i)
    if (spawnLikeRunner(prog, scripts[i]) != 0) {
      fprintf(stderr, "replay run %zu failed\n", i);
      return 1;
    }
  printf("%.6f %.6f %zu\n", now() - t0, childCpu() - c0, count);
  return 0;
}

/* CPU seconds the process itself used (utime + stime, not its children),
 * read while it is a zombie. */
static double selfCpu(pid_t pid) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  /* fields after the name: state(3) ... utime(14) stime(15) */
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

static int run(char** argv) {
  double t0 = now(), c0 = childCpu();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[0], argv);
    _exit(127);
  }
  siginfo_t si;
  waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);
  double wall = now() - t0;
  double self = selfCpu(pid);
  int st;
  waitpid(pid, &st, 0);
  printf("%.6f %.6f %d %.6f\n", wall, childCpu() - c0, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), self);
  return 0;
}

int main(int argc, char** argv) {
  const char* self = strrchr(argv[0], '/');
  self = self ? self + 1 : argv[0];
  if (strcmp(self, "targetcli") == 0) return targetcli();
  if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(argv + 2);
  if (argc == 4 && strcmp(argv[1], "replay") == 0) return replay(argv[2], argv[3]);
  fprintf(stderr, "usage: %s run CMD ARGS... | replay FILE DIR\n", argv[0]);
  return 2;
}
