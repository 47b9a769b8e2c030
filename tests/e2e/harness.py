"""Real Renovate through brasklet against a stand-in forge, end to end.

Starts the stand-in Gitea forge (forge.py) with N generated repositories, then either
  - the service (the brasklet binary) with real discovery and real runs of the given runner image at the given
    parallelism, one repository per container or (--batch-size N, BRASKLET_BATCH_SIZE) up to N per container;
    round 1 is the first run of every repository (after discovery found them), each later round schedules
    every project again with "run all" (unchanged repositories, warm caches): both are routine runs, the class
    that is run in batches;
  - or (--autodiscover) Renovate's own way: one `renovate --autodiscover` container over the same forge, once
    per round.
After each round it checks that what the service stored matches what the forge received (history, stored
logs, summaries, pull-request counts) and that each repository's stored log is what it would be had it run
alone: its container's output (followed while the container lives) split by the lines' "repository" field,
the process's head and tail lines with the repository's own. At the end it prints one JSON object of figures
on standard output: wall time per round, the CPU time of the round (every container's, from the Engine's
cgroups, and the service process's), each run's container time and Renovate's "Repository finished"
duration, the overhead of a run (container start to Renovate's first log line, last line to the stored
status), the overhead per repository inside one Renovate process (its part of the process's wall time less
Renovate's duration of it), and the disk used per repository in the two cache volumes. A failed check ends
it with exit 1; a missing image with exit 77.

    python3 harness.py --binary build/brasklet --image brasklet-local/renovate:44.121.2 --repos 4 --rounds 3
    python3 harness.py --binary build/brasklet --repos 8 --rounds 2 --batch-size 4

Everything it makes (volumes, containers of instance e2e-PID, a temporary folder) is removed at the end.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forge import Forge  # noqa: E402

LOCAL_REGISTRY = "127.0.0.1:5000"
DOCKER_IMAGE = f"{LOCAL_REGISTRY}/brasklet-test/renovate:1.0.0"
JOB = "default"
ONBOARDING_BRANCH = "renovate/configure"


class CheckFailed(Exception):
    pass


def check(condition: bool, message: str) -> None:
    if not condition:
        raise CheckFailed(message)


def log(message: str) -> None:
    print(f"harness: {message}", file=sys.stderr, flush=True)


def parse_time(text: str) -> float:
    """RFC 3339 with any number of fraction digits (Renovate gives milliseconds, the service nanoseconds)."""
    text = text.replace("Z", "+00:00")
    if "." in text:
        head, rest = text.split(".", 1)
        digits = "".join(c for c in rest if c.isdigit())
        zone = rest[len(digits):]
        text = f"{head}.{(digits + '000000')[:6]}{zone}"
    return datetime.fromisoformat(text).timestamp()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def docker(*args: str, check_ok: bool = True) -> str:
    run = subprocess.run(["docker", *args], capture_output=True, text=True)
    if check_ok and run.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args)}: {run.stderr.strip()}")
    return run.stdout


def registry_has_image() -> bool:
    try:
        with urllib.request.urlopen(f"http://{LOCAL_REGISTRY}/v2/brasklet-test/renovate/tags/list", timeout=3) as r:
            return "1.0.0" in json.load(r).get("tags", [])
    except OSError:
        return False


class EngineEvents:
    """The Engine's start and die events of one instance's containers, with their times, and (with `capture`)
    each started container's standard output as the Engine keeps it, read from its start until it ends: the
    whole output of a run, against which the stored logs are checked."""

    def __init__(self, instance: str, capture: bool = False):
        self.events: list[dict] = []
        self.capture = capture
        self.outputs: dict[str, list[str]] = {}
        self.readers: dict[str, threading.Thread] = {}
        self.proc = subprocess.Popen(
            ["docker", "events", "--filter", "type=container", "--filter", f"label=brasklet/instance={instance}",
             "--format", "{{json .}}"], stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("Action") in ("start", "die", "create", "destroy"):
                container = e.get("id") or e.get("ID")
                self.events.append({"action": e["Action"], "id": container, "time": e["timeNano"] / 1e9})
                if e["Action"] == "start" and self.capture:
                    self._follow(container)

    def _follow(self, container: str) -> None:
        lines: list[str] = []
        self.outputs[container] = lines

        def read():
            # The Engine keeps the output from the start, so a follower that starts late misses nothing; it
            # ends when the container does. Standard error is not part of a run's log.
            with subprocess.Popen(["docker", "logs", "--follow", container], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True) as follower:
                lines.extend(follower.stdout)
        reader = threading.Thread(target=read, daemon=True)
        self.readers[container] = reader
        reader.start()

    def containers(self, since: float = 0) -> set[str]:
        """The containers created or started from `since` on."""
        return {e["id"] for e in self.events if e["action"] in ("create", "start") and e["time"] >= since}

    def time_of(self, container: str, action: str) -> float | None:
        return next((e["time"] for e in self.events if e["id"].startswith(container) and e["action"] == action), None)

    def output(self, container: str, timeout: float = 30) -> list[dict] | None:
        """The JSON lines a container wrote to standard output, once it has ended; None when it was not
        followed."""
        full = next((c for c in self.outputs if c.startswith(container)), None)
        if full is None:
            return None
        self.readers[full].join(timeout)
        out = []
        for line in self.outputs[full]:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


class CgroupCpu:
    """The CPU time (user and system) of containers, read from the Engine's cgroups.

    A container's cgroup goes when the container ends, before the service has removed it, so the folders are
    read while they live, every `interval` seconds, and the last value seen of each is kept (what a container
    spends in its last interval before it ends is missed). Where the Engine keeps its containers under one
    parent cgroup that accounts for its children (cgroup v1 cpuacct, cgroup v2), the parent's counter before
    and after a round is exact, but only when no other container ran under it meanwhile: other tests share
    this Engine, so `measure` says which figure it took and why."""

    # (parent folder, child folder of a container, file, unit of the file's figure in seconds)
    LAYOUTS = [
        ("/sys/fs/cgroup/cpuacct/docker", "{id}", "cpuacct.usage", 1e-9),
        ("/sys/fs/cgroup/cpu,cpuacct/docker", "{id}", "cpuacct.usage", 1e-9),
        ("/sys/fs/cgroup/docker", "{id}", "cpu.stat", 1e-6),
        ("/sys/fs/cgroup/unified/docker", "{id}", "cpu.stat", 1e-6),
        ("/sys/fs/cgroup/system.slice", "docker-{id}.scope", "cpu.stat", 1e-6),
    ]

    def __init__(self, interval: float = 0.2):
        self.layout = next((l for l in self.LAYOUTS if os.path.isfile(os.path.join(l[0], l[2]))), None)
        self.interval = interval
        self.seen: dict[str, dict] = {}   # container id -> {"first": time, "seconds": last value}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        if self.layout:
            self.thread.start()

    def _read(self, path: str) -> float | None:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return None
        if self.layout[2] == "cpu.stat":
            fields = dict(line.split() for line in text.splitlines() if line.count(" ") == 1)
            value = fields.get("usage_usec")
            return None if value is None else int(value) * self.layout[3]
        return int(text.strip()) * self.layout[3]

    def _children(self) -> dict[str, str]:
        parent, child, _, _ = self.layout
        prefix, suffix = child.split("{id}")
        try:
            names = os.listdir(parent)
        except OSError:
            return {}
        out = {}
        for name in names:
            if name.startswith(prefix) and name.endswith(suffix):
                container = name[len(prefix):len(name) - len(suffix)]
                if len(container) == 64 and all(c in "0123456789abcdef" for c in container):
                    out[container] = os.path.join(parent, name, self.layout[2])
        return out

    def _poll(self) -> None:
        while not self.stopping.wait(self.interval):
            now = time.time()
            for container, path in self._children().items():
                seconds = self._read(path)
                if seconds is None:
                    continue
                with self.lock:
                    entry = self.seen.setdefault(container, {"first": now, "seconds": 0.0})
                    entry["seconds"] = max(entry["seconds"], seconds)

    def parent_seconds(self) -> float | None:
        if not self.layout or self.layout[1] != "{id}":
            return None
        return self._read(os.path.join(self.layout[0], self.layout[2]))

    def begin(self) -> dict:
        return {"time": time.time(), "parent": self.parent_seconds()}

    def measure(self, since: dict, ours: set[str]) -> dict:
        """The CPU seconds of the containers in `ours` that lived after `since` (from begin())."""
        if not self.layout:
            return {"source": "none: no cgroup layout known here"}
        time.sleep(self.interval * 2)
        parent = self.parent_seconds()
        with self.lock:
            during = {c: e for c, e in self.seen.items() if e["first"] >= since["time"] - self.interval}
        mine = {c: e["seconds"] for c, e in during.items() if c in ours}
        foreign = sorted(c[:12] for c in during if c not in ours)
        polled = sum(mine.values())
        exact = parent is not None and since["parent"] is not None and not foreign
        figures = {"polledSeconds": round(polled, 2), "containers": len(mine),
                   "unseenContainers": len(ours) - len(mine), "foreignContainers": len(foreign),
                   "layout": self.layout[0]}
        if parent is not None and since["parent"] is not None:
            figures["parentDeltaSeconds"] = round(parent - since["parent"], 2)
        figures["source"] = "parent cgroup" if exact else "per-container polls"
        figures["seconds"] = figures["parentDeltaSeconds"] if exact else figures["polledSeconds"]
        return figures

    def stop(self) -> None:
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(5)


def process_cpu_seconds(pid: int) -> float | None:
    """User and system time of a process and of its waited-for children."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


