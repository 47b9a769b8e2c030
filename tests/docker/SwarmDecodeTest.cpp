// The decoding of the Engine's swarm answers (services, tasks, nodes, the swarm membership) into the structures
// the swarm backend reads, from answers shaped as a manager writes them.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/SwarmClient.h"

namespace brasklet::docker {
namespace {

// Every answer here is an array of one task, so the cases differ only in which fields are present
// and well typed. A missing or mistyped field leaves its member empty and the decoding still
// succeeds; only an answer that is not an array is an error.
TEST(SwarmDecodeTest, TasksCarryTheirStateNodeContainerAndExitCode) {
  struct Case {
    const char* name;
    const char* json;
    // Filled by position, so the order of TaskInfo's members matters: State comes before
    // DesiredState, although the JSON has them the other way round. Most members are text, and two
    // swapped values would still compile.
    TaskInfo want;
  };
  // The exit code has to be a JSON integer: "ExitCode":"0" gives nullopt, not 0, so a malformed
  // answer cannot pass for a successful exit. In the last case Status is a string instead of an
  // object, so everything read from beneath it is empty as well.
  const std::vector<Case> cases = {
      {"a task that ended",
       R"json([{"ID":"t1","ServiceID":"s1","NodeID":"n1","DesiredState":"shutdown","CreatedAt":"2026-01-02T03:04:05.5Z",
           "Status":{"State":"failed","Message":"started","Err":"task: non-zero exit (3)","Timestamp":"2026-01-02T03:05:00Z",
                     "ContainerStatus":{"ContainerID":"c1","PID":0,"ExitCode":3}}}])json",
       {"t1", "s1", "n1", "failed", "shutdown", "started", "task: non-zero exit (3)", "c1", 3,
        "2026-01-02T03:04:05.5Z", "2026-01-02T03:05:00Z"}},
      {"a task not placed: no node, no container, no exit code",
       R"([{"ID":"t2","ServiceID":"s2","DesiredState":"running","CreatedAt":"2026-01-02T03:04:05Z",
           "Status":{"State":"pending","Message":"pending task scheduling","Err":"no suitable node"}}])",
       {"t2", "s2", "", "pending", "running", "pending task scheduling", "no suitable node", "", std::nullopt,
        "2026-01-02T03:04:05Z", ""}},
      {"an exit code that is not an integer is none",
       R"([{"ID":"t3","ServiceID":"s3","Status":{"State":"complete","ContainerStatus":{"ContainerID":"c3","ExitCode":"0"}}}])",
       {"t3", "s3", "", "complete", "", "", "", "c3", std::nullopt, "", ""}},
      {"fields of the wrong type are empty",
       R"([{"ID":7,"ServiceID":["s4"],"Status":"running"}])",
       {"", "", "", "", "", "", "", "", std::nullopt, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = DecodeTasks(c.json);
    ASSERT_TRUE(tasks) << tasks.error().Text();
    // Has to stop the test on a mismatch, since front() on an empty vector is undefined.
    ASSERT_EQ(tasks->size(), 1u);
    const TaskInfo& got = tasks->front();
    EXPECT_EQ(got.ID, c.want.ID);
    EXPECT_EQ(got.ServiceID, c.want.ServiceID);
    EXPECT_EQ(got.NodeID, c.want.NodeID);
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.DesiredState, c.want.DesiredState);
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(got.Err, c.want.Err);
    EXPECT_EQ(got.ContainerID, c.want.ContainerID);
    // Compares optionals: a decoded 0 does not equal nullopt, so "no exit code" and "exited with
    // 0" stay distinct.
    EXPECT_EQ(got.ExitCode, c.want.ExitCode);
    EXPECT_EQ(got.CreatedAt, c.want.CreatedAt);
    // Read from inside Status, while CreatedAt sits on the task itself; the unplaced task has the
    // second and not the first.
    EXPECT_EQ(got.Timestamp, c.want.Timestamp);
  }
}

