/*
 * Builds multiplexed log streams by hand and checks how they are split back into standard output
 * and standard error. The frame builder feeds a mixed sample whose expected text is gathered
 * alongside the raw bytes, so the tests compare what the two sinks received with what went in. The
 * push tests call Write with pieces of any size, and those expecting a complete stream then call
 * Finish, which tells a clean end from one inside a frame. The last test drives the same decoding
 * from a reader.
 */
#include "docker/Demultiplexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brasklet::docker {
namespace {

// Builds one frame: the stream number in byte 0, three zero bytes, the payload length in bytes 4
// to 7 with the highest byte first, then the payload. A 3000-byte payload (0x0BB8) gives the
// length bytes 00 00 0B B8.
std::string Frame(int stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

// The sinks made here capture this object's address, so it must outlive the demultiplexer and stay
// where it is. They append, so a payload may arrive in several calls.
struct Collected {
  std::string out;
  std::string err;
  Demultiplexer Make() {
    return Demultiplexer(
        [this](std::string_view p) -> Status {
          out.append(p);
          return {};
        },
        [this](std::string_view p) -> Status {
          err.append(p);
          return {};
        });
  }
};

// A stream with every kind of frame that matters: both streams interleaved, an empty payload, a payload
// longer than any read, bytes that look like a header inside a payload, and a standard-input echo frame.
struct Sample {
  std::string data;
  std::string out;
  std::string err;
};

Sample MakeSample() {
  Sample s;
  std::string big(3000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  std::string headerLike = Frame(2, "not a frame");  // payload bytes that happen to look like a header
  struct Part {
    int stream;
    std::string payload;
  };
  std::vector<Part> parts = {
      {1, "{\"level\":30,\"msg\":\"one\"}\n"},
      {2, "warning: something\n"},
      {1, ""},
      {1, big},
      {2, headerLike},
      {0, "echo\n"},
      {1, "last line without end"},
  };
  // Only stream 2 counts as error text; the echo frame of stream 0 is expected in the standard
  // output, in its place between the others.
  for (const auto& p : parts) {
    s.data += Frame(p.stream, p.payload);
    (p.stream == 2 ? s.err : s.out) += p.payload;
  }
  return s;
}

TEST(DemultiplexerTest, SplitsStreamsWhereverReadsCutTheFrames) {
  const Sample sample = MakeSample();
  // Cut the stream in two at every byte offset: headers and payloads split at each of their bytes.
  for (std::size_t cut = 0; cut <= sample.data.size(); ++cut) {
    Collected c;
    auto demux = c.Make();
    ASSERT_TRUE(demux.Write(std::string_view(sample.data).substr(0, cut))) << "cut " << cut;
    ASSERT_TRUE(demux.Write(std::string_view(sample.data).substr(cut))) << "cut " << cut;
    ASSERT_TRUE(demux.Finish()) << "cut " << cut;
    ASSERT_EQ(c.out, sample.out) << "cut " << cut;
    ASSERT_EQ(c.err, sample.err) << "cut " << cut;
  }
}

TEST(DemultiplexerTest, AcceptsOneByteAtATime) {
  const Sample sample = MakeSample();
  Collected c;
  auto demux = c.Make();
  // The view points at the loop variable, so Write has to copy any byte it needs after returning.
  for (char ch : sample.data) ASSERT_TRUE(demux.Write(std::string_view(&ch, 1)));
  ASSERT_TRUE(demux.Finish());
  EXPECT_EQ(c.out, sample.out);
  EXPECT_EQ(c.err, sample.err);
}

TEST(DemultiplexerTest, FinishFailsWhenTheStreamEndsInsideAFrame) {
  const std::string data = Frame(1, "hello") + Frame(2, "world");
  // Each frame takes 8 header bytes and 5 of payload, so frames end at 13 and 26. Length 0 is a
  // clean end too, while 8 is not: the header is whole but its payload is absent.
  const std::size_t boundaries[] = {0, 13, data.size()};
  for (std::size_t len = 0; len <= data.size(); ++len) {
    Collected c;
    auto demux = c.Make();
    ASSERT_TRUE(demux.Write(std::string_view(data).substr(0, len)));
    bool atBoundary = std::ranges::find(boundaries, len) != std::end(boundaries);
    EXPECT_EQ(demux.Finish().has_value(), atBoundary) << "length " << len;
  }
}

TEST(DemultiplexerTest, RejectsUnknownStreamsAndReportsEngineErrors) {
  {
    Collected c;
    auto demux = c.Make();
    auto st = demux.Write(Frame(5, "x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "unrecognized stream 5 in multiplexed log");
  }
  {
    Collected c;
    auto demux = c.Make();
    std::string data = Frame(1, "before") + Frame(3, "log driver failed");
    // The error frame is reported once it is complete, however it is cut.
    ASSERT_TRUE(demux.Write(std::string_view(data).substr(0, data.size() - 3)));
    auto st = demux.Write(std::string_view(data).substr(data.size() - 3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error from the Docker Engine in log stream: log driver failed");
    EXPECT_EQ(c.out, "before");
  }
  {
    // An error frame without text is still an error; what follows it is not read as output.
    Collected c;
    auto demux = c.Make();
    auto st = demux.Write(Frame(1, "before") + Frame(3, "") + Frame(1, "after"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error from the Docker Engine in log stream: ");
    EXPECT_EQ(c.out, "before");
  }
}

TEST(DemultiplexerTest, SinkErrorStopsTheStream) {
  const Error sinkErr("pipe closed");
  std::string out;
  Demultiplexer demux(
      [&](std::string_view p) -> Status {
        out.append(p);
        return {};
      },
      [&](std::string_view) -> Status { return Fail(sinkErr); });
  // The second frame's sink fails, so the third must not be delivered although it is in the same
  // Write.
  auto st = demux.Write(Frame(1, "a") + Frame(2, "b") + Frame(1, "c"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), sinkErr));
  EXPECT_EQ(out, "a");
}

TEST(DemultiplexerTest, DemultiplexReadsAWholeStream) {
  const Sample sample = MakeSample();
  StringReader reader(sample.data);
  std::string out, err;
  auto st = Demultiplex(
      reader,
      [&](std::string_view p) -> Status {
        out.append(p);
        return {};
      },
      [&](std::string_view p) -> Status {
        err.append(p);
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, sample.out);
  EXPECT_EQ(err, sample.err);

  // One payload byte short, the last frame never completes, and the end of input must then count
  // as a failure.
  StringReader truncated(sample.data.substr(0, sample.data.size() - 1));
  EXPECT_FALSE(Demultiplex(truncated, nullptr, nullptr));
}

}  // namespace
}  // namespace brasklet::docker
