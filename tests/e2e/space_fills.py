#!/usr/bin/env python3
"""Fills of a small shared disk through the whole S3 road (a manual tool,
not a CTest entry: a full run takes about half an hour).

  space_fills.py [--build DIR] [--fills N] [--port-base P] [--mib M] [--keep]
                 [--no-full-start] [--full-start-only]
  space_fills.py --folder DIR [--plan 16x8,32x16] [--wait-space S]

As root: a cluster of scripts/cluster.sh (its real agent, 2 name servers
and 2 object servers, 4 gateways behind nginx) in a folder of its own whose
shared storage folder is a tmpfs of M MiB (256), then N fills (20): boto3
clients (SigV2, path style) PUT objects until each has been refused twice,
in turns of 4 clients x 1 MiB, 16 x 8 MiB and 32 x 16 MiB; after each fill
half of the stored objects are deleted and the deleted space is waited for
(the collector frees it once the objects are no longer hot).

Checked and printed per fill: the PUTs answered 200 and 507 (anything else
is a fault), the lowest free space of the file system (sampled every 20 ms),
that the name and object servers are the processes of the start (same
pids), that the agent's log holds no "failed (" line, and that every
acknowledged object still stored reads back with its MD5.

Then a start on a full disk: the cluster is stopped, the disk filled to
the last byte, the cluster started; the start must end with status 3
(servers waiting for space, the rest started), the servers stay up (no
"failed (" in the agent's log) and wait, and serve through the start's
nginx once the filler is removed, without a second start.

Exit status 0 when every check held. The folder is removed at the end
unless --keep (or a check failed).

With --folder the fills run on a cluster already started there (its
storage folder DIR/mnt/quarn a small file system): the reduced run of the
CTest entry e2e_run_sh_space_test.
"""
import argparse
import glob
import gzip
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from botocore.exceptions import BotoCoreError, ClientError

import s3_crash_load  # beside this script: the cluster user's boto3 client

MiB = 1 << 20
BUCKET = "fills"
KINDS = [(4, 1 * MiB), (16, 8 * MiB), (32, 16 * MiB)]
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

failures = []


def fault(msg):
    failures.append(msg)
    print("FAULT: " + msg, flush=True)


