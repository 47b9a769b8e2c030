// Discovery, the executor's and the agent's side, against the real Docker Engine (see DiscoveryTestSupport.h).
#include "discovery/DiscoveryTestSupport.h"
#include "executor/ExecutorPeer.h"

namespace brasklet::discovery {
namespace {

using namespace std::chrono_literals;
using testing::DiscoveryTest;
using testing::ScriptedDockerClient;
using testing::Eventually;
using testing::LinesWithMsg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST_F(DiscoveryTest, ReconcilesAddingKeepingAndRemovingProjects) {
  newExecutor();
  seed({"org/keep", "org/gone"});
  setStatus("org/keep", records::ProjectState::Completed);
  auto job = jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["org/keep","org/new","org/keep","org/new2"])"}});
  job.Spec.DiscoveryFilters = {"org/*", "team/*"};

  auto removed = agent_->RunDiscovery(ctx_, job);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_THAT(*removed, ElementsAre("org/gone"));
  // A repeated name counts once; a kept project keeps its state.
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{
                            {"org/keep", "completed"}, {"org/new", "scheduled"}, {"org/new2", "scheduled"}}));

  // The container: its name, labels, command and environment; removed afterwards.
  auto requests = created();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_THAT(r.Name, MatchesRegex("renovate-discovery-default-[0-9]+"));
  EXPECT_EQ(r.Labels.at("brasklet/type"), "discovery");
  EXPECT_EQ(r.Labels.at("brasklet/job-name"), "default");
  EXPECT_THAT(r.Labels.at("brasklet/started-at"), MatchesRegex("[0-9-]+T[0-9:]+Z"));
  EXPECT_FALSE(r.Labels.contains("brasklet/project"));
  ASSERT_EQ(r.Cmd.size(), 3u);
  EXPECT_EQ(r.Cmd[0], "/bin/sh");
  EXPECT_EQ(r.Cmd[1], "-c");
  EXPECT_EQ(r.User, "12021:0");
  EXPECT_THAT(r.Env, ::testing::Contains("RENOVATE_AUTODISCOVER_FILTER=org/*,team/*"));
  EXPECT_THAT(ownContainers(), IsEmpty());

  auto reports = reporter_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].project, "__discovery__");
  EXPECT_EQ(reports[0].source, "cron");
  EXPECT_EQ(reports[0].outcome, "success");

  std::vector<std::string> messages;
  for (const auto& line : sink_->Records()) messages.push_back(line["msg"]);
  EXPECT_THAT(messages, ElementsAre("starting discovery", "running discovery", "discovery completed",
                                    "discovery found repos", "projects removed during reconciliation"));
  EXPECT_EQ(LinesWithMsg(*sink_, "discovery completed")[0]["repos"], 4);
  EXPECT_EQ(LinesWithMsg(*sink_, "discovery found repos")[0]["count"], 4);
  EXPECT_EQ(LinesWithMsg(*sink_, "projects removed during reconciliation")[0]["removed"],
            nlohmann::ordered_json::array({"org/gone"}));
}

// A forge token that lost its scope sees no repository: the empty list it yields must not delete the job's
// projects (and their history). A job without projects takes an empty list as it is.
TEST_F(DiscoveryTest, EmptyListKeepsTheProjectsOfAJobThatHasSome) {
  newExecutor();
  std::atomic<int> wakes{0};  // the dispatch is woken after a background discovery reconciled, and only then
  agent_->SetOnScheduled([&] { ++wakes; });
  addJob("empty");
  seed({"org/a", "org/b"});
  const auto job = jobWith({{"RENOVATE_TEST_DISCOVERED", "[]"}});
  const auto emptyJob = jobWith({{"RENOVATE_TEST_DISCOVERED", "[]"}}, "empty");

  auto removed = agent_->RunDiscovery(ctx_, job);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "discovery returned no repositories; keeping 2 projects");
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/a", "scheduled"}, {"org/b", "scheduled"}}));

  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, job));
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status != "running"; }));
  EXPECT_EQ(discoveryState()->Status, "failed");
  EXPECT_EQ(discoveryState()->Error, "discovery returned no repositories; keeping 2 projects");
  EXPECT_EQ(projects().size(), 2u);
  EXPECT_EQ(wakes, 0);

  auto none = agent_->RunDiscovery(ctx_, emptyJob);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, emptyJob));
  ASSERT_TRUE(Eventually([&] { return discoveryState("empty")->Status != "running"; }));
  EXPECT_EQ(discoveryState("empty")->Status, "completed");
  EXPECT_EQ(wakes, 1);
}

