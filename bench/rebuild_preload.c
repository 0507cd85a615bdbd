/* LD_PRELOAD for bench/rebuild_bench.sh: splits vopa's wall time into the
 * time an outside program was running (from posix_spawn until waitpid
 * reaps it) and everything else, which is vopa's own share. At exit it
 * writes "wall_s inside_s runs self_cpu_s" to $RB_DIR/preload.
 * vopa drops the variable at start, so the outside programs run without it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double start, inside, spawnedAt;
static int runs;
static char outPath[4096];

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

__attribute__((constructor)) static void begin(void) {
  // Only vopa is measured; the tools in between pass the variable on.
  if (strcmp(program_invocation_short_name, "vopa") != 0) return;
  start = now();
  const char* dir = getenv("RB_DIR");
  if (dir) snprintf(outPath, sizeof outPath, "%s/preload", dir);
  unsetenv("LD_PRELOAD");
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[]);
  if (!real) real = dlsym(RTLD_NEXT, "posix_spawn");
  spawnedAt = now();
  return real(pid, path, fa, attr, argv, envp);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static pid_t (*real)(pid_t, int*, int);
  if (!real) real = dlsym(RTLD_NEXT, "waitpid");
  pid_t r = real(pid, status, options);
  if (r > 0 && spawnedAt > 0) {
    inside += now() - spawnedAt;
    spawnedAt = 0;
    ++runs;
  }
  return r;
}

__attribute__((destructor)) static void end(void) {
  if (!outPath[0]) return;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  FILE* f = fopen(outPath, "w");
  if (!f) return;
  fprintf(f, "%.6f %.6f %d %.6f\n", now() - start, inside, runs, cpu);
  fclose(f);
}
