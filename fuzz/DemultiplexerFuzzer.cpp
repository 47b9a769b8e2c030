// The Docker Engine's multiplexed log stream, which carries a container's output: bytes the container wrote
// and frame headers around them. The first input byte chooses how the rest is cut into reads; the
// Demultiplexer must give the same streams and the same verdict however the reads fall, and agree with a
// plain whole-buffer reading of the frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "docker/Demultiplexer.h"

namespace {

using brasklet::fuzz::Require;

struct Outcome {
  std::string out;
  std::string err;
  bool ok = true;       // Write and Finish succeeded
  std::string verdict;  // the error text otherwise
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Feeds `stream` in reads whose sizes come from `seed`; seed 0 feeds it whole.
Outcome demultiplex(std::string_view stream, std::uint8_t seed) {
  Outcome outcome;
  brasklet::docker::Demultiplexer demux(
      [&](std::string_view p) -> brasklet::Status {
        outcome.out.append(p);
        return {};
      },
      [&](std::string_view p) -> brasklet::Status {
        outcome.err.append(p);
        return {};
      });
  std::uint32_t state = seed;
  while (!stream.empty()) {
    std::size_t n = stream.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state >> 16) % 13);
    }
    if (auto st = demux.Write(stream.substr(0, n)); !st) {
      outcome.ok = false;
      outcome.verdict = st.error().Text();
      return outcome;
    }
    stream.remove_prefix(n);
  }
  if (auto st = demux.Finish(); !st) {
    outcome.ok = false;
    outcome.verdict = st.error().Text();
  }
  return outcome;
}

// The frames read straight off the whole buffer. Only the streams are compared with it; stopping points
// and texts are the Demultiplexer's own.
struct Reference {
  std::string out;
  std::string err;
  bool ok = true;
};

Reference readFrames(std::string_view s) {
  Reference ref;
  while (!s.empty()) {
    if (s.size() < 8) return {ref.out, ref.err, false};
    const auto stream = static_cast<unsigned char>(s[0]);
    const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(s[4])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(s[5])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(s[6])} << 8) |
                                 std::uint32_t{static_cast<unsigned char>(s[7])};
    s.remove_prefix(8);
    if (stream > 3) return {ref.out, ref.err, false};
    const std::size_t n = std::min<std::size_t>(length, s.size());
    if (stream == 2) ref.err.append(s.substr(0, n));
    else if (stream != 3) ref.out.append(s.substr(0, n));
    if (n < length) return {ref.out, ref.err, false};
    s.remove_prefix(n);
    if (stream == 3) return {ref.out, ref.err, false};
  }
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = demultiplex(stream, 0);
  const Outcome pieces = demultiplex(stream, seed == 0 ? 1 : seed);
  Require(whole == pieces, "the result does not depend on how reads fall");

  const Reference ref = readFrames(stream);
  Require(whole.ok == ref.ok, "the verdict matches the frames");
  Require(whole.out == ref.out && whole.err == ref.err, "the streams match the frames");
  return 0;
}