// A discovery that outlives the job timeout is ended: its container killed and removed, the projects left
// alone, and the background variant recorded as failed.
TEST_F(DiscoveryTest, DiscoveryOutlivingTheJobTimeoutFails) {
  settings_.jobTimeout = 2s;
  newExecutor();
  seed({"org/stays"});
  const auto hung = jobWith({{"RENOVATE_TEST_DISCOVERY_SLEEP", "120"}});

  const auto began = std::chrono::steady_clock::now();
  auto removed = agent_->RunDiscovery(ctx_, hung);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "dispatch discovery: discovery timed out after 2s");
  EXPECT_THAT(ownContainers(), IsEmpty());
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/stays", "scheduled"}}));

  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, hung));
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status != "running"; }));
  EXPECT_EQ(discoveryState()->Status, "failed");
  EXPECT_EQ(discoveryState()->Error, "discovery timed out after 2s");
  EXPECT_THAT(ownContainers(), IsEmpty());
}

// The reconcile pass removes the discovery containers of this instance that no discovery under way owns (a
// killed process left them, with the forge token in their environment), and nothing else.
TEST_F(DiscoveryTest, ReconcilePassRemovesOnlyThisInstancesStrayDiscoveryContainers) {
  auto& exec = newExecutor();
  auto make = [&](const std::string& name, const std::string& type, const std::string& instance) {
    docker::ContainerCreateRequest r;
    r.Name = name + "-" + run_;
    r.Image = testing::kImage;
    r.Cmd = {"/bin/sh", "-c", "sleep 300"};
    r.Labels = {{"brasklet/type", type}, {"brasklet/job-name", "default"}, {"brasklet/instance", instance},
                {testing::kTestLabel, run_}};
    r.NetworkMode = "none";
    auto created = client_->ContainerCreate(ctx_, r);
    EXPECT_TRUE(created) << created.error().Text();
    if (created) {
      EXPECT_TRUE(client_->ContainerStart(ctx_, created->ID));
    }
    return created ? created->ID : std::string();
  };
  const std::string stray = make("stray", "discovery", settings_.instance);
  const std::string exited = make("stray-exited", "discovery", settings_.instance);
  ASSERT_TRUE(client_->ContainerKill(ctx_, exited, "SIGKILL"));
  const std::string otherInstance = make("other-instance", "discovery", "another-" + run_);

  // A discovery under way keeps its container.
  std::promise<Result<std::vector<std::string>>> outcome;
  ASSERT_TRUE(agent_->discoverer().DispatchDiscoveryAsync(
      ctx_, jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["org/a"])"}, {"RENOVATE_TEST_DISCOVERY_AFTER", "3"}}),
      [&](const Result<std::vector<std::string>>& r) { outcome.set_value(r); }));
  ASSERT_TRUE(Eventually([&] { return agent_->discoverer().GetRunningDiscoveryContainerID("default").second; }));
  const std::string live = agent_->discoverer().GetRunningDiscoveryContainerID("default").first;

  executor::ExecutorPeer(exec).removeStrayDiscoveryContainers(ctx_);
  EXPECT_TRUE(containerGone(stray));
  EXPECT_TRUE(containerGone(exited));
  EXPECT_FALSE(containerGone(otherInstance));
  EXPECT_FALSE(containerGone(live));
  EXPECT_EQ(LinesWithMsg(*sink_, "removing stray discovery container").size(), 2u);

  auto result = outcome.get_future().get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_THAT(*result, ElementsAre("org/a"));
  // Its container carried this instance's label.
  ASSERT_FALSE(created().empty());
  EXPECT_EQ(created().back().Labels.at("brasklet/instance"), settings_.instance);
}