class Service:
    """The brasklet process, its API and its log lines."""

    def __init__(self, binary: str, env: dict):
        self.port = int(env["BRASKLET_SERVER_PORT"])
        self.lines: list[dict] = []
        self.stderr: list[str] = []
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    time.sleep(0.2)
                    raise CheckFailed(f"the service ended at start: {''.join(self.stderr)}")
                time.sleep(0.2)
        raise CheckFailed("the service did not answer within 60 s")

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                pass

    def request(self, method: str, path: str, body=None):
        data = json.dumps(body).encode() if body is not None else None
        for attempt in range(3):
            req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return r.read().decode()
            except urllib.error.HTTPError:
                raise
            except (OSError, http.client.HTTPException) as failure:
                if self.proc.poll() is not None:
                    raise CheckFailed(f"the service ended with {self.proc.returncode}: {''.join(self.stderr)[-2000:]}")
                # Only the read-only polls are tried again; a POST may have been taken.
                if method != "GET" or attempt == 2:
                    raise CheckFailed(f"{method} {path}: {failure!r}")
                log(f"{method} {path}: {failure!r}; trying again")
                time.sleep(0.5)

    def get(self, path: str, **query):
        q = ("?" + urllib.parse.urlencode(query)) if query else ""
        text = self.request("GET", path + q)
        return json.loads(text) if text and text[0] in "[{" else text

    def post(self, path: str, body: dict):
        return self.request("POST", path, body)

    def projects(self) -> dict:
        jobs = self.get("/api/v1/renovatejobs")
        job = next(j for j in jobs if j["name"] == JOB)
        return job, {p["name"]: p for p in job.get("projects", [])}

    def stored_log(self, project: str) -> list[dict]:
        text = self.get("/api/v1/logs", renovate=JOB, project=project)
        out = []
        for line in text.splitlines():
            if line.startswith("data: ") and line != "data: {}":
                out.append(json.loads(line[6:]))
        return out

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def renovate_figures(lines: list[dict]) -> dict:
    finished = next((l for l in reversed(lines) if l.get("msg") == "Repository finished"), {})
    times = [parse_time(l["time"]) for l in lines if "time" in l]
    return {"durationMs": finished.get("durationMs"), "result": finished.get("result"),
            "status": finished.get("status"), "cloned": finished.get("cloned"),
            "firstLine": min(times) if times else None, "lastLine": max(times) if times else None,
            "prsCreated": sum(1 for l in lines if l.get("msg") == "PR created")}


