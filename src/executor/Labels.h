// The labels the service puts on every container it creates. "brasklet/type" marks a container as the
// service's own ("executor" for a project run, "discovery" for a discovery run); the Engine's event filter and
// the orphan search select on it. "brasklet/instance" names the service instance that made the container, so
// that instances sharing one Engine (or a test suite beside a running service) leave each other's alone.
#pragma once

#include <string_view>

namespace brasklet::executor {

inline constexpr std::string_view kLabelType = "brasklet/type";
inline constexpr std::string_view kLabelProject = "brasklet/project";
inline constexpr std::string_view kLabelJobName = "brasklet/job-name";
inline constexpr std::string_view kLabelStartedAt = "brasklet/started-at";
inline constexpr std::string_view kLabelInstance = "brasklet/instance";
inline constexpr std::string_view kTypeExecutor = "executor";
inline constexpr std::string_view kTypeDiscovery = "discovery";

}  // namespace brasklet::executor
