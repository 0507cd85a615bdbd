"""Plumbing shared by the stand-ins of the simulated appliance.

Every stand-in keeps its state under $VOPA_SIM_STATE, logs each call to
calls.jsonl and obeys the failure rules in fail.json.  Only cheap stdlib
modules are imported here: each tool call starts a fresh interpreter and
the tools sit on the hot path of every end-to-end test.
"""

import fcntl
import json
import os
import signal
import sys
import time

STATE_ENV = "VOPA_SIM_STATE"
EXIT_NO_STATE = 97
EXIT_INTERNAL = 70

_lock_fd = None
_lock_depth = 0


def state_dir(prog):
    d = os.environ.get(STATE_ENV, "")
    if not d:
        sys.stderr.write("%s (simulated): %s is not set; the stand-ins need a state directory\n"
                         % (prog, STATE_ENV))
        sys.exit(EXIT_NO_STATE)
    os.makedirs(d, exist_ok=True)
    return d


class locked:
    """Exclusive flock on $STATE/.simlock; re-entrant within one process
    because a second flock on a fresh descriptor would block on ourselves."""

    def __init__(self, sdir):
        self.sdir = sdir

    def __enter__(self):
        global _lock_fd, _lock_depth
        if _lock_depth == 0:
            _lock_fd = os.open(os.path.join(self.sdir, ".simlock"), os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.flock(_lock_fd, fcntl.LOCK_EX)
        _lock_depth += 1
        return self

    def __exit__(self, *exc):
        global _lock_fd, _lock_depth
        _lock_depth -= 1
        if _lock_depth == 0:
            os.close(_lock_fd)  # closing drops the flock
            _lock_fd = None
        return False


def load_json(sdir, name, default):
    try:
        with open(os.path.join(sdir, name), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return default
    if not text.strip():
        return default
    return json.loads(text)


def save_json(sdir, name, data, mode=0o644):
    # Write-then-rename so a reader never sees half a file.
    path = os.path.join(sdir, name)
    tmp = "%s.tmp.%d" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
    os.chmod(tmp, mode)
    os.replace(tmp, path)


class Call:
    """One invocation: argv, stdin, and everything printed (in order)."""

    def __init__(self, prog, sdir, argv):
        self.prog = prog
        self.sdir = sdir
        self.argv = argv
        self.stdin = ""
        self._printed = []

    def out(self, text):
        self._emit(sys.stdout, text)

    def err(self, text):
        # Callers of the real tools often merge both streams; flushing stdout
        # first keeps the merged order what a terminal would show.
        self._emit(sys.stderr, text)

    def _emit(self, stream, text):
        if not text:
            return
        self._printed.append(text)
        try:
            sys.stdout.flush()
            stream.write(text)
            stream.flush()
        except BrokenPipeError:
            pass

    def printed(self):
        return "".join(self._printed)

    def lock(self):
        return locked(self.sdir)

    def load(self, name, default):
        return load_json(self.sdir, name, default)

    def save(self, name, data, mode=0o644):
        save_json(self.sdir, name, data, mode)


def _clean(text):
    # Undecodable bytes (kept by Python as lone surrogates) would make the
    # log line invalid JSON for strict readers.
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def record(call, status):
    line = json.dumps({"prog": call.prog, "argv": [_clean(a) for a in call.argv],
                       "stdin": _clean(call.stdin),
                       "status": status, "output": _clean(call.printed())}, ensure_ascii=False)
    with call.lock():
        with open(os.path.join(call.sdir, "calls.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")


def _rule_key(index, rule):
    return "%d:%s" % (index, json.dumps(rule, sort_keys=True))


def match_failure(call):
    """Returns the first failure rule that fires for this call, or None.

    Every matching rule counts the call, whether or not an earlier rule
    fires, so each rule's "nth" means the n-th call matching that rule.
    Rules with "line": true are left to match_line_failure."""
    return _first_firing(call, " ".join(call.argv) + "\n" + call.stdin, per_line=False)


def match_line_failure(call, line):
    """The first "line": true rule that fires for one line of the call's
    standard input (the haystack is that line alone; "nth" counts lines),
    or None. A tool that applies a script line by line fails just that line."""
    return _first_firing(call, line, per_line=True)


def _first_firing(call, haystack, per_line):
    with call.lock():
        rules = call.load("fail.json", [])
        if not rules:
            return None
        counts = call.load("fail_counts.json", {})
        fired = None
        for i, rule in enumerate(rules):
            if bool(rule.get("line")) != per_line:
                continue
            if rule.get("prog", call.prog) != call.prog:
                continue
            if rule.get("match", "") not in haystack:
                continue
            key = _rule_key(i, rule)
            counts[key] = counts.get(key, 0) + 1
            nth = int(rule.get("nth", 0))
            if fired is None and (nth == 0 or counts[key] == nth):
                fired = rule
        call.save("fail_counts.json", counts)
        return fired


def _caller_pid():
    """The nearest ancestor that is vopa (its direct child, or a bash it
    started), or None."""
    pid = os.getppid()
    for _ in range(4):
        if pid <= 1:
            return None
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%d/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return None
        if comm == "vopa":
            return pid
        pid = ppid
    return None


def _signal_caller(name):
    """Sends SIG<name> to the calling vopa; for KILL waits until it is gone,
    so that it cannot observe anything this call does afterwards."""
    pid = _caller_pid()
    if pid is None:
        return
    sig = getattr(signal, "SIG" + name)
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if sig != signal.SIGKILL:
        return
    for _ in range(500):
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return
        if state in ("Z", "X"):
            return
        time.sleep(0.01)


def main(prog, handler, wants_stdin=None, before=None):
    """Runs one stand-in call: failure rules, the handler, the call log.

    handler(call) returns the exit status.  wants_stdin(argv) says whether
    the real tool would read standard input for this argv.  before(call)
    runs first (targetcli takes its lock there, as the real one does)."""
    sdir = state_dir(prog)
    call = Call(prog, sdir, sys.argv[1:])
    if before is not None:
        before(call)
    if wants_stdin is not None and wants_stdin(call.argv) and sys.stdin is not None:
        try:
            call.stdin = sys.stdin.buffer.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            call.stdin = ""
    rule = match_failure(call)
    kill = None
    hang = 0.0
    if rule is not None and rule.get("kill"):
        # Not a failure: the caller is signalled "before" the call takes
        # effect or "after" it (SIGKILL by default). A caller killed before
        # gets no effect at all; any other signal lets the call go on.
        kill, rule = rule, None
        name = kill.get("signal", "KILL")
        if kill["kill"] == "before":
            _signal_caller(name)
            if name == "KILL":
                record(call, 128 + signal.SIGKILL)
                sys.exit(128 + signal.SIGKILL)
    if rule is not None:
        status = int(rule.get("status", 1))
        delay = float(rule.get("sleep", 0))
        if rule.get("pass"):
            # A delay-only rule: the call is slow but otherwise real; with
            # "hang" it also stays after doing its work, as a tool stuck on
            # its way out that its caller's time limit cuts off.
            time.sleep(delay)
            hang = float(rule.get("hang", 0))
        else:
            text = rule.get("output", "")
            if text and not text.endswith("\n"):
                text += "\n"
            call.err(text)
            # Logged before the sleep so a caller that kills us on a time-out
            # still leaves a trace of the call.
            record(call, status)
            time.sleep(delay)
            sys.exit(status)
    try:
        status = handler(call)
    except SystemExit:
        raise
    except Exception as exc:  # a bug in the stand-in must not look like a tool verdict
        call.err("%s (simulated): internal error: %r\n" % (prog, exc))
        status = EXIT_INTERNAL
    record(call, status)
    if hang > 0:
        sys.stdout.flush()
        time.sleep(hang)
    if kill is not None and kill["kill"] == "after":
        _signal_caller(kill.get("signal", "KILL"))
    sys.exit(status)


# ---- The sandbox's account files -------------------------------------------
# DIR/fs/etc/{passwd,group,shadow}, bound over /etc/passwd, /etc/group and
# /etc/shadow inside the sandbox. The tools read and write them by their
# sandbox path, so the host's files are never touched, and rewrite them in
# place: a bind-mounted file keeps its inode, a renamed-over copy would not
# show through the mount.

def etc_file(sdir, name):
    return os.path.join(sdir, "fs", "etc", name)


def read_entries(path):
    """The lines of a colon-separated account file, each split into fields."""
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n").split(":") for line in f if line.strip()]
    except FileNotFoundError:
        return []


def rewrite_entries(path, entries):
    with open(path, "r+", encoding="utf-8") as f:
        f.write("".join(":".join(e) + "\n" for e in entries))
        f.truncate()


def account_exists(sdir, name):
    return any(e[0] == name for e in read_entries(etc_file(sdir, "passwd")))
