"""Prints the fleet benchmark's figures from the JSON files harness.py wrote (bench/e2e/fleet.sh)."""

import json
import os
import sys

# In the order they are printed; the autodiscover process is the yardstick of every ratio.
CONFIGURATIONS = ("autodiscover", "service-p2-b1", "service-p2-b4", "service-p2-b8", "service-p2-b10", "service-p2-b20",
                  "service-p2", "service-p4", "service-p2-nocache")


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def med(round_, key):
    value = round_.get(key)
    return value["median"] if value else None


def most(round_, key):
    value = round_.get(key)
    return value["max"] if value else None


def seconds(ms):
    return "-" if ms is None else f"{ms / 1000:.1f} s"


def cpu(round_):
    figures = round_.get("cpu") or {}
    total = figures.get("totalSeconds")
    return "-" if total is None else f"{total:.1f} s"


def round_name(r):
    return "cold" if r["round"] == 1 else f"warm{r['round'] - 1 if r['round'] > 2 else ''}"


def main():
    folder = sys.argv[1]
    runs = {name: load(folder, name) for name in CONFIGURATIONS}
    extra = sorted(f[:-5] for f in os.listdir(folder) if f.endswith(".json") and f[:-5] not in runs)
    runs.update({name: load(folder, name) for name in extra})
    base = runs["autodiscover"]
    print("ratio: the autodiscover process's wall time over the configuration's in the same round (>1: the service "
          "is faster);\nCPU: every container's user+system time and the service process's; in-process overhead per "
          "repository: its part of\nthe Renovate process's wall time less Renovate's durationMs of it (median / max; "
          "'after 1st': the members after a process's first);\nfinished->recorded: a repository's \"Repository "
          "finished\" line to the service's record of its run (medians)\n")
    print(f"{'configuration':20} {'round':>5} {'wall':>8} {'ratio':>6} {'CPU':>8} {'batches':>8} "
          f"{'overhead med':>12} {'max':>6} {'after 1st':>9} {'container':>10} {'renovate':>9} "
          f"{'start->1st':>10} {'finished->recorded':>18} {'cloned':>6}  load")
    for name, figures in runs.items():
        if not figures:
            continue
        for r in figures["rounds"]:
            yard = base["rounds"][r["round"] - 1]["wallSeconds"] if base and r["round"] <= len(base["rounds"]) else None
            ratio = f"{yard / r['wallSeconds']:.2f}x" if yard else "-"
            sizes = r.get("batchSizes") or []
            batches = f"{len(sizes)}" if sizes else "-"
            print(f"{name:20} {round_name(r):>5} {r['wallSeconds']:>7.1f}s {ratio:>6} {cpu(r):>8} {batches:>8} "
                  f"{seconds(med(r, 'inBatchOverheadMs')):>12} {seconds(most(r, 'inBatchOverheadMs')):>6} "
                  f"{seconds(med(r, 'inBatchOverheadAfterFirstMs')):>9} {seconds(med(r, 'containerMs')):>10} "
                  f"{seconds(med(r, 'renovateMs')):>9} {seconds(med(r, 'startToFirstLineMs')):>10} "
                  f"{seconds(med(r, 'finishedToRecordedMs')):>18} {r['cloned']:>6}  {r.get('loadAverage', '?')}")
    print()
    for name, figures in runs.items():
        if not figures:
            continue
        for r in figures["rounds"]:
            c = r.get("cpu") or {}
            if c:
                print(f"{name} {round_name(r)}: CPU containers {c.get('seconds')} s ({c.get('source')}; polled "
                      f"{c.get('polledSeconds')} s over {c.get('containers')} containers, parent cgroup "
                      f"{c.get('parentDeltaSeconds', '-')} s, {c.get('foreignContainers')} other containers "
                      f"meanwhile), service {c.get('serviceSeconds', '-')} s; batch sizes {r.get('batchSizes')}")
    print()
    for name, figures in runs.items():
        timeline = (figures or {}).get("rounds", [{}])[0].get("timeline") or []
        if len(timeline) > 1 and timeline[0]["repositories"] == 0:
            runs_ = timeline[1:]
            print(f"{name} cold: the discovery container ended {timeline[0]['dieS']} s into the round, the first run "
                  f"container was created at {runs_[0]['createS']} s; containers "
                  + (", ".join(f"{c['repositories']} repositories {c['startS']}-{c['dieS']} s" for c in runs_)
                     if len(runs_) <= 6 else f"{len(runs_)}, the last ended at {max(c['dieS'] or 0 for c in runs_)} s"))
    print()
    for name, figures in runs.items():
        if not figures or len(figures["rounds"]) < 2:
            continue
        cold = figures["rounds"][0]
        for warm in figures["rounds"][1:]:
            parts = []
            for key in ("renovateMs", "containerMs"):
                c, w = med(cold, key), med(warm, key)
                if c and w:
                    parts.append(f"{key[:-2]} {c / 1000:.1f} -> {w / 1000:.1f} s ({100 * (c - w) / c:.0f}% faster)")
            print(f"{name}: round {warm['round']} against round 1 (medians over {figures['repos']}): " + "; ".join(parts))
    print()
    for name, figures in runs.items():
        if figures and "disk" in figures:
            d = figures["disk"]
            print(f"{name}: cache volume {d['cacheVolumeKiB']} KiB ({d['cacheVolumePerRepositoryKiB']} KiB per repository; "
                  f"repository cache file {d['repositoryCachePerRepositoryKiB']} KiB, clone kept "
                  f"{d['clonePerRepositoryKiB'] or 0} KiB), containerbase volume {d['containerbaseVolumeKiB']} KiB; "
                  f"folders {d['folders']}")


if __name__ == "__main__":
    main()
