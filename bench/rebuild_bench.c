/* Instant stand-ins and the clock for bench/rebuild_bench.sh.
 *
 * Called as targetcli, dmsetup or blockdev (symlinks): answers at once and
 * appends one line per call to $RB_DIR/calls ("prog<TAB>what").
 *   targetcli: reads the script; with RB_MODE=intact every `create` fails
 *              with an already-exists text, as on a healthy target.
 *   dmsetup:   reads the table, succeeds.
 *   blockdev:  prints 2097152 (1 GiB).
 * Called as rebuild-bench:
 *   run CMD ARGS...   runs CMD (stdout to /dev/null), prints
 *                     "wall_s cpu_s status" (CPU: CMD and its children)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

static size_t readAll(int fd, char* buf, size_t cap) {
  size_t n = 0;
  for (;;) {
    if (n == cap) { char sink[4096]; if (read(fd, sink, sizeof sink) <= 0) break; continue; }
    ssize_t r = read(fd, buf + n, cap - n);
    if (r <= 0) break;
    n += (size_t)r;
  }
  buf[n < cap ? n : cap - 1] = 0;
  return n;
}

static void record(const char* prog, const char* what) {
  const char* dir = getenv("RB_DIR");
  if (!dir) return;
  char path[4096], line[8192];
  snprintf(path, sizeof path, "%s/calls", dir);
  int n = snprintf(line, sizeof line, "%s\t%s\n", prog, what);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) { write(fd, line, (size_t)n); close(fd); }
}

static int stub(const char* prog, int argc, char** argv) {
  static char in[65536];
  if (strcmp(prog, "targetcli") == 0) {
    readAll(0, in, sizeof in);
    char* second = strchr(in, '\n');
    second = second ? second + 1 : in;
    char* end = strchr(second, '\n');
    if (end) *end = 0;
    record(prog, second);
    const char* mode = getenv("RB_MODE");
    if (mode && strcmp(mode, "intact") == 0 && strncmp(second, "create", 6) == 0) {
      fputs("This object already exists in configFS\n", stderr);
      return 1;
    }
    return 0;
  }
  if (strcmp(prog, "dmsetup") == 0) {
    readAll(0, in, sizeof in);
    record(prog, argc > 2 ? argv[2] : "");
    return 0;
  }
  if (strcmp(prog, "blockdev") == 0) {
    record(prog, argc > 2 ? argv[2] : "");
    puts("2097152");
    return 0;
  }
  fprintf(stderr, "unknown stub %s\n", prog);
  return 2;
}

int main(int argc, char** argv) {
  const char* prog = strrchr(argv[0], '/');
  prog = prog ? prog + 1 : argv[0];
  if (strcmp(prog, "rebuild-bench") != 0) return stub(prog, argc, argv);
  if (argc >= 3 && strcmp(argv[1], "run") == 0) {
    double t0 = now(), c0 = childCpu();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    printf("%.3f %.3f %d\n", now() - t0, childCpu() - c0, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
  }
  fprintf(stderr, "usage: rebuild-bench run CMD...\n");
  return 2;
}
