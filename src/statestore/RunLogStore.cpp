/*
 * Appends to a project's log on top of the two operations an implementation supplies, by reading
 * the whole log into memory and storing it again with the addition.
 */
#include "statestore/RunLogStore.h"

namespace brasklet::statestore {

Status RunLogStore::AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                      std::string_view more) {
  auto stream = StreamLogsForProject(ctx, job, project);
  if (!stream) {
    if (Is(stream.error(), ErrNotFound())) return StoreProjectLogs(ctx, job, project, more);
    return Fail(stream.error());
  }
  auto stored = ReadAll(**stream);
  (*stream)->Close();
  // Checked after Close, so a failed read still closes the stream and leaves the stored log as it
  // was.
  if (!stored) return Fail(stored.error());
  stored->append(more);
  return StoreProjectLogs(ctx, job, project, *stored);
}

}  // namespace brasklet::statestore