// A background discovery whose final state cannot be written at first (a full or busy database, here a
// trigger on the real store file that refuses it) retries the write; one that never lands leaves no
// "running" that would refuse every later discovery.
TEST_F(DiscoveryTest, FailedFinalStateWriteIsRetriedAndLeavesNoRunningBehind) {
  newExecutor();
  const std::string refuse =
      "CREATE TRIGGER refuse_final BEFORE UPDATE ON discovery_status WHEN NEW.status IN ('completed', 'failed') "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
  const auto job = jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["org/a"])"}});

  // Refused once, then the database takes writes again: the retry stores "completed".
  exec(refuse);
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, job));
  ASSERT_TRUE(Eventually([&] { return !LinesWithMsg(*sink_, "failed to record discovery status, retrying").empty(); }));
  exec("DROP TRIGGER refuse_final");
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status == "completed"; }));
  EXPECT_TRUE(LinesWithMsg(*sink_, "failed to record discovery status").empty());

  // Refused for good: "running" stays in the store, but the next discovery of the job is accepted.
  exec(refuse);
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, job));
  ASSERT_TRUE(Eventually([&] { return !LinesWithMsg(*sink_, "failed to record discovery status").empty(); }, 20s));
  EXPECT_EQ(discoveryState()->Status, "running");
  exec("DROP TRIGGER refuse_final");
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, job));
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status == "completed"; }));
}

// A failed discovery leaves the projects alone, whether Renovate failed inside the container (which then
// still exits 0 and prints Renovate's log) or the container itself ended non-zero.
TEST_F(DiscoveryTest, FailuresLeaveProjectsAloneAndSayWhy) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string errorStart;
    std::string errorPart;
    std::string outcome;  // reported for "__discovery__"
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"renovate fails", {{"RENOVATE_TEST_DISCOVERY_EXIT", "1"}}, "dispatch discovery: parse discovery output: ",
       R"("level":60)", "success", 0},
      {"list is not JSON", {{"RENOVATE_TEST_DISCOVERED", "org/a org/b"}}, "dispatch discovery: parse discovery output: ",
       "(raw: org/a org/b)", "success", 0},
      {"container fails", {{"RENOVATE_TEST_DISCOVERY_BREAK", "1"}},
       "dispatch discovery: discovery container exited with code 1: ", "", "rapid_failure", 1},
  };
  newExecutor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed({"org/stays"});
    const auto before = reporter_.Reports().size();
    auto removed = agent_->RunDiscovery(ctx_, jobWith(c.env));
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().Text(), StartsWith(c.errorStart));
    EXPECT_THAT(removed.error().Text(), HasSubstr(c.errorPart));
    EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/stays", "scheduled"}}));
    EXPECT_THAT(ownContainers(), IsEmpty());
    auto reports = reporter_.Reports();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back().project, "__discovery__");
    EXPECT_EQ(reports.back().source, "cron");
    EXPECT_EQ(reports.back().outcome, c.outcome);
    EXPECT_EQ(reports.back().exitCode, c.exitCode);
  }
  auto observed = reporter_.Observed();
  ASSERT_EQ(observed.size(), cases.size());
  EXPECT_EQ(observed.back().project, "__discovery__");
  EXPECT_EQ(observed.back().outcome, "rapid_failure");
}

