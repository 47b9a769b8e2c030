#include "executor/RunBackend.h"

#include "docker/DockerClient.h"

namespace brasklet::executor {

// The Engine's own "not found": both Engine backends hand its answers on as they are, and a backend on
// another system wraps its own with it.
const Error& ErrNotFound() { return docker::ErrNotFound(); }
const Error& ErrConflict() { return docker::ErrConflict(); }

}  // namespace brasklet::executor
