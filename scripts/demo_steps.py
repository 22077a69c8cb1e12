#!/usr/bin/env python3
"""The steps of scripts/demo that are easier in Python than in the shell.

    demo_steps.py tree TOP COUNT             makes the sample tree
    demo_steps.py free-ports N               prints N free loopback ports
    demo_steps.py port PORTS_FILE NAME       a URL from the stand-in's ports line
    demo_steps.py watchdog WORK KEEP         stops what the demo started once it ends, however
    demo_steps.py follow ...                 prints the progress line once a second until done
                                             (or until vamuimport or the stand-in ends)
    demo_steps.py settle URL TOKEN COUNT     waits until the scheduler has recorded COUNT tasks
    demo_steps.py check TOP ADMIN BUCKET     compares every stored object with its file
    demo_steps.py summary ...                prints the summary

Ctrl-C ends any step at once and quietly (the demo prints the one line about it).
"""
import signal

signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

# Only light modules here: the progress line's first tick waits for this start-up.
import http.client  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import urllib.parse  # noqa: E402

MIB = 2**20


def get_json(url, token=None, timeout=5):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.netloc, timeout=timeout)
    try:
        conn.request("GET", u.path + ("?" + u.query if u.query else ""),
                     headers={"Authorization": "Bearer " + token} if token else {})
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise OSError(f"{url}: status {r.status}")
        return json.loads(body)
    finally:
        conn.close()


def tree(top, count):
    import random
    count = int(count)
    rnd = random.Random(20261217)
    dirs = ["", "docs", "docs/2024", "docs/2024/Q1 reports", "Fotos Köln", "Fotos Köln/Straße",
            "日本語/資料", "naïve résumé", "a/b/c/d", "Ελληνικά/σημειώσεις"]
    words = ["report", "Grüße", "café crème", "データ", "ñandú", "plain", "x y z", "Σ", "notes", "été"]
    sizes = [0, 1, 17, 511, 4096, 65535, 65536, 300_000, 1 << 20, (4 << 20) + 3, 9 << 20]
    for i in range(count):
        d = dirs[i % len(dirs)]
        os.makedirs(os.path.join(top, d), exist_ok=True)
        name = f"{rnd.choice(words)} {i:04d}.bin"
        # Mostly small files, some medium ones, a few of several MiB.
        size = sizes[i % len(sizes)] if i % 7 == 0 else rnd.randint(0, 200_000)
        with open(os.path.join(top, d, name), "wb") as f:
            f.write(rnd.randbytes(size))


def free_ports(n):
    import socket
    socks = [socket.socket() for _ in range(int(n))]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    print(*[s.getsockname()[1] for s in socks])


def port(path, name):
    print(json.load(open(path))[name])


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def watchdog(work, keep):
    """Reads "pid N" and "reaped" lines from standard input, a pipe that only the demo script
    holds open. The pipe's end means the script has ended, also by SIGKILL: the processes it
    named and did not reap itself are stopped (SIGTERM, then SIGKILL after 10 s) and, unless
    KEEP is 1, the demo's directory is removed."""
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(s, signal.SIG_IGN)
    pids = set()
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["pid"] and len(words) == 2:
            pids.add(int(words[1]))
        elif words == ["reaped"]:
            pids.clear()
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    until = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < until:
        time.sleep(0.1)
    for p in pids:
        if alive(p):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
    while any(alive(p) for p in pids) and time.monotonic() < until + 5:
        time.sleep(0.1)
    if keep != "1":
        import shutil
        shutil.rmtree(work, ignore_errors=True)


