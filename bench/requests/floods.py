#!/usr/bin/env python3
"""Floods against the real agent (Wardhost from an install root, TLS identity, LogFile set, standard
output into a file), started with the soft descriptor limit a shell gives (1024):

  1. 3000 idle TCP connections (connect, send nothing);
  2. then 1000 half-open TLS handshakes (a ClientHello, then silence);
  3. then 300 TLS connections that each POST a 1 MiB body to /healthCheck and then stay idle.

The flood's connections stay open until the end of phase 3 plus a hold time, then all close. All the
while a well-behaved client (one keep-alive TLS connection, reconnecting when dropped) sends
POST /healthCheck {} every 20 ms, and another one on a new TLS connection every 100 ms. Reported: the health checks' latency (p50, p99, max, failures),
the agent's idle RSS, peak RSS during the floods and RSS 30 s after the flood ended, with the
machine's load average at start and end.

  bench/requests/floods.py APP_BUNDLE [--hold SECONDS] [--after SECONDS]
Goal: p99 <= 100 ms throughout, peak RSS <= 100 MB, RSS after <= 1.5 x idle.
"""
import argparse
import http.client
import os
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_CONTEXT = None


def unverified():
    """One client TLS context for every connection (making one loads the trust store: ~100 ms)."""
    global _CONTEXT
    if _CONTEXT is None:
        _CONTEXT = ssl.create_default_context()
        _CONTEXT.check_hostname = False
        _CONTEXT.verify_mode = ssl.CERT_NONE
    return _CONTEXT


class HealthProbe(threading.Thread):
    """POST /healthCheck every `interval` on a kept-alive connection (or, with `fresh`, on a new TLS
    connection each time); latencies per phase."""

    def __init__(self, port, fresh=False, interval=0.02):
        super().__init__(daemon=True)
        self.port = port
        self.fresh = fresh
        self.interval = interval
        self.phase = "idle"
        self.samples = {}
        self.failures = {}
        self.stopping = False

    def run(self):
        connection = None
        while not self.stopping:
            phase = self.phase
            start = time.monotonic()
            try:
                if connection is None:
                    connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=5, context=unverified())
                connection.request("POST", "/healthCheck", body=b"{}", headers={"Content-Type": "application/json"})
                reply = connection.getresponse()
                body = reply.read()
                if reply.status != 200 or body != b'{"msg":"success"}':
                    raise RuntimeError(f"status {reply.status}")
                self.samples.setdefault(phase, []).append(time.monotonic() - start)
                if self.fresh:
                    connection.close()
                    connection = None
            except Exception:
                # The request failed (dropped connection, time-out): retried at once on a new
                # connection, and the time until that answer counts.
                self.failures[phase] = self.failures.get(phase, 0) + 1
                if connection is not None:
                    connection.close()
                connection = None
                continue
            time.sleep(max(0.0, self.interval - (time.monotonic() - start)))


class RssSampler(threading.Thread):
    """The agent's RSS every 50 ms: the peak overall and per phase of the probe."""

    def __init__(self, pid, probe):  # noqa: D107
        super().__init__(daemon=True)
        self.pid = pid
        self.probe = probe
        self.peak = 0
        self.peaks = {}
        self.stopping = False

    def run(self):
        while not self.stopping:
            try:
                rss = rss_kb(self.pid)
            except OSError:
                return
            self.peak = max(self.peak, rss)
            self.peaks[self.probe.phase] = max(self.peaks.get(self.probe.phase, 0), rss)
            time.sleep(0.05)


def idle_tcp(port, count):
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(True)
        s.connect(("127.0.0.1", port))
        sockets.append(s)
    return sockets


def half_open_handshakes(port, count):
    sockets = []
    for _ in range(count):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = unverified().wrap_bio(incoming, outgoing, server_side=False)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.sendall(outgoing.read())
        sockets.append(s)
    return sockets