def split_output(lines: list[dict]) -> dict:
    """A Renovate process's output by repository: the lines before its first repository's (the head), those
    after its last repository's (the tail), each repository's own lines (those with its "repository" field),
    and, per repository, the lines without one between the previous repository's last line and its own first
    (Renovate's set-up for the next repository)."""
    labelled = [i for i, l in enumerate(lines) if l.get("repository")]
    if not labelled:
        return {"head": lines, "tail": [], "own": {}, "between": {}, "order": []}
    first, last = labelled[0], labelled[-1]
    own: dict[str, list[dict]] = {}
    between: dict[str, list[dict]] = {}
    order: list[str] = []
    pending: list[dict] = []
    for line in lines[first:last + 1]:
        repository = line.get("repository")
        if not repository:
            pending.append(line)
            continue
        if repository not in own:
            order.append(repository)
            between[repository] = pending
            own[repository] = []
        else:
            # Unlabelled lines inside a repository's part (none seen from Renovate so far) stay with it.
            own[repository].extend(pending)
        pending = []
        own[repository].append(line)
    return {"head": lines[:first], "tail": lines[last + 1:], "own": own, "between": between, "order": order}


def logged_errors(lines: list[dict]) -> list[str]:
    """What a stored log says at level 50 or more, message and error text: what made Renovate exit 1."""
    errors = []
    for line in lines:
        if line.get("level", 0) < 50:
            continue
        err = line.get("err") or line.get("error") or {}
        detail = err.get("message", "") if isinstance(err, dict) else str(err)
        errors.append(f"{line.get('msg')}: {detail[:300]}" if detail else str(line.get("msg")))
    return errors[:5]


def batch_parts(lines: list[dict]) -> list[dict]:
    """Each repository's part of a Renovate process in order: its wall time, from the previous repository's
    "Repository finished" line (the process's first line for the first repository) to its own, Renovate's
    durationMs of it, and the difference, the process's overhead per repository."""
    times = [parse_time(l["time"]) for l in lines if "time" in l]
    if not times:
        return []
    previous = min(times)
    parts = []
    for line in lines:
        if line.get("msg") != "Repository finished" or "time" not in line:
            continue
        at = parse_time(line["time"])
        part = round((at - previous) * 1000)
        duration = line.get("durationMs")
        parts.append({"repository": line.get("repository"), "position": len(parts), "partMs": part,
                      "renovateMs": duration, "overheadMs": None if duration is None else part - duration})
        previous = at
    return parts


