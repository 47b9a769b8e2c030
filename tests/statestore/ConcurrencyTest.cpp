// Many threads writing project states and logs while others read jobs with their projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using testing::StoreTest;

// Four writers each own five projects, so every project has a single writer and a predictable last
// state. Three readers list jobs, projects and logs meanwhile. Errors are collected while the
// threads run, and the stored result is checked after they have joined.
TEST_F(StoreTest, ConcurrentWritersAndReadersNeverFail) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  constexpr int kWriters = 4;
  constexpr int kProjectsPerWriter = 5;
  constexpr int kRounds = 16;  // even, so the last round writes "completed"
  constexpr int kReaders = 3;

  auto job = store->GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  std::vector<std::string> names;
  for (int w = 0; w < kWriters; ++w) {
    for (int p = 0; p < kProjectsPerWriter; ++p) names.push_back(fmt::format("org/w{}-p{}", w, p));
  }
  // All 20 projects exist before any thread starts, so readers can demand the full count on each
  // read.
  ASSERT_TRUE(store->ReconcileProjects(ctx, *job, names));

  std::atomic<int> failures{0};
  std::atomic<int> writersLeft{kWriters};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  // Called from several threads: the counter is atomic, and the mutex guards the vector.
  auto fail = [&](const Error& err) {
    ++failures;
    std::lock_guard lock(errorsMu);
    errors.push_back(err.Text());
  };
  const RenovateJobIdentifier id{"default"};
  {
    // The jthreads join when this scope ends, so errors can be read afterwards without the lock.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) {
          for (int p = 0; p < kProjectsPerWriter; ++p) {
            std::string name = fmt::format("org/w{}-p{}", w, p);
            RenovateStatusUpdate update;
            // Odd rounds write Completed; the last is round 15, which leaves "15s" as the
            // duration.
            update.Status = round % 2 ? records::ProjectState::Completed : records::ProjectState::Running;
            update.Duration = fmt::format("{}s", round);
            update.PRActivity = records::PRActivity{round, 0, 0, 0, 0, {}, false};
            if (auto st = store->UpdateProjectStatus(ctx, name, id, update); !st) fail(st.error());
            if (auto st = store->StoreProjectLogs(ctx, id, name, fmt::format("log {} {}\n", name, round)); !st) {
              fail(st.error());
            }
          }
          // Writer 0 does this in rounds 0 and 10. No name starts with "org/none", so the batched
          // path runs against the other writers without changing a project.
          if (w == 0 && round % 10 == 0) {
            auto st = store->UpdateProjectStatusBatched(
                ctx, [](const records::ProjectStatus& p) { return p.Name.starts_with("org/none"); }, id,
                RenovateStatusUpdate{});
            if (!st) fail(st.error());
          }
        }
        --writersLeft;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        int reads = 0;
        // Readers run until the writers finish and make at least five full reads. A failed listing
        // doesn't count as one.
        while (writersLeft.load() > 0 || reads < 5) {
          auto jobs = store->ListRenovateJobsFull(ctx);
          if (!jobs) {
            fail(jobs.error());
            continue;
          }
          if (jobs->size() != 1 || jobs->front().Status.Projects.size() != names.size()) {
            fail(Error("unexpected job list"));
          }
          auto running = store->GetProjectsByStatus(ctx, id, records::ProjectState::Running);
          if (!running) fail(running.error());
          auto logs = store->StreamLogsForProject(ctx, id, "org/w0-p0");
          // Not found is accepted because a reader may get here before the first log of this
          // project is stored.
          if (!logs && !Is(logs.error(), ErrNotFound())) fail(logs.error());
          ++reads;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);

  auto projects = store->GetProjectsForRenovateJob(ctx, id);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), names.size());
  for (const auto& p : *projects) {
    EXPECT_EQ(p.Status, records::ProjectState::Completed) << p.Name;
    EXPECT_EQ(p.Duration, fmt::format("{}s", kRounds - 1)) << p.Name;
    ASSERT_TRUE(p.PRActivity) << p.Name;
    EXPECT_EQ(p.PRActivity->Automerged, kRounds - 1);
    auto stream = store->StreamLogsForProject(ctx, id, p.Name);
    ASSERT_TRUE(stream);
    // Each store replaces the previous log, so just the line of round 15 remains, such as "log
    // org/w0-p0 15".
    EXPECT_EQ(ReadAll(**stream).value(), fmt::format("log {} {}\n", p.Name, kRounds - 1));
  }
}

}  // namespace
}  // namespace brasklet::statestore