// Each run starts its log afresh: a second failure carries only its own output, not the first one's too.
TEST_F(DiscoveryTest, FailureOutputIsOnlyThisRunsAndCutTo64KiB) {
  newExecutor();
  auto job = jobWith({{"RENOVATE_TEST_DISCOVERY_EXIT", "1"}});
  std::string texts[2];
  for (auto& text : texts) {
    auto names = agent_->discoverer().DispatchDiscovery(ctx_, job);
    ASSERT_FALSE(names);
    text = names.error().Text();
  }
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(texts[0], "Renovate started"), 1u);
  EXPECT_EQ(count(texts[1], "Renovate started"), 1u);

  // A list file of 100 000 bytes that does not decode: the error keeps its last 64 KiB only.
  std::string big = "[\"" + std::string(100000 - 2, 'x');
  auto names = agent_->discoverer().DispatchDiscovery(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERED", big}}));
  ASSERT_FALSE(names);
  const std::string& text = names.error().Text();
  EXPECT_THAT(text, HasSubstr("(raw: [cut: first " + std::to_string(100000 - 64 * 1024) + " bytes left out] xxx"));
  EXPECT_LT(text.size(), 64u * 1024 + 1024);
}

// Two jobs' discoveries at once on the one cache volume: each reconciles with its own list.
TEST_F(DiscoveryTest, OverlappingDiscoveriesOfTwoJobsKeepTheirOwnLists) {
  newExecutor();
  addJob("other");
  seed({"a/old"}, "default");
  seed({"b/old"}, "other");
  // "default" writes its list at once and lingers; "other" writes its own meanwhile into the same kind of file.
  auto jobA = jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["a/one"])"}, {"RENOVATE_TEST_DISCOVERY_AFTER", "4"}});
  auto jobB = jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["b/one"])"}, {"RENOVATE_TEST_DISCOVERY_SLEEP", "1"}}, "other");

  auto cycle = std::async(std::launch::async, [&] { return agent_->RunDiscovery(ctx_, jobA); });
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, jobB));
  auto removed = cycle.get();
  ASSERT_TRUE(removed) << removed.error().Text();
  ASSERT_TRUE(Eventually([&] {
    auto state = discoveryState("other");
    return state && state->Status != "running";
  }));

  EXPECT_EQ(projects("default"), (std::map<std::string, std::string>{{"a/one", "scheduled"}}));
  EXPECT_EQ(projects("other"), (std::map<std::string, std::string>{{"b/one", "scheduled"}}));
  EXPECT_EQ(discoveryState("other")->Status, "completed");
}

TEST_F(DiscoveryTest, BackgroundDiscoveryRecordsItsStateAndOutcome) {
  newExecutor();
  seed({"org/gone"});
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["org/new"])"}})));
  auto running = discoveryState();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, "running");
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status == "completed"; }));
  auto done = *discoveryState();
  EXPECT_EQ(done.StartedAt, running->StartedAt);
  ASSERT_TRUE(done.CompletedAt);
  EXPECT_GE(*done.CompletedAt, *done.StartedAt);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/new", "scheduled"}}));
  ASSERT_TRUE(Eventually([&] { return LinesWithMsg(*sink_, "async discovery completed").size() == 2; }));
  EXPECT_EQ(LinesWithMsg(*sink_, "async discovery found repos")[0]["count"], 1);
  EXPECT_EQ(LinesWithMsg(*sink_, "projects removed during async reconciliation")[0]["removed"],
            nlohmann::ordered_json::array({"org/gone"}));
  EXPECT_EQ(LinesWithMsg(*sink_, "running async discovery").size(), 1u);

  // A failing one records "failed" with the error's text and leaves the projects alone.
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERY_EXIT", "1"}})));
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status == "failed"; }));
  EXPECT_THAT(discoveryState()->Error, StartsWith("parse discovery output: "));
  EXPECT_THAT(discoveryState()->Error, HasSubstr("Initialization error"));
  EXPECT_EQ(LinesWithMsg(*sink_, "async discovery failed").size(), 1u);
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/new", "scheduled"}}));
}