def follow(admin, bucket, worker, standin_pid, pid, count, total, start):
    """One line a second, from the stand-in's stored objects and the worker's status page:
    objects stored (each whole, with its bytes), objects handed out to the worker, those of them
    whose bytes are all sent and that the platform is completing (a large object's parts are
    joined then), and the bytes of the stored objects plus what the worker has read of the
    objects it is working on."""
    standin_pid, pid, count, total, start = int(standin_pid), int(pid), int(count), int(total), int(start)
    parent = os.getppid()
    tty = sys.stdout.isatty()
    while True:
        if os.getppid() != parent:  # the demo has ended
            sys.exit(1)
        try:
            stored = get_json(f"{admin}/objects?bucket={bucket}")
        except Exception:
            stored = []
        try:
            doc = get_json(f"{worker}/api/v1/workerInfo")
        except Exception:
            doc = {}
        keys = {o["key"] for o in stored}
        done = len(stored)
        done_bytes = sum(o["fsize"] for o in stored)
        handed = failed = flight_bytes = completing = 0
        for e in doc.get("executors") or []:
            handed += e.get("tasks_count", 0)
            failed += sum(n for code, n in (e.get("task_result") or {}).items() if code != "code_200")
            t = e.get("current_task")
            if t and t.get("key") not in keys:
                size = t.get("file_size", 0)
                read = min(t["metrics"]["read_hash"]["after_read_offset"], size)
                flight_bytes += read
                # Every byte sent: the platform is putting the object together.
                completing += size > 0 and read == size
        handed = max(handed, done + failed)
        read = min(done_bytes + flight_bytes, total)
        elapsed = (time.time_ns() - start) / 1e9
        line = (f"imported {done} of {count} objects, {handed} handed out"
                + (f", {completing} completing" if completing else "")
                + (f", {failed} failed" if failed else "")
                + f"; {read / MIB:.1f} of {total / MIB:.1f} MiB ({100 * read / max(total, 1):.1f}%)"
                + f"; {int(elapsed)} s, {read / MIB / max(elapsed, 1e-9):.1f} MiB/s")
        finished = done + failed >= count
        if tty:
            sys.stdout.write("\r\033[K" + line + ("\n" if finished else ""))
        else:
            sys.stdout.write(line + "\n")
        sys.stdout.flush()
        if finished:
            sys.exit(1 if failed else 0)
        for p, name in ((pid, "vamuimport"), (standin_pid, "the stand-in")):
            if not alive(p):
                if tty:
                    sys.stdout.write("\n")
                sys.exit(f"{name} ended early")
        time.sleep(max(0.0, 1 - (time.time_ns() - start) / 1e9 % 1))


def settle(url, token, count):
    count = int(count)
    until = time.monotonic() + 30
    while time.monotonic() < until:
        try:
            p = get_json(url, token)
            if sum(n for r in p.get("progresses") or [] for n in (r.get("statuses") or {}).values()) >= count:
                return
        except Exception:
            pass
        time.sleep(0.2)
    sys.exit("the scheduler has not recorded every task")


def check(top, admin, bucket):
    import subprocess
    listing = get_json(f"{admin}/objects?bucket={bucket}", timeout=60)
    stored = {o["key"]: o for o in listing}
    bad = []
    for d, _, names in os.walk(top):
        for n in names:
            path = os.path.join(d, n)
            key = os.path.relpath(path, top)
            o = stored.pop(key, None)
            if o is None:
                bad.append(f"missing: {key}")
            elif o["fsize"] != os.path.getsize(path) or subprocess.run(["cmp", "-s", path, o["path"]]).returncode:
                bad.append(f"differs: {key}")
    bad += [f"unexpected: {k}" for k in stored]
    for b in bad[:20]:
        print("  " + b)
    if bad:
        sys.exit(f"{len(bad)} objects do not match")
    print(f"all {len(listing)} objects match their files")


def summary(admin, job, count, total, start, end):
    count, total, elapsed = int(count), int(total), (int(end) - int(start)) / 1e9
    parts = sum(e.get("route") == "part" for e in get_json(f"{admin}/log", timeout=60))
    print("summary:")
    print(f"  objects  {count}")
    print(f"  bytes    {total} ({total / MIB:.1f} MiB)")
    print(f"  time     {elapsed:.1f} s")
    print(f"  speed    {total / MIB / elapsed:.1f} MiB/s")
    print(f"  parts    {parts} parts of multipart uploads")
    print(f"  files in {job}:")
    for name in sorted(os.listdir(job)):
        if name.startswith("progresses-"):
            print(f"    {name} (progress file)")
        else:
            with open(os.path.join(job, name), "rb") as f:
                print(f"    {name} (results, {sum(1 for _ in f)} lines)")


if __name__ == "__main__":
    steps = {"tree": tree, "free-ports": free_ports, "port": port, "watchdog": watchdog, "follow": follow,
             "settle": settle, "check": check, "summary": summary}
    if len(sys.argv) < 2 or sys.argv[1] not in steps:
        sys.exit(__doc__)
    steps[sys.argv[1]](*sys.argv[2:])
