"""A newer real Renovate release tried on the stand-in forge's repositories before it runs on all of them.

Two runner images of real Renovate versions (scripts/renovate-image.sh, e.g. 44.120.0 and 44.121.2) are pushed
to the local registry under their versions; the service runs under the policy "canary" with its image a tag of
this run's own (canary-PID) that first names the older one. Then:
  1. discovery and the first run of every repository, on the older version (history: its image and version);
  2. the tag is moved to the newer one in the registry (the manifest put under the tag, no local retagging), the
     refresher (every few seconds here) pulls it: the candidate is seen, tried on the repositories in dry-run
     mode, and promoted by the trial; the forge receives no write from the tag's move to the promotion, and
     the trial runs are in the history as trials on the newer image with its version;
  3. a triggered round: every run uses the newer image and reports its version.
Prints the trial's timeline (the service's log lines with their times) and the forge's requests during the
trial as one JSON object. A failed check ends it with exit 1; a missing image or registry with exit 77.

    python3 canary.py --binary build/brasklet --old-image brasklet-local/renovate:44.120.0 \
        --new-image brasklet-local/renovate:44.121.2
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (JOB, run_and_report, LOCAL_REGISTRY, CheckFailed, Harness, check, docker, log, parse_time,  # noqa: E402
                     renovate_figures)

REPOSITORY = "brasklet-e2e/renovate"
MANIFEST_TYPES = ", ".join(["application/vnd.docker.distribution.manifest.v2+json",
                            "application/vnd.oci.image.manifest.v1+json",
                            "application/vnd.docker.distribution.manifest.list.v2+json",
                            "application/vnd.oci.image.index.v1+json"])
TIMELINE = ("image rollout started", "image promoted", "image candidate seen", "image trial started",
            "image trial run started", "image trial run finished", "image trial finished", "image candidate held",
            "image trial run could not start", "no repository for an image trial yet")


def image_id(reference: str) -> str:
    return docker("image", "inspect", "--format", "{{.Id}}", reference).strip()


def image_version(reference: str) -> str:
    """The Renovate version an image was built with (its tag, as scripts/renovate-image.sh names it)."""
    return reference.rsplit(":", 1)[1]


def registry_up() -> bool:
    try:
        with urllib.request.urlopen(f"http://{LOCAL_REGISTRY}/v2/", timeout=3):
            return True
    except OSError:
        return False


def push(reference: str, version: str) -> str:
    """The image in the local registry under its version (cheap when its layers are there already)."""
    target = f"{LOCAL_REGISTRY}/{REPOSITORY}:{version}"
    docker("tag", reference, target)
    started = time.time()
    docker("push", "-q", target)
    log(f"pushed {target} in {time.time() - started:.1f} s")
    return target


def move_tag(version: str, tag: str) -> None:
    """Puts the manifest of VERSION under TAG in the registry: the tag names that image from now on."""
    base = f"http://{LOCAL_REGISTRY}/v2/{REPOSITORY}/manifests"
    with urllib.request.urlopen(urllib.request.Request(f"{base}/{version}", headers={"Accept": MANIFEST_TYPES}),
                                timeout=30) as r:
        body, kind = r.read(), r.headers["Content-Type"]
    put = urllib.request.Request(f"{base}/{tag}", data=body, method="PUT", headers={"Content-Type": kind})
    with urllib.request.urlopen(put, timeout=30) as r:
        check(r.status in (200, 201), f"registry answered {r.status} to the manifest of {tag}")


class CanaryHarness(Harness):
    def __init__(self, args):
        self.tag = f"canary-{os.getpid()}"
        args.image = f"{LOCAL_REGISTRY}/{REPOSITORY}:{self.tag}"
        super().__init__(args)
        self.figures.update({"mode": "canary", "oldImage": args.old_image, "newImage": args.new_image})

    def start_service(self) -> None:
        self.args.renovate_env = (self.args.renovate_env or []) + [
            "BRASKLET_IMAGE_ROLLOUT=canary", f"BRASKLET_CANARY_SIZE={self.args.canary_size}",
            "BRASKLET_IMAGE_PULL_POLICY=if-not-present", f"BRASKLET_IMAGE_CACHE_TTL={self.args.refresh}"]
        super().start_service()

    def lines(self, *messages: str) -> list[dict]:
        return [l for l in self.service.lines if l.get("msg") in messages]

    def wait_for(self, message: str, deadline: float, **fields) -> dict:
        while True:
            for line in self.lines(message):
                if all(line.get(k) == v for k, v in fields.items()):
                    return line
            held = self.lines("image candidate held")
            if held:
                ends = []
                for entry in (self.service.get("/api/v1/image-status").get("trial") or {}).get("repositories", []):
                    text = self.service.request("GET", entry["log"]) if entry.get("log") else ""
                    ends += [json.loads(l).get("msg") for l in text.splitlines() if l.startswith("{")]
                raise CheckFailed(f"the candidate was held: {held[-1].get('reasons')}; the trials ended {ends}")
            check(time.time() < deadline, f"no \"{message}\" {fields or ''} in time")
            time.sleep(0.5)

    def history(self, name: str) -> list[dict]:
        return self.service.get("/api/v1/history", renovateJob=JOB, project=name, limit=500)["runs"]

    def run(self) -> dict:
        old_id, new_id = image_id(self.args.old_image), image_id(self.args.new_image)
        old_version, new_version = image_version(self.args.old_image), image_version(self.args.new_image)
        check(old_id != new_id, "the two images are one")
        push(self.args.old_image, old_version)
        push(self.args.new_image, new_version)
        move_tag(old_version, self.tag)
        docker("pull", "-q", self.args.image)
        check(image_id(self.args.image) == old_id, "the tag does not name the older image after the pull")
        for volume in self.volumes:
            docker("volume", "create", volume)
        self.start_service()
        promoted = self.wait_for("image promoted", time.time() + 30, by="first start")
        check(promoted["image"] == old_id, f"first start promoted {promoted['image']}, not the older image")

        # 1. The first runs, on the image in force.
        log(f"round 1 on {self.args.old_image}")
        self.service_round(1)
        for name in self.forge.repos:
            real = [r for r in self.history(name) if not r.get("trial")]
            check(len(real) == 1, f"{name}: {len(real)} real runs after round 1")
            check(real[0].get("image") == old_id and real[0].get("renovateVersion") == old_version,
                  f"{name}: round 1 ran {real[0].get('image')} reporting {real[0].get('renovateVersion')}")

        # 2. The newer release under the tag: candidate, trial in dry-run mode, promotion.
        moved_at = time.time()
        move_tag(new_version, self.tag)
        log(f"the tag names {self.args.new_image} now")
        deadline = moved_at + self.args.trial_timeout
        seen = self.wait_for("image candidate seen", deadline, candidate=new_id)
        started = self.wait_for("image trial started", deadline, candidate=new_id)
        promoted = self.wait_for("image promoted", deadline, image=new_id)
        check(promoted["by"] == "trial", f"the candidate was promoted by {promoted['by']}")
        trial_start, promotion = parse_time(started["time"]), parse_time(promoted["time"])
        # From the tag's move on, only the trial runs reach the forge until the promotion.
        during = [r for r in self.forge.state()["requests"] if moved_at <= r["time"] <= promotion]
        writes = [r for r in self.forge.writes() if moved_at <= r["time"] <= promotion]
        check(not writes, f"the forge received writes during the trial: {writes}")
        check(any("git-upload-pack" in r["path"] + r["query"] for r in during),
              "no repository was cloned during the trial: the trial runs did not reach the forge")
        status = self.service.get("/api/v1/image-status")
        trial = status["trial"]
        check(trial and trial["image"] == new_id and trial["outcome"] == "passed",
              f"the image status' trial: {json.dumps(trial)}")
        check(status["imageInForce"]["image"] == new_id, f"in force: {status['imageInForce']}")
        tried = {r["project"]: r for r in trial["repositories"]}
        check(len(tried) == min(self.args.canary_size, len(self.forge.repos)),
              f"{len(tried)} repositories tried: {sorted(tried)}")
        for name, entry in tried.items():
            check(entry["verdict"] == "passed" and entry.get("renovateVersion") == new_version,
                  f"{name}: trial {entry['verdict']} ({entry.get('reason')}) reporting {entry.get('renovateVersion')}")
            rows = [r for r in self.history(name) if r.get("trial")]
            check(len(rows) == 1, f"{name}: {len(rows)} trial rows in the history")
            row = rows[0]
            check(row["id"] == entry["historyId"] and row["image"] == new_id and
                  row.get("renovateVersion") == new_version,
                  f"{name}: trial row {row['id']} ran {row.get('image')} reporting {row.get('renovateVersion')}")
            lines = [json.loads(l) for l in self.service.request("GET", entry["log"]).splitlines() if l.startswith("{")]
            check(any(l.get("msg") == "Repository started" for l in lines), f"{name}: the trial's stored log: {len(lines)} lines")
        projects = self.service.projects()[1]
        check(all(p["status"] == "completed" for p in projects.values()),
              f"project statuses after the trial: {[(n, p['status']) for n, p in projects.items()]}")
        timeline = [{"time": l["time"], "msg": l["msg"],
                     **{k: l[k] for k in ("project", "verdict", "reason", "by", "repositories", "candidate",
                                          "image", "previous", "imageInForce", "renovateVersion") if k in l}}
                    for l in self.lines(*TIMELINE)]
        self.figures["trial"] = {
            "candidateSeenSeconds": round(parse_time(seen["time"]) - moved_at, 1),
            "trialSeconds": round(promotion - trial_start, 1),
            "timeline": timeline,
            "forgeRequestsDuringTrial": [{k: r[k] for k in ("method", "path", "query", "status")} for r in during],
            "forgeWritesDuringTrial": writes,
            "repositories": list(tried.values())}

        # 3. The runs after the promotion use the newer release.
        log(f"round 2 on {self.args.new_image}")
        before = {name: len([r for r in self.history(name) if not r.get("trial")]) for name in self.forge.repos}
        self.service.post("/api/v1/renovate/all", {"renovateJob": JOB})
        round_deadline = time.time() + self.args.round_timeout
        while True:
            real = {name: [r for r in self.history(name) if not r.get("trial")] for name in self.forge.repos}
            if all(len(real[n]) > before[n] for n in real):
                break
            check(time.time() < round_deadline, "round 2 did not end in time")
            time.sleep(0.5)
        for name, runs in real.items():
            newest = runs[0]
            check(newest["status"] == "completed" and newest["exitCode"] == 0,
                  f"{name}: round 2 run {newest['status']} exit {newest['exitCode']}")
            check(newest.get("image") == new_id and newest.get("renovateVersion") == new_version,
                  f"{name}: round 2 ran {newest.get('image')} reporting {newest.get('renovateVersion')}")
        self.figures["round2"] = {n: {"image": r[0]["image"], "renovateVersion": r[0]["renovateVersion"],
                                      "durationMs": r[0].get("durationMs")} for n, r in real.items()}
        return self.figures

    def close(self) -> None:
        super().close()
        docker("rmi", self.args.image, check_ok=False)


def main() -> int:
    parser = argparse.ArgumentParser(description="A newer real Renovate tried and promoted under the canary policy.")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--old-image", default="brasklet-local/renovate:44.120.0")
    parser.add_argument("--new-image", default="brasklet-local/renovate:44.121.2")
    parser.add_argument("--repos", type=int, default=2)
    parser.add_argument("--canary-size", type=int, default=2)
    parser.add_argument("--parallelism", type=int, default=2)
    parser.add_argument("--refresh", default="3s", help="the refresher's interval (BRASKLET_IMAGE_CACHE_TTL)")
    parser.add_argument("--round-timeout", type=float, default=240)
    parser.add_argument("--trial-timeout", type=float, default=240)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--output")
    args = parser.parse_args()
    args.autodiscover, args.rounds, args.renovate_env = False, 1, None
    for image in (args.old_image, args.new_image):
        if subprocess.run(["docker", "image", "inspect", image], capture_output=True).returncode:
            log(f"no runner image {image}; build it with scripts/renovate-image.sh {image.rsplit(':', 1)[1]}")
            return 77
    if not registry_up():
        log(f"no registry at {LOCAL_REGISTRY}")
        return 77
    return run_and_report(CanaryHarness(args), args.output, tail=40)


if __name__ == "__main__":
    sys.exit(main())
