#!/usr/bin/env python3
"""The stand-in runner given several repositories acts as one Renovate process working through them in order.

Each case runs the stand-in image once (`docker run --rm`) and checks its standard output line by line: the
shared head and tail without a repository field, every line of a repository's part carrying that repository,
one "Repository finished" per repository that got to its end, and the process's exit code.
"""
import json
import subprocess
import sys

IMAGE = "brasklet-test/renovate:latest"
HEAD = [{"level": 30, "msg": "Renovate started", "renovateVersion": "1.0.0"},
        {"level": 20, "msg": "stand-in batch head"}]
TAIL = [{"level": 30, "msg": "stand-in batch tail"}, {"level": 20, "msg": "Renovate exiting"}]

failures = []


def run(*repos):
    proc = subprocess.run(["docker", "run", "--rm", "--label", "brasklet-test/marker=stand-in-batch", IMAGE,
                           "renovate", *repos], capture_output=True, text=True, timeout=60)
    return proc.returncode, [json.loads(line) for line in proc.stdout.splitlines()], proc.stderr


def check(name, ok, detail):
    if not ok:
        failures.append(f"{name}: {detail}")


def parts(lines):
    """Splits the lines into runs of the same "repository" field (None where there is none), in order:
    a well-formed batch is [head (None), R1, R2, ..., tail (None)]. Returns (head, [(repository, lines)], tail)."""
    runs = []
    for line in lines:
        repo = line.get("repository")
        if runs and runs[-1][0] == repo:
            runs[-1][1].append(line)
        else:
            runs.append((repo, [line]))
    head = runs.pop(0)[1] if runs and runs[0][0] is None else []
    tail = runs.pop()[1] if runs and runs[-1][0] is None else []
    return head, runs, tail


def finish(part):
    return [line for line in part if line.get("msg") == "Repository finished"]


# name, repositories, process exit code, per repository: exitCode of its finish line (None: no finish line),
# whether the tail follows.
CASES = [
    ("every step kind in order", ["a/stdout-2", "b/exit-3+stdout-1", "c/error+stdout-1",
                                  "d/fixture-v44-local-info", "e/fail-on-1.0.0+stdout-1", "f/plain"],
     1, {"a/stdout-2": 0, "b/exit-3+stdout-1": 3, "c/error+stdout-1": 1, "d/fixture-v44-local-info": 0,
         "e/fail-on-1.0.0+stdout-1": 1, "f/plain": 0}, True),
    ("nothing logged at 50", ["a/stdout-1", "b/exit-2", "c/version+dryrun"],
     0, {"a/stdout-1": 0, "b/exit-2": 2, "c/version+dryrun": 0}, True),
    ("the process dies mid-batch", ["a/stdout-1", "b/stdout-1+die-7+stdout-1", "c/stdout-1"],
     7, {"a/stdout-1": 0, "b/stdout-1+die-7+stdout-1": None}, False),
]

for name, repos, want_exit, want_finish, want_tail in CASES:
    code, lines, stderr = run(*repos)
    check(name, code == want_exit, f"exit code {code}, want {want_exit}")
    head, members, tail = parts(lines)
    check(name, head == HEAD, f"head {head}")
    check(name, [r for r, _ in members] == list(want_finish), f"repositories {[r for r, _ in members]}")
    for repo, part in members:
        check(name, part[0] == {"level": 30, "msg": "Repository started", "repository": repo},
              f"{repo} starts with {part[0]}")
        if repo not in want_finish:
            continue
        ends = finish(part)
        if want_finish[repo] is None:
            check(name, not ends, f"{repo}: a finish line after the process died: {ends}")
            continue
        check(name, len(ends) == 1 and part[-1] is ends[0], f"{repo}: finish lines {ends}, last line {part[-1]}")
        if ends:
            end = ends[0]
            check(name, {k: end.get(k) for k in ("level", "result", "status", "exitCode")} ==
                  {"level": 30, "result": "done", "status": "activated", "exitCode": want_finish[repo]},
                  f"{repo}: finish line {end}")
            check(name, isinstance(end.get("durationMs"), int) and end["durationMs"] >= 0,
                  f"{repo}: durationMs {end.get('durationMs')}")
    check(name, tail == (TAIL if want_tail else []), f"tail {tail}")
    check(name, [l for l in stderr.splitlines() if l.startswith("stand-in renovate:")] ==
          [f"stand-in renovate: {r}" for r in want_finish], f"standard error {stderr!r}")

# The steps' own lines, in their order, inside their repository's part.
_, lines, _ = run("a/stdout-2", "b/exit-3+stdout-1", "c/error+stdout-1")
_, members, _ = parts(lines)
msgs = {repo: [line.get("msg") for line in part[1:-1]] for repo, part in members}
check("step lines", msgs == {"a/stdout-2": ["stand-in line 1 of 2", "stand-in line 2 of 2"],
                             "b/exit-3+stdout-1": [],
                             "c/error+stdout-1": ["stand-in error", "stand-in line 1 of 1"]}, f"{msgs}")
check("step lines", len(members) == 3 and [l["level"] for l in members[2][1]] == [30, 50, 30, 30],
      f"levels {members[2:]}")

# A replayed fixture: every line of it, in order, with the repository set or replaced; its own finish line
# left out.
with open(sys.argv[1] + "/v44-local-info.jsonl") as f:
    fixture = [json.loads(line) for line in f if line.strip()]
_, lines, _ = run("x/stdout-1", "o/fixture-v44-local-info")
_, members, _ = parts(lines)
replayed = members[1][1][1:-1] if len(members) == 2 else []
want = [dict(line, repository="o/fixture-v44-local-info") for line in fixture if line["msg"] != "Repository finished"]
check("fixture replay", replayed == want,
      f"{len(replayed)} lines, want {len(want)}; first difference "
      f"{next(((a, b) for a, b in zip(replayed, want) if a != b), None)}")

# One repository: no head, no tail, no finish line of the stand-in's own.
code, lines, _ = run("solo/stdout-1")
check("one repository", code == 0 and lines == [{"level": 30, "msg": "stand-in line 1 of 1",
                                                 "repository": "solo/stdout-1"}], f"exit {code}, lines {lines}")
code, lines, _ = run("solo/error")
check("one repository, error step", code == 1 and [l["level"] for l in lines] == [50], f"exit {code}, lines {lines}")

for failure in failures:
    print("FAIL", failure, file=sys.stderr)
if failures:
    print("(is the image current? scripts/test-images.sh build)", file=sys.stderr)
sys.exit(1 if failures else 0)
