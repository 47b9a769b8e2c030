// What a discovery container runs and how its output is read: pure helpers, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace brasklet::discovery {

// The discovery container's command, run by /bin/sh -c. Renovate writes the discovered names into repos.json
// and everything it prints into logs.json; the script prints the list when Renovate succeeded and the log
// otherwise, so a failing Renovate (which exits 1) usually ends the container with code 0 and log lines as
// output. Both files live in a folder of the container's own /tmp, outside the cache volume that every
// container shares: two discoveries running at once (two jobs, or a scheduled and a requested one) can then
// never print each other's list, and no run can print a list or a log left behind by an earlier one. The
// removal of an old list and the fresh log are kept for an image that ships such a folder.
inline constexpr std::string_view kDiscoveryScript =
    "OUT_DIR=/tmp/brasklet-discovery; mkdir -p \"$OUT_DIR\" && rm -f \"$OUT_DIR/repos.json\" && "
    "renovate --autodiscover --write-discovered-repos \"$OUT_DIR/repos.json\" > \"$OUT_DIR/logs.json\" 2>&1 && "
    "cat \"$OUT_DIR/repos.json\" || cat \"$OUT_DIR/logs.json\"";

// How much of a discovery's output an error text carries: its last 64 KiB.
inline constexpr std::size_t kDiscoveryOutputKept = 64 * 1024;

// The output decoded as a JSON array of strings, in order. A value of any other shape (an object, null, log
// lines) is an error naming what was found.
Result<std::vector<std::string>> DecodeDiscoveryOutput(std::string_view output);

// The output as error texts carry it: whole when it is at most kDiscoveryOutputKept bytes long, else its last
// kDiscoveryOutputKept bytes (from the next whole UTF-8 character on) after a marker that says how many bytes
// were cut. A failed discovery's log can be large, and its text goes into log lines and the stored state.
std::string LastOfDiscoveryOutput(std::string_view output);

}  // namespace brasklet::discovery