def big_posts(port, count, size):
    body = b"x" * size
    connections = [None] * count
    errors = []

    def post(i):
        try:
            c = http.client.HTTPSConnection("127.0.0.1", port, timeout=120, context=unverified())
            c.request("POST", "/healthCheck", body=body)
            c.getresponse().read()
            connections[i] = c
        except Exception as error:  # noqa: BLE001 - counted and reported
            errors.append(str(error))

    threads = [threading.Thread(target=post, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [c for c in connections if c is not None], errors


def summary(values):
    if not values:
        return "no answers"
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return (f"n={len(ordered)} p50={statistics.median(ordered) * 1000:.1f} ms p99={p99 * 1000:.1f} ms "
            f"max={ordered[-1] * 1000:.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--hold", type=float, default=10)
    parser.add_argument("--after", type=float, default=30)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp()
    agent = None
    try:
        app = os.path.join(work, "Applications", "Wardhost.app")
        shutil.copytree(args.app, app, symlinks=True)
        resources = os.path.join(app, "Contents", "Resources")
        subprocess.run(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
            f"-keyout {work}/key.pem -out {work}/cert.pem 2>/dev/null && "
            f"openssl pkcs12 -export -inkey {work}/key.pem -in {work}/cert.pem -passout pass:quillop "
            f"-out {resources}/certificate10y.p12 && "
            f"openssl x509 -in {work}/cert.pem -outform der -out {resources}/certificate10y.der",
            shell=True, check=True)
        port = free_port()
        os.makedirs(os.path.join(work, "home"))
        with open(os.path.join(work, "settings.plist"), "w") as settings:
            settings.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ServicePort</key><integer>{port}</integer>
<key>LogFile</key><string>{work}/agent.log</string>
<key>ApplicationsDirectory</key><string>{work}/Applications</string>
</dict></plist>
""")
        env = dict(os.environ, HOME=os.path.join(work, "home"), WARDHOST_PREFERENCES=os.path.join(work, "settings.plist"))

        def shell_limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))

        stdout = open(os.path.join(work, "agent.out"), "w")
        agent = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "Wardhost")], env=env, stdout=stdout,
                                 stderr=subprocess.STDOUT, preexec_fn=shell_limits)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        load_start = os.getloadavg()
        probe = HealthProbe(port)
        probe.start()
        fresh = HealthProbe(port, fresh=True, interval=0.1)
        fresh.start()
        time.sleep(3)
        idle = rss_kb(agent.pid)
        sampler = RssSampler(agent.pid, probe)
        sampler.start()

        held = []
        took = {}
        set_phase = lambda name: setattr(probe, "phase", name) or setattr(fresh, "phase", name)  # noqa: E731
        set_phase("3000 idle TCP")
        begin = time.monotonic()
        held += idle_tcp(port, 3000)
        took[probe.phase] = time.monotonic() - begin
        time.sleep(args.hold)
        set_phase("1000 half-open TLS")
        begin = time.monotonic()
        held += half_open_handshakes(port, 1000)
        took[probe.phase] = time.monotonic() - begin
        time.sleep(args.hold)
        set_phase("300 x 1 MiB POST")
        begin = time.monotonic()
        posted, errors = big_posts(port, 300, 1 << 20)
        took[probe.phase] = time.monotonic() - begin
        time.sleep(args.hold)
        set_phase("after")
        for s in held:
            s.close()
        for c in posted:
            c.close()
        sampler.stopping = True
        time.sleep(args.after)
        after = rss_kb(agent.pid)
        probe.stopping = True
        fresh.stopping = True
        probe.join()
        fresh.join()
        load_end = os.getloadavg()

        print(f"agent: {args.app}")
        print(f"machine load average (1/5/15 min): start {load_start[0]:.2f}/{load_start[1]:.2f}/{load_start[2]:.2f}, "
              f"end {load_end[0]:.2f}/{load_end[1]:.2f}/{load_end[2]:.2f} on {os.cpu_count()} cores")
        for phase in ["idle", "3000 idle TCP", "1000 half-open TLS", "300 x 1 MiB POST", "after"]:
            print(f"healthCheck during {phase:20s}: {summary(probe.samples.get(phase, []))}, "
                  f"failed {probe.failures.get(phase, 0)}; peak RSS {sampler.peaks.get(phase, 0) / 1024:.1f} MB"
                  + (f"; the flood took {took[phase]:.1f} s to send" if phase in took else ""))
        floods = ["3000 idle TCP", "1000 half-open TLS", "300 x 1 MiB POST"]
        flood = [v for p in floods for v in probe.samples.get(p, [])]
        print(f"healthCheck during the floods    : {summary(flood)}")
        for phase in ["idle"] + floods + ["after"]:
            print(f"  new connection each, {phase:20s}: {summary(fresh.samples.get(phase, []))}, "
                  f"failed {fresh.failures.get(phase, 0)}")
        flood = [v for p in floods for v in fresh.samples.get(p, [])]
        print(f"new-connection healthCheck during the floods: {summary(flood)}, "
              f"failed {sum(fresh.failures.get(p, 0) for p in floods)}")
        print(f"1 MiB POSTs answered: {len(posted)} of 300" + (f" (first error: {errors[0]})" if errors else ""))
        print(f"RSS idle {idle / 1024:.1f} MB, peak during the floods {sampler.peak / 1024:.1f} MB, "
              f"{args.after:.0f} s after the flood {after / 1024:.1f} MB ({after / idle:.2f} x idle)")
        with open(os.path.join(work, "agent.log"), errors="replace") as log:
            accept_lines = sum(1 for line in log if "accept failed" in line)
        print(f"agent log: {accept_lines} 'accept failed' lines; agent {'running' if agent.poll() is None else 'ended'}")
    finally:
        if agent is not None and agent.poll() is None:
            agent.terminate()
            try:
                agent.wait(10)
            except subprocess.TimeoutExpired:
                agent.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