class Cluster:
    def __init__(self, args):
        self.args = args
        self.own = not args.folder
        if self.own:
            self.dir = tempfile.mkdtemp(prefix="quarn-space.", dir="/var/tmp")
            os.chmod(self.dir, 0o755)
        else:
            self.dir = os.path.realpath(args.folder)
        self.mnt = os.path.join(self.dir, "mnt", "quarn")
        if self.own:
            os.makedirs(self.mnt)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % args.mib, "tmpfs", self.mnt], check=True)
        p = args.port_base
        self.env = dict(os.environ, QUARN_SYSROOT=self.dir, QUARN_BUILD_DIR=os.path.abspath(args.build),
                        QUARN_CFG_PORT=str(p), QUARN_AGENT_PORT=str(p + 2), QUARN_S3GW_PORT=str(p + 10),
                        QUARN_HTTP_PORT=str(p + 20), QUARN_S3GW_COUNT="4", QUARN_NS_COUNT="2",
                        QUARN_OS_COUNT="2", ASAN_OPTIONS="detect_leaks=0")

    def script(self, verb, timeout=None, step_timeout=None):
        env = dict(self.env)
        if step_timeout:
            env["QUARN_STEP_TIMEOUT"] = str(step_timeout)
        return subprocess.run(["bash", os.path.join(REPO, "scripts", "cluster.sh"), verb], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def client(self):
        return s3_crash_load.client(self.dir, read_timeout=300, connections=64)

    def servers(self):
        """{pid: program} of the cluster's name and object servers."""
        out = {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % d)
            except OSError:
                continue
            for prog in ("quarnns", "quarnos"):
                if exe == os.path.join(self.dir, "usr/bin", prog):
                    out[int(d)] = prog
        return out

    def log_text(self, pattern):
        text = ""
        for f in sorted(glob.glob(os.path.join(self.dir, "var/log/quarn", pattern))):
            try:
                with open(f, "rb") as fh:
                    raw = fh.read()
                try:
                    raw = gzip.decompress(raw)
                except (OSError, EOFError):
                    pass   # plain, or a gzip stream still being written
                text += raw.decode(errors="replace")
            except OSError:
                pass
        return text

    def agent_failures(self):
        return [l for l in self.log_text("quarn-agent.log*").splitlines() if "failed (" in l]

    def avail(self):
        st = os.statvfs(self.mnt)
        return st.f_bavail * st.f_frsize

    def close(self, keep):
        if not self.own:
            return
        self.script("stop", timeout=600)
        subprocess.run(["umount", self.mnt])
        if keep:
            print("cluster folder kept: " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Sampler(threading.Thread):
    """The lowest free space seen, overall and since the last reset."""

    def __init__(self, c):
        super().__init__(daemon=True)
        self.c = c
        self.low = self.low_all = c.avail()
        self.stop = False

    def run(self):
        while not self.stop:
            a = self.c.avail()
            self.low = min(self.low, a)
            self.low_all = min(self.low_all, a)
            time.sleep(0.02)

    def reset(self):
        low, self.low = self.low, self.c.avail()
        return low


def body(size):
    b = os.urandom(size)
    return b, hashlib.md5(b).hexdigest()


def fill(c, s3s, fill_no, clients, size, stored, lock):
    counts = {"200": 0, "507": 0, "other": 0}
    others = []

    def worker(t):
        s3 = s3s[t]
        refused = 0
        n = 0
        while refused < 2:
            key = "f%02d/c%02d/o%04d" % (fill_no, t, n)
            n += 1
            data, md5 = body(size)
            try:
                s3.put_object(Bucket=BUCKET, Key=key, Body=data)
                with lock:
                    counts["200"] += 1
                    stored[key] = (md5, size)
            except ClientError as e:
                st = e.response["ResponseMetadata"]["HTTPStatusCode"]
                with lock:
                    if st == 507:
                        counts["507"] += 1
                        refused += 1
                    else:
                        counts["other"] += 1
                        others.append("%s: %s %s" % (key, st, e.response["Error"].get("Code")))
                        refused += 1
            except BotoCoreError as e:
                with lock:
                    counts["other"] += 1
                    others.append("%s: %s" % (key, e))
                    refused += 1

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for o in others[:10]:
        fault("fill %d: PUT answered other than 200 or 507: %s" % (fill_no, o))
    return counts


def read_back(s3, stored):
    bad = 0
    for key, (md5, _) in sorted(stored.items()):
        try:
            got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        except (ClientError, BotoCoreError) as e:
            fault("GET %s: %s" % (key, e))
            bad += 1
            continue
        if hashlib.md5(got).hexdigest() != md5:
            fault("GET %s: MD5 differs (%d bytes)" % (key, len(got)))
            bad += 1
    return bad


def delete_half(c, s3, stored):
    keys = sorted(stored)
    random.Random(len(keys)).shuffle(keys)
    gone = keys[: len(keys) // 2]
    freed = 0
    for key in gone:
        try:
            s3.delete_object(Bucket=BUCKET, Key=key)
            freed += stored.pop(key)[1]
        except (ClientError, BotoCoreError) as e:
            fault("DELETE %s: %s" % (key, e))
    return freed


def wait_space(c, want, limit):
    """Until the collector gave back `want` bytes or the time is over."""
    start = c.avail()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if c.avail() - start >= want:
            return True
        time.sleep(1)
    return False


def fills(c, args):
    if c.own:
        r = c.script("start", timeout=900)
        if r.returncode != 0:
            print(r.stdout)
            fault("cluster start failed")
            return
    plan = [KINDS[i % len(KINDS)] for i in range(args.fills)]
    if args.plan:
        plan = [(int(k), int(m) * MiB) for k, m in (x.split("x") for x in args.plan.split(","))]
    s3 = c.client()
    s3.create_bucket(Bucket=BUCKET)
    s3s = [c.client() for _ in range(max([k for k, _ in plan] + [1]))]
    servers = c.servers()
    print("servers: " + ", ".join("%s %d" % (p, pid) for pid, p in sorted(servers.items())), flush=True)
    if len(servers) != 4:
        fault("%d name and object servers run, 4 expected" % len(servers))
    sampler = Sampler(c)
    sampler.start()
    stored = {}
    lock = threading.Lock()
    st = os.statvfs(c.mnt)
    print("fs %d MiB; free at the start %.1f MiB" % (st.f_blocks * st.f_frsize // MiB, c.avail() / MiB), flush=True)
    print("%4s %8s %5s %5s %5s %11s %11s %6s %5s %6s %5s" % ("fill", "clients", "200", "507", "other", "low fill",
                                                           "low delete", "stored", "bad", "same", "agent"))
    for i, (clients, size) in enumerate(plan):
        sampler.reset()
        counts = fill(c, s3s, i, clients, size, stored, lock)
        low_fill = sampler.reset()
        before = c.avail()
        freed = delete_half(c, s3, stored)
        # Freed once the objects are no longer hot; wait for most of it.
        if args.wait_space and not wait_space(c, freed * 6 // 10, args.wait_space):
            print("fill %d: only %.1f MiB came back after the deletes" % (i, (c.avail() - before) / MiB), flush=True)
        bad = read_back(s3, stored)
        low_delete = sampler.reset()
        now = c.servers()
        same = now == servers
        if not same:
            fault("fill %d: servers changed: %s -> %s" % (i, servers, now))
            servers = now
        agent = c.agent_failures()
        print("%4d %3d x %2dM %5d %5d %5d %9.1fM %9.1fM %6d %5d %6s %5d" % (
            i, clients, size // MiB, counts["200"], counts["507"], counts["other"], low_fill / MiB,
            low_delete / MiB, len(stored), bad, "yes" if same else "NO", len(agent)), flush=True)
        if counts["507"] == 0:
            fault("fill %d: no PUT was refused" % i)
        if agent:
            fault("fill %d: the agent's log: %s" % (i, agent[-1]))
    sampler.stop = True
    print("lowest free space over all fills: %.2f MiB (reserve 16 MiB; at least %.1f MiB wanted)" % (
        sampler.low_all / MiB, args.low_mib))
    if sampler.low_all < args.low_mib * MiB:
        fault("free space fell to %d bytes, below %.1f MiB" % (sampler.low_all, args.low_mib))
    return stored


def full_start(c, stored):
    print("== start on a full disk", flush=True)
    r = c.script("stop", timeout=600)
    if r.returncode != 0:
        print(r.stdout)
        fault("stop failed")
    filler = os.path.join(c.mnt, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    for n in (MiB, 65536, 4096, 512, 1):
        chunk = b"\x5a" * n
        while True:
            try:
                if os.write(fd, chunk) <= 0:
                    break
            except OSError:
                break
    os.close(fd)
    print("free space before the start: %d bytes" % c.avail(), flush=True)
    before = len(c.agent_failures())
    t0 = time.monotonic()
    # The start names the servers waiting for space, starts the rest (nginx
    # too) and ends with status 3.
    r = c.script("start", timeout=900, step_timeout=240)
    print("start ended after %.0f s on the full disk (status %d)" % (time.monotonic() - t0, r.returncode))
    for l in r.stdout.splitlines():
        if "waiting for space" in l:
            print("  " + l.strip())
    if r.returncode != 3:
        print(r.stdout)
        fault("the start on the full disk ended with %d, 3 expected" % r.returncode)
    servers = c.servers()
    status = subprocess.run([os.path.join(c.dir, "usr/bin/quarn-ctl"), "agent-status"], env=c.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=60).stdout
    print("%d servers run, agent-status:" % len(servers))
    print("\n".join("  " + l for l in status.splitlines() if " NS " in l or " OS " in l))
    if len(servers) != 4:
        fault("%d servers run on the full disk, 4 expected" % len(servers))
    fails = c.agent_failures()[before:]
    if fails:
        fault("the agent counted failures on the full disk: %s" % fails[-1])
    os.remove(filler)
    # No second start: the servers open as space comes back, behind the
    # nginx of the start.
    t1 = time.monotonic()
    probe = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "s3_crash_load.py"),
                            c.dir, "probe"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    print("served %.0f s after the filler was removed (probe status %d)" % (time.monotonic() - t1, probe.returncode))
    if probe.returncode != 0:
        print(probe.stdout)
        fault("not served once space was freed")
        return
    if c.servers() != servers:
        fault("servers changed after space was freed: %s -> %s" % (servers, c.servers()))
    s3 = c.client()
    data, md5 = body(MiB)
    s3.put_object(Bucket=BUCKET, Key="after-full-start", Body=data)
    stored["after-full-start"] = (md5, MiB)
    bad = read_back(s3, stored)
    print("after the full-disk start: %d objects read back, %d bad" % (len(stored), bad))
    fails = c.agent_failures()[before:]
    if fails:
        fault("the agent counted failures: %s" % fails[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--fills", type=int, default=20)
    ap.add_argument("--port-base", type=int, default=20000)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--no-full-start", action="store_true")
    ap.add_argument("--full-start-only", action="store_true")
    ap.add_argument("--folder", help="fills on the running cluster of this folder (its storage folder mnt/quarn "
                                     "a small file system); no start, stop or full-disk start")
    ap.add_argument("--plan", help="the fills, as CLIENTSxMIB,... (default: 4x1,16x8,32x16 in turns)")
    ap.add_argument("--low-mib", type=float, default=8,
                    help="the free space the file system must keep at all times (default: half the reserve)")
    ap.add_argument("--wait-space", type=int, default=240,
                    help="seconds to wait after the deletes for the collector to give space back (0: none)")
    args = ap.parse_args()
    if args.folder:
        args.no_full_start = True
    if os.geteuid() != 0:
        sys.exit("run as root (the cluster and the tmpfs need it)")
    c = Cluster(args)
    print("cluster folder " + c.dir, flush=True)
    try:
        if args.full_start_only:
            args.fills = 0
        stored = fills(c, args)
        if stored is not None and not args.no_full_start:
            full_start(c, stored)
    finally:
        c.close(args.keep or bool(failures))
    if failures:
        print("%d faults" % len(failures))
        sys.exit(1)
    print("all checks held")


if __name__ == "__main__":
    main()