TEST_F(DiscoveryTest, SecondBackgroundDiscoveryIsRefusedByStoredStateOrReservation) {
  newExecutor();
  auto& discoverer = agent_->discoverer();
  // The stored state says running (another process of the service, or a request a moment ago).
  const Time then = Now() - 1h;
  ASSERT_TRUE((*store_).SetDiscoveryStatus(ctx_, "default", "running", then, std::nullopt, ""));
  auto refused = agent_->RunDiscoveryAsync(ctx_, job_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), executor::ErrDiscoveryRunning()));
  EXPECT_EQ(discoveryState()->Status, "running");
  EXPECT_EQ(FormatRFC3339(*discoveryState()->StartedAt), FormatRFC3339(then));
  EXPECT_THAT(created(), IsEmpty());

  // The executor holds a background discovery of the job: refused there, and the stored state goes to idle.
  ASSERT_TRUE((*store_).SetDiscoveryStatus(ctx_, "default", "completed", then, then, ""));
  std::promise<Result<std::vector<std::string>>> outcome;
  ASSERT_TRUE(discoverer.DispatchDiscoveryAsync(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERY_SLEEP", "3"}}),
                                          [&](const Result<std::vector<std::string>>& r) { outcome.set_value(r); }));
  auto again = discoverer.DispatchDiscoveryAsync(ctx_, job_, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), executor::ErrDiscoveryRunning()));
  refused = agent_->RunDiscoveryAsync(ctx_, job_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), executor::ErrDiscoveryRunning()));
  auto idle = discoveryState();
  EXPECT_EQ(idle->Status, "idle");
  EXPECT_FALSE(idle->StartedAt);
  EXPECT_FALSE(idle->CompletedAt);

  auto result = outcome.get_future().get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_THAT(*result, ElementsAre("probe/app"));
  // Once it is over, the job may be discovered again.
  ASSERT_TRUE(Eventually([&] { return discoverer.DispatchDiscoveryAsync(ctx_, job_, {}).has_value(); }));
}

