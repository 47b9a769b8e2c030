// CacheBudget: see CacheBudget.h.

#include "executor/CacheBudget.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/Stream.h"
#include "docker/Demultiplexer.h"
#include "executor/RunRules.h"
#include "supervise/Supervise.h"

namespace brasklet::executor {
namespace {

// Lists the volume's entries: "kind<TAB>repository<TAB>bytes<TAB>last use<TAB>path", one line each. Sizes are
// the files' own sizes (directories count nothing), as the Engine counts a volume. It runs under the shell of
// the runner image; find, stat and awk are those of coreutils or busybox alike.
constexpr std::string_view kListScript = R"sh(cd /cache || exit 3
measure() {
  { find "$3" -type d -exec stat -c '0 %Y' {} + ; find "$3" ! -type d -exec stat -c '%s %Y' {} + ; } 2>/dev/null |
    awk -v k="$1" -v r="$2" -v p="$3" '{ s += $1; if ($2 > m) m = $2 } END { printf "%s\t%s\t%.0f\t%.0f\t%s\n", k, r, s, m, p }'
}
if [ -d repos ]; then
  find repos -mindepth 4 -type d -name .git -prune -print 2>/dev/null | while IFS= read -r g; do
    d=${g%/.git}; r=${d#repos/}; measure repository "${r#*/}" "$d"
  done
fi
if [ -d cache/renovate/repository ]; then
  find cache/renovate/repository -mindepth 2 -type f -name '*.json' 2>/dev/null | while IFS= read -r f; do
    r=${f#cache/renovate/repository/}; r=${r#*/}; measure repository "${r%.json}" "$f"
  done
fi
for d in cache/*/* cache/*/.[!.]*; do
  [ -e "$d" ] || continue
  [ "$d" = cache/renovate/repository ] && continue
  measure package "" "$d"
done
for d in * .[!.]*; do
  [ -e "$d" ] || continue
  case "$d" in repos|cache) continue ;; esac
  measure package "" "$d"
done
)sh";

// Removes the paths given as arguments, printing each one removed.
constexpr std::string_view kRemoveScript = R"sh(cd /cache || exit 3
for p in "$@"; do rm -rf -- "$p" && printf '%s\n' "$p"; done
)sh";

// The most of a helper's output that is read: a listing line is about 100 bytes.
constexpr std::size_t kMaxHelperOutput = std::size_t{64} << 20;
// The most entries one helper removes (its arguments must fit in one command line).
constexpr std::size_t kMaxRemovalsPerHelper = 2000;

// Guards what later goes to rm -rf: a path passes only if it is relative, doesn't start with a
// dash and has no empty, "." or ".." part. So "cache/npm/x" passes, while "/etc", "repos/../x",
// "a//b" and "a/" are refused.
bool plainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '-') return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, the size, and finds an empty part. Without a trailing slash, start ends one past the size
  // and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The whole text must be one decimal integer that fits 64 bits. Empty text, "12x" and an
