"""A stand-in Gitea forge on loopback for real Renovate runs.

It serves the part of the Gitea API that Renovate's gitea platform calls (version, current user, repository
search and get, contents, branches, commit statuses, pull requests, issues, labels, comments) and git over
smart HTTP through `git http-backend`, for N small generated repositories. Pull requests, issues and commit
statuses live in memory; every request is recorded (method, path, status, time), so a caller can tell what
Renovate read and wrote.

Used by harness.py in the same process (Forge), or alone:
    python3 forge.py --repos 4 --dir /tmp/forge [--port 0]
which prints one JSON line {"port": P, "endpoint": ...} and serves until interrupted. GET /_forge/state gives
the recorded state as JSON.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import http.server
import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse

BOT = {"id": 1, "login": "renovate-bot", "username": "renovate-bot", "full_name": "Renovate Bot",
       "email": "bot@forge.invalid", "avatar_url": "", "is_admin": False}
OWNER = "e2e"

# Pairs of (package, outdated version): each repository gets two of its own, so no two repositories share a
# package look-up and warm runs cannot borrow one another's cache.
NPM_PACKAGES = [
    ("lodash", "4.17.15"), ("express", "4.17.1"), ("chalk", "4.1.0"), ("debug", "4.1.0"), ("moment", "2.29.0"),
    ("axios", "0.21.0"), ("uuid", "8.0.0"), ("commander", "6.0.0"), ("yargs", "16.0.0"), ("semver", "7.3.0"),
    ("minimist", "1.2.0"), ("async", "3.2.0"), ("bluebird", "3.7.0"), ("underscore", "1.12.0"),
    ("glob", "7.1.0"), ("rimraf", "3.0.0"), ("mkdirp", "1.0.0"), ("dotenv", "8.2.0"), ("colors", "1.4.0"),
    ("ws", "7.4.0"), ("qs", "6.9.0"), ("body-parser", "1.19.0"), ("cors", "2.8.4"), ("morgan", "1.10.0"),
    ("jsonwebtoken", "8.5.0"), ("mongoose", "5.10.0"), ("react", "16.14.0"), ("vue", "2.6.0"),
    ("typescript", "4.0.2"), ("eslint", "7.0.0"), ("prettier", "2.0.0"), ("jest", "26.0.0"), ("mocha", "8.0.0"),
    ("webpack", "4.44.0"), ("rxjs", "6.6.0"), ("classnames", "2.2.6"), ("fs-extra", "9.0.0"),
    ("inquirer", "7.3.0"), ("ora", "5.0.0"), ("nodemon", "2.0.0"), ("redux", "4.0.0"), ("socket.io", "3.0.0"),
    ("cheerio", "1.0.0-rc.3"), ("handlebars", "4.5.0"), ("marked", "1.0.0"), ("pg", "8.0.0"),
    ("mysql2", "2.0.0"), ("redis", "3.0.0"), ("sharp", "0.26.0"), ("jquery", "3.4.0"),
]


def repository_files(index: int, docker_image: str | None, docker_registry: str | None) -> tuple[dict, dict]:
    """The files of repository `index` and the updates Renovate should propose for it."""
    deps = {}
    expected = {}
    for package, version in NPM_PACKAGES[(2 * index) % len(NPM_PACKAGES):][:2] or NPM_PACKAGES[:2]:
        deps[package] = version
        expected[package] = version
    package_json = {"name": f"repo-{index:02d}", "version": "1.0.0", "private": True, "dependencies": deps}
    files = {"package.json": json.dumps(package_json, indent=2) + "\n",
             "README.md": f"# repo-{index:02d}\n\nA repository for end-to-end runs.\n"}
    onboarding = index % 4 == 3
    if not onboarding:
        config = {"extends": [], "prHourlyLimit": 0, "prConcurrentLimit": 0, "branchConcurrentLimit": 0}
        if docker_image:
            files["Dockerfile"] = f"FROM {docker_image}\nCOPY package.json /app/\n"
            expected[docker_image.rsplit(":", 1)[0]] = docker_image.rsplit(":", 1)[1]
            if docker_registry:
                config["packageRules"] = [{"matchDatasources": ["docker"], "registryUrls": [docker_registry]}]
        files["renovate.json"] = json.dumps(config, indent=2) + "\n"
    return files, {"onboarding": onboarding, "dependencies": expected}


def _git(args: list[str], cwd: str, env: dict | None = None) -> str:
    full = dict(os.environ, GIT_AUTHOR_NAME="e2e", GIT_AUTHOR_EMAIL="e2e@forge.invalid",
                GIT_COMMITTER_NAME="e2e", GIT_COMMITTER_EMAIL="e2e@forge.invalid",
                GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z",
                GIT_CONFIG_NOSYSTEM="1", HOME=cwd)
    if env:
        full.update(env)
    return subprocess.run(["git", *args], cwd=cwd, env=full, check=True, capture_output=True, text=True).stdout


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Forge:
    """The forge's state and its HTTP server. Request handlers run on the server's threads; `lock` guards
    `repos`' pull requests, issues and statuses and `requests`."""

    def __init__(self, root: str, repos: int, port: int = 0, docker_image: str | None = None,
                 docker_registry: str | None = None):
        self.root = root
        self.git_root = os.path.join(root, "git")
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.repos: dict[str, dict] = {}
        self.next_id = 100
        os.makedirs(self.git_root, exist_ok=True)
        for index in range(repos):
            self._make_repository(index, docker_image, docker_registry)
        forge = self

        class Handler(_Handler):
            pass

        Handler.forge = forge
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}/api/v1"
        self.thread = threading.Thread(target=self.server.serve_forever, name="forge", daemon=True)

    def _make_repository(self, index: int, docker_image: str | None, docker_registry: str | None) -> None:
        name = f"repo-{index:02d}"
        full = f"{OWNER}/{name}"
        files, expectation = repository_files(index, docker_image, docker_registry)
        work = os.path.join(self.root, "work", name)
        bare = os.path.join(self.git_root, OWNER, name + ".git")
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(bare, ignore_errors=True)
        os.makedirs(work)
        _git(["init", "-q", "-b", "main"], work)
        for path, text in files.items():
            with open(os.path.join(work, path), "w") as f:
                f.write(text)
        _git(["add", "-A"], work)
        _git(["commit", "-q", "-m", "Initial commit"], work)
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        _git(["clone", "-q", "--bare", work, bare], self.root)
        _git(["config", "http.receivepack", "true"], bare)
        shutil.rmtree(work, ignore_errors=True)
        self.next_id += 1
        self.repos[full] = {"id": self.next_id, "name": name, "full_name": full, "bare": bare, "pulls": [],
                            "issues": [], "statuses": [], "comments": [], "next_number": 1, **expectation}

    def start(self) -> "Forge":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def branch_sha(self, full: str, branch: str) -> str | None:
        bare = self.repos[full]["bare"]
        try:
            return _git(["rev-parse", "--verify", "-q", f"refs/heads/{branch}"], bare).strip() or None
        except subprocess.CalledProcessError:
            return None

    def state(self) -> dict:
        with self.lock:
            return json.loads(json.dumps({"repos": {k: {x: v for x, v in r.items() if x != "bare"}
                                                    for k, r in self.repos.items()},
                                          "requests": self.requests}))

    def writes(self) -> list[dict]:
        """Every request that changed something: API calls other than GET and HEAD, and git pushes."""
        with self.lock:
            return [r for r in self.requests
                    if (r["path"].startswith("/api/") and r["method"] not in ("GET", "HEAD"))
                    or "git-receive-pack" in r["path"] + r["query"]]

    def repo_json(self, full: str) -> dict:
        r = self.repos[full]
        clone = f"http://127.0.0.1:{self.port}/{full}.git"
        return {"id": r["id"], "name": r["name"], "full_name": full, "owner": {"id": 2, "login": OWNER, "username": OWNER},
                "description": "", "empty": False, "private": False, "fork": False, "template": False,
                "mirror": False, "archived": False, "size": 1, "html_url": clone[:-4], "clone_url": clone,
                "ssh_url": f"git@127.0.0.1:{full}.git", "default_branch": "main", "has_issues": True,
                "has_pull_requests": True, "allow_merge_commits": True, "allow_rebase": True,
                "allow_rebase_explicit": True, "allow_squash_merge": True, "allow_fast_forward_only_merge": True,
                "default_merge_style": "merge", "permissions": {"admin": True, "push": True, "pull": True},
                "topics": [], "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}


class _Handler(http.server.BaseHTTPRequestHandler):
    forge: Forge
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the recorded requests are the log
        pass

    # ---- plumbing -------------------------------------------------------------------------------------
    def _body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, body: bytes, content_type: str = "application/json", headers=None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self._status = status

    def _json(self, status: int, value, headers=None) -> None:
        self._send(status, json.dumps(value).encode(), headers=headers)

    def _record(self, started: float) -> None:
        url = urllib.parse.urlsplit(self.path)
        with self.forge.lock:
            self.forge.requests.append({"method": self.command, "path": url.path, "query": url.query,
                                        "status": getattr(self, "_status", 0), "time": started})

    def _handle(self) -> None:
        started = time.time()
        try:
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/api/v1/"):
                self._api(url)
            elif url.path == "/_forge/state":
                self._json(200, self.forge.state())
            elif ".git/" in url.path:
                self._git(url)
            else:
                self._json(404, {"message": "not found"})
        except BrokenPipeError:
            pass
        finally:
            self._record(started)

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = _handle

    # ---- git smart HTTP -------------------------------------------------------------------------------
    def _git(self, url) -> None:
        body = self._body()
        env = dict(os.environ, GIT_PROJECT_ROOT=self.forge.git_root, GIT_HTTP_EXPORT_ALL="1",
                   PATH_INFO=urllib.parse.unquote(url.path), QUERY_STRING=url.query, REQUEST_METHOD=self.command,
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), CONTENT_LENGTH=str(len(body)),
                   REMOTE_USER="renovate-bot", REMOTE_ADDR="127.0.0.1", GIT_CONFIG_NOSYSTEM="1")
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status, headers = 200, {}
        for line in head.decode("latin-1").splitlines():
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.strip().split()[0])
            elif key and key.lower() != "content-length":
                headers[key.strip()] = value.strip()
        content_type = headers.pop("Content-Type", "application/octet-stream")
        self._send(status, payload, content_type, headers)

    # ---- the API --------------------------------------------------------------------------------------
    def _api(self, url) -> None:
        parts = [urllib.parse.unquote(p) for p in url.path[len("/api/v1/"):].split("/") if p]
        query = urllib.parse.parse_qs(url.query)
        body = self._body()
        data = json.loads(body) if body.strip() else {}
        f = self.forge
        if parts == ["version"]:
            return self._json(200, {"version": "1.22.3"})
        if parts == ["user"]:
            return self._json(200, BOT)
        if parts == ["repos", "search"]:
            found = [f.repo_json(name) for name in sorted(f.repos)]
            page = int(query.get("page", ["1"])[0])
            return self._json(200, {"ok": True, "data": found if page == 1 else []},
                              {"X-Total-Count": str(len(found))})
        if len(parts) >= 2 and parts[0] == "orgs":
            return self._json(200, [], {"X-Total-Count": "0"}) if parts[-1] == "labels" else self._json(404, {})
        if len(parts) < 3 or parts[0] != "repos":
            return self._json(404, {"message": "not found"})
        full = f"{parts[1]}/{parts[2]}"
        if full not in f.repos:
            return self._json(404, {"message": "repository not found"})
        rest = parts[3:]
        repo = f.repos[full]
        if not rest:
            return self._json(200, f.repo_json(full))
        kind = rest[0]
        if kind == "labels":
            return self._json(200, [], {"X-Total-Count": "0"})
        if kind == "contents" or kind == "raw":
            return self._contents(full, "/".join(rest[1:]), query.get("ref", ["main"])[0], raw=kind == "raw")
        if kind == "branches" and len(rest) >= 2:
            branch = "/".join(rest[1:])
            sha = f.branch_sha(full, branch)
            if not sha:
                return self._json(404, {"message": "branch not found"})
            return self._json(200, {"name": branch, "commit": {"id": sha, "sha": sha}, "protected": False})
        if kind == "commits" and len(rest) >= 3 and rest[-1] in ("status", "statuses"):
            ref = "/".join(rest[1:-1])
            sha = f.branch_sha(full, ref) or ref
            with f.lock:
                statuses = [s for s in repo["statuses"] if s["sha"] == sha]
            if rest[-1] == "statuses":
                return self._json(200, statuses, {"X-Total-Count": str(len(statuses))})
            return self._json(200, {"state": statuses[-1]["status"] if statuses else "", "sha": sha,
                                    "total_count": len(statuses), "statuses": statuses})
        if kind == "statuses" and len(rest) == 2 and self.command == "POST":
            status = {"id": len(repo["statuses"]) + 1, "sha": rest[1], "status": data.get("state", ""),
                      "context": data.get("context", ""), "description": data.get("description", ""),
                      "target_url": data.get("target_url", ""), "created_at": _now()}
            with f.lock:
                repo["statuses"].append(status)
            return self._json(201, status)
        if kind == "pulls":
            return self._pulls(full, repo, rest[1:], query, data)
        if kind == "issues":
            return self._issues(full, repo, rest[1:], query, data)
        return self._json(404, {"message": "not found"})

    def _contents(self, full: str, path: str, ref: str, raw: bool) -> None:
        try:
            text = subprocess.run(["git", "show", f"{ref}:{path}"], cwd=self.forge.repos[full]["bare"],
                                  capture_output=True, check=True).stdout
        except subprocess.CalledProcessError:
            return self._json(404, {"message": "file not found"})
        if raw:
            return self._send(200, text, "text/plain")
        return self._json(200, {"name": path.rsplit("/", 1)[-1], "path": path, "type": "file", "size": len(text),
                                "encoding": "base64", "content": base64.b64encode(text).decode()})

    def _pull_json(self, full: str, pr: dict) -> dict:
        sha = self.forge.branch_sha(full, pr["head"]) or ""
        repo = {"id": self.forge.repos[full]["id"], "full_name": full, "name": full.split("/")[1]}
        return {"id": pr["number"], "number": pr["number"], "state": pr["state"], "title": pr["title"],
                "body": pr["body"], "user": BOT, "labels": pr["labels"], "assignees": [], "mergeable": True,
                "merged": False, "draft": False, "created_at": pr["created_at"], "updated_at": pr["updated_at"],
                "closed_at": None, "html_url": f"http://127.0.0.1:{self.forge.port}/{full}/pulls/{pr['number']}",
                "diff_url": "", "head": {"label": pr["head"], "ref": pr["head"], "sha": sha, "repo": repo},
                "base": {"label": pr["base"], "ref": pr["base"], "sha": "", "repo": repo}}

    def _pulls(self, full, repo, rest, query, data) -> None:
        f = self.forge
        if not rest:
            if self.command == "POST":
                with f.lock:
                    number = repo["next_number"]
                    repo["next_number"] += 1
                    pr = {"number": number, "title": data.get("title", ""), "body": data.get("body", ""),
                          "head": data.get("head", ""), "base": data.get("base", "main"), "state": "open",
                          "labels": [], "created_at": _now(), "updated_at": _now(), "updates": 0}
                    repo["pulls"].append(pr)
                return self._json(201, self._pull_json(full, pr))
            state = query.get("state", ["open"])[0]
            page = int(query.get("page", ["1"])[0])
            with f.lock:
                prs = [p for p in repo["pulls"] if state == "all" or p["state"] == state]
            prs = sorted(prs, key=lambda p: -p["number"])
            out = [self._pull_json(full, p) for p in prs] if page == 1 else []
            return self._json(200, out, {"X-Total-Count": str(len(prs))})
        with f.lock:
            pr = next((p for p in repo["pulls"] if str(p["number"]) == rest[0]), None)
        if pr is None:
            return self._json(404, {"message": "pull request not found"})
        if len(rest) == 1 and self.command == "PATCH":
            with f.lock:
                for key in ("title", "body", "state", "base"):
                    if key in data:
                        pr[key] = data[key]
                pr["updated_at"] = _now()
                pr["updates"] += 1
            return self._json(201, self._pull_json(full, pr))
        if len(rest) == 1:
            return self._json(200, self._pull_json(full, pr))
        if rest[1] == "requested_reviewers":
            return self._json(201, [])
        return self._json(404, {"message": "not found"})

    def _issue_json(self, issue: dict) -> dict:
        return {"id": issue["number"], "number": issue["number"], "title": issue["title"], "body": issue["body"],
                "state": issue["state"], "labels": [], "assignees": [], "user": BOT, "pull_request": None,
                "created_at": issue["created_at"], "updated_at": issue["updated_at"]}

    def _issues(self, full, repo, rest, query, data) -> None:
        f = self.forge
        if not rest:
            if self.command == "POST":
                with f.lock:
                    number = repo["next_number"]
                    repo["next_number"] += 1
                    issue = {"number": number, "title": data.get("title", ""), "body": data.get("body", ""),
                             "state": "open", "created_at": _now(), "updated_at": _now(), "updates": 0}
                    repo["issues"].append(issue)
                return self._json(201, self._issue_json(issue))
            state = query.get("state", ["open"])[0]
            page = int(query.get("page", ["1"])[0])
            with f.lock:
                issues = [i for i in repo["issues"] if state == "all" or i["state"] == state]
            out = [self._issue_json(i) for i in issues] if page == 1 else []
            return self._json(200, out, {"X-Total-Count": str(len(issues))})
        if rest[0] == "comments" or (len(rest) >= 2 and rest[1] == "comments"):
            if self.command == "POST":
                with f.lock:
                    comment = {"id": len(repo["comments"]) + 1, "issue": rest[0], "body": data.get("body", ""),
                               "user": BOT, "created_at": _now(), "updated_at": _now()}
                    repo["comments"].append(comment)
                return self._json(201, comment)
            if self.command == "PATCH" or self.command == "DELETE":
                return self._json(200 if self.command == "PATCH" else 204, {})
            with f.lock:
                comments = [c for c in repo["comments"] if c["issue"] == rest[0]]
            return self._json(200, comments, {"X-Total-Count": str(len(comments))})
        if rest[0] == "labels" or (len(rest) >= 2 and rest[1] == "labels"):
            return self._json(200, [])
        with f.lock:
            issue = next((i for i in repo["issues"] if str(i["number"]) == rest[0]), None)
        if issue is None:
            return self._json(404, {"message": "issue not found"})
        if self.command == "PATCH":
            with f.lock:
                for key in ("title", "body", "state"):
                    if key in data:
                        issue[key] = data[key]
                issue["updated_at"] = _now()
                issue["updates"] += 1
        return self._json(200 if self.command == "GET" else 201, self._issue_json(issue))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repos", type=int, default=4)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--docker-image")
    parser.add_argument("--docker-registry")
    args = parser.parse_args()
    forge = Forge(args.dir, args.repos, args.port, args.docker_image, args.docker_registry).start()
    print(json.dumps({"port": forge.port, "endpoint": forge.endpoint}), flush=True)
    try:
        forge.thread.join()
    except KeyboardInterrupt:
        forge.stop()


if __name__ == "__main__":
    main()