def volume_disk(image: str, volume: str) -> dict:
    """Sizes in KiB under the volume: each repository's clone (Renovate removes it after the run unless
    persistRepoData is set), its repository cache file, and the folders."""
    script = ("cd /v && du -sk . | cut -f1; for d in repos/*/*/*; do [ -d \"$d\" ] && du -sk \"$d\"; done; "
              "for f in cache/renovate/repository/*/*/*; do [ -f \"$f\" ] && du -sk \"$f\"; done; "
              "for d in * cache/* cache/renovate/*; do [ -d \"$d\" ] && du -sk \"$d\"; done; true")
    out = docker("run", "--rm", "--user", "0:0", "-v", f"{volume}:/v", "--entrypoint", "sh", image, "-c", script)
    lines = out.split("\n")
    total = int(lines[0]) if lines and lines[0].strip().isdigit() else 0
    entries = {}
    for line in lines[1:]:
        if "\t" in line:
            size, path = line.split("\t", 1)
            entries[path] = int(size)
    clones = {p: s for p, s in entries.items() if p.startswith("repos/")}
    caches = {p: s for p, s in entries.items() if p.startswith("cache/renovate/repository/")}
    return {"totalKiB": total, "clonesKiB": clones, "repositoryCacheKiB": caches,
            "foldersKiB": {p: s for p, s in entries.items() if p not in clones and p not in caches}}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Harness:
    def __init__(self, args):
        self.args = args
        self.instance = f"e2e-{os.getpid()}"
        self.root = tempfile.mkdtemp(prefix="brasklet-e2e-")
        self.volumes = [f"brasklet-e2e-{os.getpid()}-cache", f"brasklet-e2e-{os.getpid()}-containerbase"]
        registry = registry_has_image()
        self.forge = Forge(os.path.join(self.root, "forge"), args.repos,
                           docker_image=DOCKER_IMAGE if registry else None,
                           docker_registry=f"http://{LOCAL_REGISTRY}" if registry else None).start()
        self.batch_size = getattr(args, "batch_size", None)
        self.events = EngineEvents(self.instance, capture=not args.autodiscover)
        self.cpu = CgroupCpu()
        self.stored_log_forms: dict[str, int] = {}
        self.service: Service | None = None
        self.figures: dict = {"mode": "autodiscover" if args.autodiscover else "service", "repos": args.repos,
                              "parallelism": None if args.autodiscover else args.parallelism,
                              "batchSize": None if args.autodiscover else self.batch_size,
                              "image": args.image, "rounds": []}

    def renovate_env(self) -> dict:
        return {"RENOVATE_PLATFORM": "gitea", "RENOVATE_TOKEN": "e2e-token", "RENOVATE_ENDPOINT": self.forge.endpoint}

    # ---- the service ----------------------------------------------------------------------------------
    def start_service(self) -> None:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("RENOVATE_", "BRASKLET_"))}
        env.update({
            "BRASKLET_PLATFORM_ENDPOINT": self.forge.endpoint, "RENOVATE_PLATFORM": "gitea",
            "RENOVATE_TOKEN": "e2e-token", "BRASKLET_SQLITE_PATH": os.path.join(self.root, "brasklet.db"),
            "BRASKLET_IMAGE": self.args.image, "BRASKLET_IMAGE_PULL_POLICY": "never",
            "BRASKLET_CHECK_UPDATE_RUNNER_IMAGE": "false", "BRASKLET_SERVER_PORT": str(free_port()),
            "BRASKLET_LISTEN_ADDRESS": "127.0.0.1", "BRASKLET_CONTAINER_NETWORK": "host",
            "BRASKLET_PARALLELISM": str(self.args.parallelism), "BRASKLET_INSTANCE": self.instance,
            "BRASKLET_CACHE_VOLUME": self.volumes[0], "BRASKLET_CONTAINERBASE_CACHE_VOLUME": self.volumes[1],
            "BRASKLET_CRON_SCHEDULE": "0 0 1 1 *", "BRASKLET_WEBHOOK_ENABLED": "false",
            "BRASKLET_JOB_TIMEOUT": "20m",
        })
        if self.batch_size:
            env["BRASKLET_BATCH_SIZE"] = str(self.batch_size)
        if self.args.renovate_env:
            for item in self.args.renovate_env:
                key, _, value = item.partition("=")
                env[key] = value
        self.service = Service(self.args.binary, env)

    def discover(self) -> None:
        started = time.time()
        self.service.post("/api/v1/discovery/start", {"renovateJob": JOB})
        attempts = 1
        while True:
            job, projects = self.service.projects()
            if job.get("discoveryStatus") == "failed":
                # The discovery container's name holds the job's name and the second it started: another
                # instance on this Engine (a test run beside) can hold the same name for that second.
                if "already in use" in job.get("discoveryError", "") and attempts < 5:
                    attempts += 1
                    time.sleep(1.1)
                    self.service.post("/api/v1/discovery/start", {"renovateJob": JOB})
                    continue
                raise CheckFailed(f"discovery failed: {job.get('discoveryError')}")
            if job.get("discoveryStatus") == "completed" and len(projects) >= self.args.repos:
                break
            check(time.time() - started < 300, "discovery did not finish within 5 minutes")
            time.sleep(0.5)
        check(sorted(projects) == sorted(self.forge.repos),
              f"discovery found {sorted(projects)}, the forge has {sorted(self.forge.repos)}")
        self.figures["discoverySeconds"] = round(time.time() - started, 2)

    def wait_round(self, round_number: int, started: float) -> None:
        deadline = started + self.args.round_timeout
        while True:
            done = 0
            for name in self.forge.repos:
                runs = self.service.get("/api/v1/history", renovateJob=JOB, project=name, limit=500)["runs"]
                done += len(runs) >= round_number
            if done == len(self.forge.repos):
                _, projects = self.service.projects()
                if all(p["status"] not in ("running", "scheduled") for p in projects.values()):
                    return
            check(time.time() < deadline, f"round {round_number}: {done} of {len(self.forge.repos)} runs ended in time")
            time.sleep(0.5)

    def wait_containers_gone(self, deadline: float) -> None:
        """Until no container of this instance is left: a batch's last repository is recorded when its own
        "Repository finished" line arrives, before the process has written its tail and ended."""
        while docker("ps", "-aq", "--filter", f"label=brasklet/instance={self.instance}").split():
            check(time.time() < deadline, "the round's containers were not removed in time")
            time.sleep(0.2)

    def check_routine(self, projects: dict) -> None:
        """The projects a round scheduled wait in the routine class, the one runs are batched in."""
        waiting = {n: p.get("queueClass") for n, p in projects.items() if p["status"] == "scheduled"}
        check(all(c == "routine" for c in waiting.values()), f"scheduled outside the routine class: {waiting}")

    def service_round(self, round_number: int) -> None:
        prs_before = {name: sum(p["head"] != ONBOARDING_BRANCH for p in r["pulls"])
                      for name, r in self.forge.state()["repos"].items()}
        requests_before = len(self.forge.requests)
        cpu_since = self.cpu.begin()
        service_cpu = process_cpu_seconds(self.service.proc.pid)
        started = time.time()
        if round_number == 1:
            # Projects a discovery adds wait in the routine class, as those of "run all" do.
            self.discover()
        else:
            self.service.post("/api/v1/renovate/all", {"renovateJob": JOB})
        self.check_routine(self.service.projects()[1])
        self.wait_round(round_number, started)
        wall = time.time() - started
        self.wait_containers_gone(started + self.args.round_timeout)
        settled = time.time() - started
        service_cpu = process_cpu_seconds(self.service.proc.pid) - service_cpu
        cpu = self.cpu.measure(cpu_since, self.events.containers(cpu_since["time"]))
        state = self.forge.state()
        _, projects = self.service.projects()
        runs = []
        batches: dict[str, list[str]] = {}
        for name in sorted(self.forge.repos):
            history = self.service.get("/api/v1/history", renovateJob=JOB, project=name, limit=500)["runs"]
            check(len(history) == round_number, f"{name}: {len(history)} runs in the history after round {round_number}")
            run = history[0]
            lines = self.service.stored_log(name)
            r = renovate_figures(lines)
            project = projects[name]
            forge_repo = state["repos"][name]
            # Renovate logs the onboarding pull request in words of its own, which the log summary does not
            # count: the comparison is over update pull requests.
            updates = [p for p in forge_repo["pulls"] if p["head"] != ONBOARDING_BRANCH]
            new_prs = len(updates) - prs_before[name]
            # What the service stored matches what the forge received.
            check(run["status"] == "completed" and run["exitCode"] == 0,
                  f"{name}: run {run['status']} exit {run['exitCode']}; its errors: {logged_errors(lines)}")
            check(project["status"] == "completed", f"{name}: project {project['status']}")
            check(r["durationMs"] is not None, f"{name}: no \"Repository finished\" in the stored log")
            check(r["result"] in ("done", "onboarding"), f"{name}: Renovate's result {r['result']}")
            check(run["logSize"] > 0 and run["logSnippet"], f"{name}: no stored log")
            check(run["prs"]["created"] == new_prs == r["prsCreated"],
                  f"{name}: history says {run['prs']['created']} created, the log {r['prsCreated']}, "
                  f"the forge received {new_prs}")
            check(project.get("prActivity", {}).get("created", 0) == new_prs,
                  f"{name}: summary says {project.get('prActivity')}, the forge received {new_prs}")
            if round_number == 1:
                if forge_repo["onboarding"]:
                    check(r["status"] == "onboarding" and len(forge_repo["pulls"]) == 1 and
                          forge_repo["pulls"][0]["head"] == ONBOARDING_BRANCH, f"{name}: no onboarding pull request")
                else:
                    # Most dependencies get a pull request of their own; one whose look-up failed (a registry
                    # slow under load) gets none, and says so in a warning.
                    check(new_prs >= 1, f"{name}: no pull request opened")
                listed = {p["number"] for p in project.get("prActivity", {}).get("prs", []) if p.get("number")}
                check(listed == {p["number"] for p in updates},
                      f"{name}: the summary lists {sorted(listed)}, the forge has {sorted(p['number'] for p in updates)}")
            container = run["containerId"]
            batches.setdefault(container, []).append(name)
            output = self.events.output(container)
            check(output is not None, f"{name}: the output of container {container[:12]} was not followed")
            split = split_output(output)
            self.check_stored_log(name, lines, split)
            finished_line = next(parse_time(l["time"]) for l in split["own"][name] if l.get("msg") == "Repository finished")
            # A run is recorded when its own repository finishes, not when the process that ran it ends;
            # finishedAt has whole seconds.
            check(parse_time(run["finishedAt"]) <= finished_line + 2,
                  f"{name}: recorded as finished at {run['finishedAt']}, its repository finished at "
                  f"{datetime.fromtimestamp(finished_line).isoformat()}")
            start = self.events.time_of(container, "start")
            die = self.events.time_of(container, "die")
            exited = self.service_line_time(("container exited", "batch container exited"), container)
            # When the service recorded the run: a batch's member at its own finish line, a run alone at its exit.
            recorded = self.service_line_time(("batch member finished",), container, name) or exited
            times = [parse_time(l["time"]) for l in output if "time" in l]
            part = next((p for p in batch_parts(output) if p["repository"] == name), {})
            runs.append({
                "project": name, "container": container[:12], "containerMs": run["durationMs"],
                "renovateMs": r["durationMs"], "cloned": r["cloned"], "prsCreated": new_prs, "warnings": run["warnings"],
                "issues": [i["message"][:120] for i in project.get("logIssues", {}).get("issues", [])],
                "batchPosition": part.get("position"), "partMs": part.get("partMs"),
                "inBatchOverheadMs": part.get("overheadMs"),
                "finishedToRecordedMs": ms(recorded, finished_line),
                "startToFirstLineMs": ms(min(times) if times else None, start),
                "lastLineToExitMs": ms(die, max(times) if times else None),
                "exitToStoredMs": ms(exited, die), "lastLineToStoredMs": ms(exited, max(times) if times else None),
            })
        size = self.batch_size or 1
        sizes = sorted((len(m) for m in batches.values()), reverse=True)
        check(max(sizes) <= size, f"a container ran {max(sizes)} repositories with batches of {size}: {batches}")
        if size > 1 and len(self.forge.repos) > 1:
            check(max(sizes) > 1, f"batches of {size} asked for, every repository ran in a container of its own")
        figures = summarise(round_number, wall, runs, len(self.forge.requests) - requests_before)
        figures["timeline"] = self.timeline(started, batches)
        containers = cpu.get("seconds")
        figures.update({
            "settledSeconds": round(settled, 2), "batchSizes": sizes,
            "cpu": {**cpu, "serviceSeconds": round(service_cpu, 2),
                    "totalSeconds": None if containers is None else round(containers + service_cpu, 2)}})
        self.figures["rounds"].append(figures)

    def timeline(self, started: float, batches: dict[str, list[str]]) -> list[dict]:
        """Each container of the round (the discovery's too) with its repositories and the seconds from the
        round's start to its creation, start and end: where the slots stood idle."""
        out = []
        for container in sorted(self.events.containers(started), key=lambda c: self.events.time_of(c, "create") or 0):
            at = {a: self.events.time_of(container, a) for a in ("create", "start", "die")}
            members = next((m for c, m in batches.items() if container.startswith(c[:12])), [])
            out.append({"container": container[:12], "repositories": len(members),
                        **{f"{a}S": None if t is None else round(t - started, 2) for a, t in at.items()}})
        return out

    def service_line_time(self, messages: tuple, container: str, project: str | None = None) -> float | None:
        return next((parse_time(l["time"]) for l in self.service.lines
                     if l.get("msg") in messages and l.get("container", "")[:12] == container[:12]
                     and (project is None or l.get("project") == project)), None)

    def check_stored_log(self, name: str, stored: list[dict], split: dict) -> None:
        """A project's stored log is what it would be had it run alone: the process's head, its repository's
        own lines, the process's tail. The unlabelled set-up lines Renovate writes before each further
        repository of a process may be kept with that repository (they are what the head ends with when it
        runs alone)."""
        check(name in split["own"], f"{name}: no line of its own in its container's output")
        head, own, tail = split["head"], split["own"][name], split["tail"]
        plain = head + own + tail
        with_setup = head + split["between"][name] + own + tail
        if stored == plain:
            self.stored_log_forms["head+own+tail"] = self.stored_log_forms.get("head+own+tail", 0) + 1
            return
        if stored == with_setup:
            self.stored_log_forms["head+setup+own+tail"] = self.stored_log_forms.get("head+setup+own+tail", 0) + 1
            return
        # As it would read alone: the head without the first repository's set-up lines, when they have the same
        # messages as this repository's own set-up, then those.
        setup = split["between"][name]
        core = head[:len(head) - len(setup)] if setup else head
        if setup and [l.get("msg") for l in head[len(core):]] == [l.get("msg") for l in setup] \
                and stored == core + setup + own + tail:
            self.stored_log_forms["alone"] = self.stored_log_forms.get("alone", 0) + 1
            return
        others = sorted({l.get("repository") for l in stored if l.get("repository") not in (None, name)})
        first_difference = next((i for i, (a, b) in enumerate(zip(stored, plain)) if a != b), min(len(stored), len(plain)))
        raise CheckFailed(
            f"{name}: the stored log ({len(stored)} lines) is not head {len(head)} + own {len(own)} + tail "
            f"{len(tail)} lines of its container's output; lines of other repositories in it: {others}; first "
            f"difference at line {first_difference}: stored "
            f"{json.dumps(stored[first_difference])[:200] if first_difference < len(stored) else 'nothing'}, expected "
            f"{json.dumps(plain[first_difference])[:200] if first_difference < len(plain) else 'nothing'}")

    # ---- Renovate's own way -----------------------------------------------------------------------------
    def autodiscover_round(self, round_number: int) -> None:
        prs_before = sum(len(r["pulls"]) for r in self.forge.state()["repos"].values())
        args = ["run", "--name", f"{self.instance}-autodiscover-{round_number}", "--network", "host",
                "--label", f"brasklet/instance={self.instance}", "--user", "12021:0",
                "-v", f"{self.volumes[0]}:/tmp/renovate", "-v", f"{self.volumes[1]}:/tmp/containerbase/cache"]
        env = {**self.renovate_env(), "RENOVATE_LOG_FORMAT": "json", "RENOVATE_LOG_LEVEL": "debug",
               "RENOVATE_BASE_DIR": "/tmp/renovate", "RENOVATE_REPOSITORY_CACHE": "enabled", "NODE_NO_WARNINGS": "1"}
        for item in self.args.renovate_env or []:
            key, _, value = item.partition("=")
            env[key] = value
        for key, value in env.items():
            args += ["-e", f"{key}={value}"]
        cpu_since = self.cpu.begin()
        started = time.time()
        out = subprocess.run(["docker", *args, self.args.image, "renovate", "--autodiscover"],
                             capture_output=True, text=True)
        wall = time.time() - started
        cpu = self.cpu.measure(cpu_since, self.events.containers(cpu_since["time"]))
        docker("rm", "-f", f"{self.instance}-autodiscover-{round_number}", check_ok=False)
        lines = []
        for line in out.stdout.splitlines():
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
        check(out.returncode == 0, f"autodiscover exited {out.returncode}")
        finished = [l for l in lines if l.get("msg") == "Repository finished"]
        check(len(finished) == len(self.forge.repos), f"autodiscover finished {len(finished)} repositories")
        created = sum(len(r["pulls"]) for r in self.forge.state()["repos"].values()) - prs_before
        parts = {p["repository"]: p for p in batch_parts(lines)}
        runs = [{"project": l.get("repository"), "containerMs": None, "renovateMs": l.get("durationMs"),
                 "cloned": l.get("cloned"), "prsCreated": None,
                 "batchPosition": parts.get(l.get("repository"), {}).get("position"),
                 "partMs": parts.get(l.get("repository"), {}).get("partMs"),
                 "inBatchOverheadMs": parts.get(l.get("repository"), {}).get("overheadMs")} for l in finished]
        figures = summarise(round_number, wall, runs, None)
        figures["prsCreated"] = created
        figures["batchSizes"] = [len(finished)]
        figures["cpu"] = {**cpu, "totalSeconds": cpu.get("seconds")}
        self.figures["rounds"].append(figures)

    # ---- the whole -------------------------------------------------------------------------------------
    def run(self) -> dict:
        for volume in self.volumes:
            docker("volume", "create", volume)
        if not self.args.autodiscover:
            self.start_service()
        for round_number in range(1, self.args.rounds + 1):
            log(f"round {round_number} of {self.args.rounds}")
            (self.autodiscover_round if self.args.autodiscover else self.service_round)(round_number)
            log(json.dumps({k: v for k, v in self.figures["rounds"][-1].items() if k != "runs"}))
        disk = {"cache": volume_disk(self.args.image, self.volumes[0]),
                "containerbase": volume_disk(self.args.image, self.volumes[1])}
        clones = list(disk["cache"]["clonesKiB"].values())
        caches = list(disk["cache"]["repositoryCacheKiB"].values())
        self.figures["disk"] = {
            "cacheVolumeKiB": disk["cache"]["totalKiB"], "containerbaseVolumeKiB": disk["containerbase"]["totalKiB"],
            "clonePerRepositoryKiB": median(clones), "repositoryCachePerRepositoryKiB": median(caches),
            "cacheVolumePerRepositoryKiB": round(disk["cache"]["totalKiB"] / max(1, self.args.repos), 1),
            "folders": disk["cache"]["foldersKiB"]}
        if self.stored_log_forms:
            self.figures["storedLogForms"] = self.stored_log_forms
        return self.figures

    def close(self) -> None:
        if self.service:
            self.service.stop()
        self.events.stop()
        self.cpu.stop()
        for container in docker("ps", "-aq", "--filter", f"label=brasklet/instance={self.instance}").split():
            docker("rm", "-f", container, check_ok=False)
        for volume in self.volumes:
            docker("volume", "rm", "-f", volume, check_ok=False)
        self.forge.stop()
        if self.args.keep:
            log(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def ms(later, earlier):
    return None if later is None or earlier is None else round((later - earlier) * 1000)


def spread_of(values: list) -> dict | None:
    values = [v for v in values if v is not None]
    return {"median": median(values), "min": min(values), "max": max(values)} if values else None


def summarise(round_number: int, wall: float, runs: list[dict], requests) -> dict:
    def spread(key):
        return spread_of([r.get(key) for r in runs])

    # The machine's load at the end: a figure measured on a shared host means little without it.
    return {"round": round_number, "wallSeconds": round(wall, 2), "forgeRequests": requests,
            "loadAverage": [round(x, 1) for x in os.getloadavg()],
            "containerMs": spread("containerMs"), "renovateMs": spread("renovateMs"),
            "startToFirstLineMs": spread("startToFirstLineMs"), "lastLineToExitMs": spread("lastLineToExitMs"),
            "exitToStoredMs": spread("exitToStoredMs"), "lastLineToStoredMs": spread("lastLineToStoredMs"),
            "inBatchOverheadMs": spread("inBatchOverheadMs"), "finishedToRecordedMs": spread("finishedToRecordedMs"),
            "inBatchOverheadAfterFirstMs": spread_of([r["inBatchOverheadMs"] for r in runs
                                                      if r.get("batchPosition") and r.get("inBatchOverheadMs") is not None]),
            "cloned": sum(1 for r in runs if r.get("cloned")), "runs": runs}


def newest_local_image() -> str | None:
    tags = docker("images", "brasklet-local/renovate", "--format", "{{.Tag}}", check_ok=False).split()
    versions = sorted((t for t in tags if t[:1].isdigit()), key=lambda t: [int(x) for x in t.split(".") if x.isdigit()])
    return f"brasklet-local/renovate:{versions[-1]}" if versions else None



def run_and_report(harness, output: str | None, tail: int) -> int:
    """Runs a harness; prints its figures as JSON (and writes them to `output`), or on a failed check the
    service's last `tail` log lines other than request lines. Removes what the harness made either way."""
    try:
        figures = harness.run()
    except CheckFailed as failure:
        log(f"FAILED: {failure}")
        if harness.service:
            for line in [l for l in harness.service.lines if l.get("msg") != "http request"][-tail:]:
                print(json.dumps(line), file=sys.stderr)
        return 1
    finally:
        harness.close()
    text = json.dumps(figures, indent=1)
    print(text)
    if output:
        with open(output, "w") as f:
            f.write(text + "\n")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description="Real Renovate through brasklet against a stand-in forge.")
    parser.add_argument("--binary", help="the brasklet binary (not needed with --autodiscover)")
    parser.add_argument("--image", help="the runner image (default: the newest brasklet-local/renovate:VERSION)")
    parser.add_argument("--repos", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--parallelism", type=int, default=2)
    parser.add_argument("--batch-size", type=int, help="BRASKLET_BATCH_SIZE: routine runs per container")
    parser.add_argument("--autodiscover", action="store_true", help="one renovate --autodiscover container instead")
    parser.add_argument("--renovate-env", action="append", metavar="NAME=VALUE",
                        help="an extra variable for the service (and so for every run)")
    parser.add_argument("--round-timeout", type=float, default=1800)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--output", help="also write the figures to this file")
    args = parser.parse_args()
    args.image = args.image or newest_local_image()
    if not args.image or subprocess.run(["docker", "image", "inspect", args.image], capture_output=True).returncode:
        log(f"no runner image {args.image or 'brasklet-local/renovate:*'}; build one with scripts/renovate-image.sh 44")
        return 77
    if not args.autodiscover and not args.binary:
        parser.error("--binary is required")
    return run_and_report(Harness(args), args.output, tail=30)


if __name__ == "__main__":
    sys.exit(main())