// overflowing value all give nullopt; a leading minus is accepted.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The Engine refuses a second container with the same name, so the time in milliseconds keeps the
// listing and the removal helper of one volume apart.
std::string helperName(std::string_view volume) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("brasklet-cache-{}-{}", sanitizeName(volume),
                     std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

// Reads the lines that kListScript prints and drops those that don't fit instead of failing, so
// one odd file name costs only its own entry. An entry that is dropped here can't be chosen for
// removal.
std::vector<CacheEntry> parseCacheListing(std::string_view output) {
  std::vector<CacheEntry> entries;
  while (!output.empty()) {
    std::size_t eol = output.find('\n');
    std::string_view line = output.substr(0, eol);
    // The npos case needs its own branch: npos + 1 wraps to 0, so a last line without a line feed
    // would be read again forever.
    output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Only the first four tabs split the line. The path is whatever follows, so a tab inside a
    // path stays part of it.
    for (int i = 0; i < 4; ++i) {
      std::size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 4) continue;
    std::string_view path = line.substr(start);
    auto bytes = number(fields[2]);
    auto lastUse = number(fields[3]);
    // A file name with a line feed breaks its listing line in two; the pieces must still pass the
    // kind, number and path checks to count as an entry.
    if ((fields[0] != "repository" && fields[0] != "package") || !bytes || !lastUse || !plainRelativePath(path)) {
      continue;
    }
    entries.push_back({std::string(fields[0]), std::string(fields[1]), std::string(path), *bytes, *lastUse});
  }
  return entries;
}

// Picks the least recently used entries until the estimated size is at or below target. With size
// 1000, target 800 and entries of 150, 50 and 90 bytes from oldest to newest, it takes 150 (850
// left), then 50 (800 left), and keeps the third.
std::vector<CacheEntry> choosePruneVictims(std::vector<CacheEntry> entries, std::int64_t size, std::int64_t target,
                                           const std::vector<std::string>& running) {
  std::vector<CacheEntry> victims;
  if (size <= target) return victims;
  const std::set<std::string, std::less<>> busy(running.begin(), running.end());
  // Only repository entries are held back for running projects, by exact name. The listing script
  // cuts the first folder below repos, so repos/x/group/app is compared as "group/app". Package
  // entries stay candidates even during a run.
  std::erase_if(entries, [&](const CacheEntry& e) { return e.kind == "repository" && busy.contains(e.repository); });
  std::ranges::stable_sort(entries, [](const CacheEntry& a, const CacheEntry& b) {
    // Among entries last used in the same second, the larger goes first, so fewer have to be
    // removed.
    return a.lastUse != b.lastUse ? a.lastUse < b.lastUse : a.bytes > b.bytes;
  });
  std::int64_t freed = 0;
  for (auto& entry : entries) {
    if (size - freed <= target) break;
    freed += entry.bytes;
    victims.push_back(std::move(entry));
  }
  return victims;
}

// metrics is not owned and may be null; each use checks it first.
CacheBudget::CacheBudget(CacheBudgetSettings settings, std::shared_ptr<docker::DockerClient> engine,
                         RunningProjects running, CacheBudgetMetrics* metrics, Logger logger)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      running_(std::move(running)),
      metrics_(metrics),
      logger_(std::move(logger)) {}

// One pass: clear leftovers, measure all volumes, then prune those over budget. A failed prune
// doesn't stop the loop; the first such error is returned after the remaining volumes have had
// their turn.
Status CacheBudget::Tick(const Context& ctx) {
  removeStrayHelpers(ctx);
  auto sizes = measure(ctx, settings_.volumes);
  // A measurement cut short by shutdown is no failure.
  if (!sizes && ctx.Done()) return {};
  if (!sizes) return Fail(Error::Wrap("measure cache volumes", sizes.error()));
  std::optional<Error> first;
  for (const auto& volume : settings_.volumes) {
    auto it = sizes->find(volume);
    if (it == sizes->end()) continue;
    std::int64_t size = it->second;
    // A budget of zero or less turns pruning off, but the size is still reported, with a budget of
    // 0.
    if (settings_.maxBytes > 0 && size > settings_.maxBytes) {
      auto freed = Prune(ctx, volume, size);
      if (ctx.Done()) return {};
      if (!freed && !first) first = Error::Wrap(fmt::format("prune cache volume {}", volume), freed.error());
      // Measured again even after a failed prune, since the helper may have removed part of the
      // list. If this measurement fails, the old size stands and the warning below is logged.
      if (auto after = measure(ctx, {volume}); after && after->contains(volume)) size = after->at(volume);
      if (size > settings_.maxBytes) {
        logger_.Warn("cache volume over budget after prune",
                     {{"volume", volume}, {"bytes", size}, {"budgetBytes", settings_.maxBytes}});
      }
    }
    if (metrics_) metrics_->SetCacheVolume(volume, size, std::max<std::int64_t>(settings_.maxBytes, 0));
  }
  if (first) return Fail(*first);
  return {};
}

// Makes at most five attempts, one second apart, and retries only on the "already running" error.
// Any other error, or the end of the context during the wait, returns the last result as it is.
Result<std::map<std::string, std::int64_t>> CacheBudget::measure(const Context& ctx,
                                                                  const std::vector<std::string>& volumes) {
  // The Engine runs one disk usage count at a time and refuses a second one ("a disk usage operation is
  // already running"), as when an operator's `docker system df` runs at the same moment: try again shortly.
  for (int attempt = 1;; ++attempt) {
    auto sizes = engine_->VolumeSizes(ctx, volumes);
    if (sizes || attempt == 5 || sizes.error().Text().find("already running") == std::string::npos) return sizes;
    if (!ctx.SleepFor(std::chrono::seconds(1))) return sizes;
  }
}

void CacheBudget::Run(const Context& ctx, supervise::Metrics* loopMetrics) {
  // The lambda holds this, so the object must outlive the loop.
  supervise::Loop(ctx, logger_, "cache-budget", kInterval, [this](const Context& tickCtx) { return Tick(tickCtx); },
                  {supervise::WithMetrics(loopMetrics), supervise::WithPerTickBody()});
}

// Lists, chooses and removes in two helper runs, and returns the bytes of the entries the second
// helper reports as removed, by the sizes in the listing.
Result<std::int64_t> CacheBudget::Prune(const Context& ctx, const std::string& volume, std::int64_t size) {
  // Pruning goes down to about 80% of the budget, so that a little new data doesn't trigger the
  // next prune at once. Dividing first keeps the product from overflowing and rounds down: 1005
  // gives 800.
  const std::int64_t target = settings_.maxBytes / 10 * 8;
  auto entries = List(ctx, volume);
  if (!entries) return Fail(entries.error());
  // Asked again right before the removal: a run that started while the helper listed keeps its folders.
  auto victims = choosePruneVictims(std::move(*entries), size, target, running_());
  // The victims are sorted oldest first, so the cut drops the most recently used ones; they stay
  // until a later tick finds the volume over budget.
  if (victims.size() > kMaxRemovalsPerHelper) victims.resize(kMaxRemovalsPerHelper);
  if (victims.empty()) return std::int64_t{0};
  std::vector<std::string> paths;
  std::map<std::string, std::int64_t> bytesOf;
  for (const auto& v : victims) {
    paths.push_back(v.path);
    bytesOf[v.path] = v.bytes;
  }
  auto removed = runHelper(ctx, volume, kRemoveScript, paths);
  if (!removed) return Fail(Error::Wrap("remove cache entries", removed.error()));
  std::int64_t freed = 0;
  std::size_t count = 0;
  std::string_view out = *removed;
  while (!out.empty()) {
    std::size_t eol = out.find('\n');
    if (auto it = bytesOf.find(std::string(out.substr(0, eol))); it != bytesOf.end()) {
      freed += it->second;
      ++count;
      // Erased once counted, so a path printed twice adds its bytes only once.
      bytesOf.erase(it);
    }
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
  }
  if (metrics_) metrics_->AddCachePruned(volume, freed);
  logger_.Info("pruned cache volume", {{"volume", volume},
                                       {"bytes", size},
                                       {"budgetBytes", settings_.maxBytes},
                                       {"freedBytes", freed},
                                       {"entries", static_cast<std::int64_t>(count)}});
  return freed;
}

Result<std::vector<CacheEntry>> CacheBudget::List(const Context& ctx, const std::string& volume) {
  auto listed = runHelper(ctx, volume, kListScript, {});
  if (!listed) return Fail(Error::Wrap("list cache entries", listed.error()));
  return parseCacheListing(*listed);
}

// Runs the script in a short-lived container with the volume mounted and returns its standard
// output. A non-zero exit code is an error that carries the start of its standard error.
Result<std::string> CacheBudget::runHelper(const Context& ctx, const std::string& volume, std::string_view script,
                                           const std::vector<std::string>& args) {
  // One deadline covers create, start, wait and reading the output together.
  auto [helperCtx, release] = Context::WithTimeout(ctx, settings_.helperTimeout);
  struct releaser {
    CancelFunc& f;
    ~releaser() { f(); }
  } releaseOnExit{release};

  docker::ContainerCreateRequest request;
  request.Name = helperName(volume);
  request.Image = settings_.image;
  // With sh -c, the argument after the script becomes $0. The final "sh" fills that place; without
  // it the first path would be missing from "$@".
  request.Cmd = {"/bin/sh", "-c", std::string(script), "sh"};
  request.Cmd.insert(request.Cmd.end(), args.begin(), args.end());
  // removeStrayHelpers finds leftovers by these two labels, so both places must stay in step.
  request.Labels = {{std::string(kLabelType), std::string(kTypeCache)},
                    {std::string(kLabelInstance), settings_.instance}};
  request.User = settings_.user;
  request.Binds = {volume + ":" + std::string(kCacheMountPoint)};
  request.NetworkMode = "none";
  auto created = engine_->ContainerCreate(helperCtx, request);
  if (!created) return Fail(Error::Wrap("create cache helper", created.error()));
  // The remover below holds a reference to this string, so it must be declared before it.
  const std::string id = created->ID;
  // Removed on every way out, with a context of its own: the caller's may have ended.
  struct remover {
    docker::DockerClient& engine;
    const std::string& id;
    ~remover() {
      auto [removeCtx, done] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
      (void)engine.ContainerRemove(removeCtx, id, {.Force = true});
      done();
    }
  } removeOnExit{*engine_, id};

  if (auto started = engine_->ContainerStart(helperCtx, id); !started) {
    return Fail(Error::Wrap("start cache helper", started.error()));
  }
  // Waiting for the exit first means the log that is read next is complete.
  auto waited = engine_->ContainerWait(helperCtx, id, "not-running");
  if (!waited) return Fail(Error::Wrap("wait for cache helper", waited.error()));
  auto logs = engine_->ContainerLogs(helperCtx, id, {.Stdout = true, .Stderr = true});
  if (!logs) return Fail(Error::Wrap("read cache helper output", logs.error()));
  std::string out;
  std::string errors;
  docker::Demultiplexer demux(
      [&](std::string_view payload) -> Status {
        // Too much output fails the run instead of being cut, so a partial listing is never taken
        // for the whole.
        if (out.size() + payload.size() > kMaxHelperOutput) return Fail(Errorf("cache helper output over {} bytes", kMaxHelperOutput));
        out.append(payload);
        return {};
      },
      [&](std::string_view payload) -> Status {
        // Standard error only serves the error message, so what goes past 1024 bytes is dropped
        // without failing.
        if (errors.size() < 1024) errors.append(payload.substr(0, 1024 - errors.size()));
        return {};
      });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*logs)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      (*logs)->Close();
      return Fail(Error::Wrap("read cache helper output", n.error()));
    }
    if (*n == 0) break;
    if (auto fed = demux.Write(std::string_view(buf.data(), *n)); !fed) {
      (*logs)->Close();
      return Fail(fed.error());
    }
  }
  (*logs)->Close();
  if (auto finished = demux.Finish(); !finished) return Fail(finished.error());
  // Checked after the output is read, so that the message can include standard error. Both scripts
  // exit with 3 when they can't enter /cache.
  if (waited->StatusCode != 0) {
    return Fail(Errorf("cache helper exited with code {}: {}", waited->StatusCode, errors));
  }
  return out;
}

// Best effort: a failed listing or removal is not reported, and the next tick tries again. The
// instance label keeps helpers of other instances out, and All includes stopped containers.
void CacheBudget::removeStrayHelpers(const Context& ctx) {
  // Ticks run one at a time: a helper of this instance that exists now was left by a process that died.
  auto listed = engine_->ContainerList(
      ctx, {.All = true,
            .Filters = {{"label", {fmt::format("{}={}", kLabelType, kTypeCache),
                                   fmt::format("{}={}", kLabelInstance, settings_.instance)}}}});
  if (!listed) return;
  for (const auto& helper : *listed) {
    logger_.Warn("removing stray cache helper container", {{"container", shortID(helper.ID)}});
    (void)engine_->ContainerRemove(ctx, helper.ID, {.Force = true});
  }
}

}  // namespace brasklet::executor