TEST_F(DiscoveryTest, RunningContainerIsKnownOnlyOnceStarted) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  settings_.imagePullPolicy = "if-not-present";
  newExecutor([&](ScriptedDockerClient& scripted) {
    // The image check stands for a pull that takes a while.
    scripted.imageInspect = [released, real = client_](const Context& ctx, std::string_view ref) {
      released.wait();
      return real->ImageInspect(ctx, ref);
    };
  });
  auto& discoverer = agent_->discoverer();
  EXPECT_EQ(discoverer.GetRunningDiscoveryContainerID("default"), (std::pair<std::string, bool>{"", false}));
  std::promise<void> finished;
  ASSERT_TRUE(discoverer.DispatchDiscoveryAsync(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERY_SLEEP", "2"}}),
                                          [&](const Result<std::vector<std::string>>&) { finished.set_value(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(discoverer.GetRunningDiscoveryContainerID("default"), (std::pair<std::string, bool>{"", false}));
  release.set_value();

  ASSERT_TRUE(Eventually([&] { return discoverer.GetRunningDiscoveryContainerID("default").second; }));
  auto [id, found] = discoverer.GetRunningDiscoveryContainerID("default");
  auto own = ownContainers();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(id, own[0].ID);
  finished.get_future().wait();
  ASSERT_TRUE(Eventually([&] { return !discoverer.GetRunningDiscoveryContainerID("default").second; }));
  EXPECT_TRUE(containerGone(id));
}

TEST_F(DiscoveryTest, StoppingTheExecutorEndsABackgroundDiscoveryAndRemovesItsContainer) {
  auto& exec = newExecutor();
  ASSERT_TRUE(exec.Start(ctx_));
  auto& discoverer = agent_->discoverer();
  ASSERT_TRUE(agent_->RunDiscoveryAsync(ctx_, jobWith({{"RENOVATE_TEST_DISCOVERY_SLEEP", "60"}})));
  ASSERT_TRUE(Eventually([&] { return discoverer.GetRunningDiscoveryContainerID("default").second; }));
  const std::string id = discoverer.GetRunningDiscoveryContainerID("default").first;

  const auto stopStarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(exec.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 50s);
  EXPECT_TRUE(containerGone(id));
  // The discovery's own thread records the outcome once the executor's step has ended.
  ASSERT_TRUE(Eventually([&] { return discoveryState()->Status != "running"; }));
  auto state = discoveryState();
  EXPECT_EQ(state->Status, "failed");
  EXPECT_EQ(state->Error, "context canceled");
}

// A create whose caller gives up half-way still makes the container on the Engine. The hook plays that Engine:
// it finishes the create whatever happens to the request, and answers only while its caller still listens.
TEST_F(DiscoveryTest, ADiscoveryEndedWhileItsContainerIsCreatedLeavesNoContainer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  newExecutor([&](ScriptedDockerClient& scripted) {
    scripted.create = [&, create = scripted.create](const Context& ctx, const docker::ContainerCreateRequest& r)
        -> Result<docker::ContainerCreateResult> {
      entered.set_value();
      released.wait();
      auto made = create(Context::Background(), r);
      if (auto gone = ctx.Err()) return Fail(*gone);
      return made;
    };
  });
  auto& discoverer = agent_->discoverer();
  auto [callerCtx, cancelCaller] = Context::WithCancel(ctx_);
  std::promise<Result<std::vector<std::string>>> outcome;
  std::jthread discovery([&, callerCtx = callerCtx] { outcome.set_value(discoverer.DispatchDiscovery(callerCtx, job_)); });
  entered.get_future().wait();
  cancelCaller();
  release.set_value();
  auto result = outcome.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context canceled");
  ASSERT_EQ(created().size(), 1u);
  EXPECT_THAT(ownContainers(), IsEmpty()) << "the container made for the ended run is removed";
}

}  // namespace
// Discoveries asked for while one is under way (repositories created one after another) make one more after
// it, never several; the repository they find becomes a project waiting in the on-demand class, and once all
// is over the next request starts a discovery at once.
TEST_F(DiscoveryTest, RequestsDuringADiscoveryMakeOneMoreAfterIt) {
  newExecutor();
  seed({"org/app"});
  setStatus("org/app", records::ProjectState::Completed);
  const auto job =
      jobWith({{"RENOVATE_TEST_DISCOVERED", R"(["org/app","org/new-service"])"}, {"RENOVATE_TEST_DISCOVERY_SLEEP", "2"}});
  auto first = agent_->RequestDiscovery(ctx_, job);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, Agent::Request::Started);
  for (int i = 0; i < 3; ++i) {
    auto more = agent_->RequestDiscovery(ctx_, job);
    ASSERT_TRUE(more) << more.error().Text();
    EXPECT_EQ(*more, Agent::Request::Queued);
  }
  // The executor and the agent each log one "async discovery completed" per discovery.
  ASSERT_TRUE(Eventually([&] { return LinesWithMsg(*sink_, "async discovery completed").size() == 4; }, 60s));
  EXPECT_EQ(projects(), (std::map<std::string, std::string>{{"org/app", "completed"}, {"org/new-service", "scheduled"}}));
  EXPECT_EQ(LinesWithMsg(*sink_, "starting the discovery asked for during the last one").size(), 1u);
  // Someone waits for the new repository's first run: it goes in the on-demand class.
  auto rows = (*store_).GetProjectsForRenovateJob(ctx_, {"default"});
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.Name == "org/new-service") {
      EXPECT_EQ(r.Priority, records::PriorityOf(records::QueueClass::OnDemand));
    }
  }
  // The second ends its turn just after its last line.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(LinesWithMsg(*sink_, "running async discovery").size(), 2u) << "one for the first request, one for the rest";
  auto later = agent_->RequestDiscovery(ctx_, job);
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, Agent::Request::Started);
  ASSERT_TRUE(Eventually([&] { return LinesWithMsg(*sink_, "async discovery completed").size() == 6; }, 60s));
}

}  // namespace brasklet::discovery