TEST(SwarmDecodeTest, ServicesCarryTheirNameLabelsImageAndCreation) {
  // The label "n" holds a number on purpose, to be dropped without failing the service or its
  // other labels.
  const char* service = R"({"ID":"s1","CreatedAt":"2026-01-02T03:04:05Z","Version":{"Index":12},
    "Spec":{"Name":"renovate-org-repo-1","Labels":{"brasklet/type":"executor","brasklet/project":"org/repo","n":1},
            "TaskTemplate":{"ContainerSpec":{"Image":"renovate/renovate:41@sha256:abc"}}}})";
  auto one = DecodeService(service);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->ID, "s1");
  EXPECT_EQ(one->Name, "renovate-org-repo-1");
  // Compares the whole map, so a surplus entry such as "n" fails too, not just a missing one.
  EXPECT_EQ(one->Labels, (std::map<std::string, std::string>{{"brasklet/type", "executor"},
                                                             {"brasklet/project", "org/repo"}}))
      << "labels that are not text are left out";
  EXPECT_EQ(one->Image, "renovate/renovate:41@sha256:abc");
  EXPECT_EQ(one->CreatedAt, "2026-01-02T03:04:05Z");

  // Wraps the same service text in an array, so both decoders are held to the same fields. The
  // second entry has no Spec at all and must still decode, with its ID and no labels.
  auto list = DecodeServices(std::string("[") + service + R"(,{"ID":"s2"}])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "renovate-org-repo-1");
  EXPECT_EQ((*list)[1].ID, "s2");
  EXPECT_TRUE((*list)[1].Labels.empty());
}

// A node's members come from three nested objects: Hostname from Description, State from Status,
// Availability and Role from Spec.
TEST(SwarmDecodeTest, NodesAndTheSwarmMembership) {
  auto nodes = DecodeNodes(R"([{"ID":"n1","Description":{"Hostname":"manager"},"Status":{"State":"ready"},
                                 "Spec":{"Availability":"active","Role":"manager"}},
                                {"ID":"n2","Description":{"Hostname":"worker"},"Status":{"State":"down"},
                                 "Spec":{"Availability":"drain","Role":"worker"}}])");
  ASSERT_TRUE(nodes) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].ID, "n1");
  EXPECT_EQ((*nodes)[0].Hostname, "manager");
  EXPECT_EQ((*nodes)[0].State, "ready");
  EXPECT_EQ((*nodes)[0].Availability, "active");
  EXPECT_EQ((*nodes)[0].Role, "manager");
  EXPECT_EQ((*nodes)[1].State, "down");
  EXPECT_EQ((*nodes)[1].Availability, "drain");

  struct Case {
    const char* json;
    SwarmInfo want;
  };
  // ControlAvailable is true only for the JSON boolean true: left out, or given as the string
  // "true", it decodes to false. A missing NodeID decodes to the same empty text as an empty one.
  const std::vector<Case> cases = {
      {R"({"Swarm":{"NodeID":"n1","LocalNodeState":"active","ControlAvailable":true}})", {"n1", "active", true}},
      {R"({"Swarm":{"NodeID":"n2","LocalNodeState":"active","ControlAvailable":false}})", {"n2", "active", false}},
      {R"({"Swarm":{"NodeID":"","LocalNodeState":"inactive"}})", {"", "inactive", false}},
      {R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":"true"}})", {"", "active", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = DecodeSwarmInfo(c.json);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->NodeID, c.want.NodeID);
    EXPECT_EQ(info->LocalNodeState, c.want.LocalNodeState);
    EXPECT_EQ(info->ControlAvailable, c.want.ControlAvailable);
  }
}

// The error names what was being decoded, the JSON kind expected and the answer itself. Text that
// is not JSON, such as "<html>", gets the same wording as valid JSON of the wrong kind, such as
// null.
TEST(SwarmDecodeTest, AnAnswerOfTheWrongShapeFailsWithItsText) {
  EXPECT_EQ(DecodeTasks(R"({"message":"no"})").error().Text(), R"(decode task list: not a JSON array: {"message":"no"})");
  EXPECT_EQ(DecodeServices("<html>").error().Text(), "decode service list: not a JSON array: <html>");
  EXPECT_EQ(DecodeService("[]").error().Text(), "decode service inspect: not a JSON object: []");
  EXPECT_EQ(DecodeNodes("").error().Text(), "decode node list: not a JSON array: ");
  EXPECT_EQ(DecodeSwarmInfo("null").error().Text(), "decode info: not a JSON object: null");
  // 301 characters, of which the error keeps the first 200: the "x" and 199 of the "y". The
  // leading "x" shows that the start is kept, and the exact comparison that no mark of the cut is
  // added.
  const std::string longAnswer = "x" + std::string(300, 'y');
  EXPECT_EQ(DecodeTasks(longAnswer).error().Text(), "decode task list: not a JSON array: " + longAnswer.substr(0, 200));
}

}  // namespace
}  // namespace brasklet::docker
