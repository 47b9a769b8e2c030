"""Prints the fleet benchmark's figures from the JSON files harness.py wrote (bench/e2e/fleet.sh)."""

import json
import os
import sys


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    return json.load(open(path)) if os.path.exists(path) else None


def med(round_, key):
    value = round_.get(key)
    return value["median"] if value else None


def seconds(ms):
    return "-" if ms is None else f"{ms / 1000:.1f} s"


def main():
    folder = sys.argv[1]
    runs = {name: load(folder, name) for name in ("service-p2", "service-p4", "autodiscover", "service-p2-nocache")}
    base = runs["autodiscover"]
    print(f"{'configuration':22} {'round':>5} {'wall':>8} {'vs autodiscover':>16} {'container':>10} "
          f"{'renovate':>9} {'start->1st line':>16} {'last line->stored':>18} {'cloned':>7}")
    for name, figures in runs.items():
        if not figures:
            continue
        for r in figures["rounds"]:
            yard = base["rounds"][r["round"] - 1]["wallSeconds"] if base and r["round"] <= len(base["rounds"]) else None
            ratio = f"{yard / r['wallSeconds']:.2f}x" if yard else "-"
            print(f"{name:22} {r['round']:>5} {r['wallSeconds']:>7.1f}s {ratio:>16} {seconds(med(r, 'containerMs')):>10} "
                  f"{seconds(med(r, 'renovateMs')):>9} {seconds(med(r, 'startToFirstLineMs')):>16} "
                  f"{seconds(med(r, 'lastLineToStoredMs')):>18} {r['cloned']:>7}  load {r.get('loadAverage', '?')}")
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
