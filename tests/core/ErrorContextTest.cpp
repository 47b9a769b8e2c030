/*
 * Checks the two types that carry failure and cancellation through the program. An Error is a
 * chain: wrapping adds text in front, while Is and HasKind look through to the causes. A Context
 * is a tree: ending one ends those below it, by cancel or by deadline, and wakes its waiters and
 * callbacks. The two meet in Err, which gives an ended context's reason as an Error that Is can
 * match.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Context.h"
#include "core/Error.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;

// Each wrap puts its own text and a colon before the text of its cause.
TEST(Error, WrappingKeepsTextAndIdentity) {
  const Error notFound = Error::Sentinel("not found");
  Error wrapped = Error::Wrap("create container", Error::Wrap("inspect", notFound));
  EXPECT_EQ(wrapped.Text(), "create container: inspect: not found");
  EXPECT_TRUE(Is(wrapped, notFound));
  EXPECT_TRUE(Is(notFound, notFound));

  // Same text, different error: identity, not text, decides.
  EXPECT_FALSE(Is(Error("not found"), notFound));
  // Is looks from the outer error to its causes, never the other way round.
  EXPECT_FALSE(Is(notFound, wrapped));

  // WrapText takes the whole text as given and adds nothing from the cause, but still links to it.
  Error custom = Error::WrapText("invalid BRASKLET_IMAGE \"x\": not found", notFound);
  EXPECT_TRUE(Is(custom, notFound));
  ASSERT_TRUE(custom.Cause().has_value());
  EXPECT_TRUE(custom.Cause()->SameAs(notFound));
}

TEST(Error, KindsAndClassifyHookTravelThroughTheChain) {
  Error net("connection refused", ErrorKind::Network);
  Error wrapped = Error::Wrap("ping", net);
  EXPECT_TRUE(wrapped.HasKind(ErrorKind::Network));
  EXPECT_FALSE(wrapped.HasKind(ErrorKind::Cancelled));

  const Error sentinel = Error::Sentinel("special");
  // Adding the hook keeps the sentinel's identity, so the result still matches it.
  Error hooked = sentinel.WithClassify([] { return "auth"; });
  EXPECT_TRUE(Is(hooked, sentinel));
  EXPECT_TRUE(Is(Error::Wrap("x", hooked), sentinel));
  // The first call fetches the hook, the second runs it.
  EXPECT_EQ(hooked.Classify()(), "auth");
}

TEST(Error, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // A control character without a short escape is written as two hex digits.
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

// Three levels show both directions: cancelling the middle one reaches the grandchild and leaves
// the parent running.
TEST(Context, CancelEndsChildrenButNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), Context::ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  // True means the context ended within the wait. The 5 seconds are only an upper bound for slow
  // machines.
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), Context::ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");

  // A child inherits the earlier deadline of its parent.
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = Context::WithTimeout(parent, 2h);
  // The child asked for two hours but gets the parent's one.
  EXPECT_EQ(child.Deadline(), parent.Deadline());

  auto [expired, cancelExpired] = Context::WithTimeout(Context::Background(), -1s);
  // A timeout already past ends the context at creation, with nothing to wait for.
  EXPECT_TRUE(expired.Done());
}

// If the timer slept until the deadline added first, the 50 ms one would go unnoticed for an hour
// and this wait would give up.
TEST(Context, ASoonerDeadlineFiresBeforeALaterOneAddedFirst) {
  auto [late, cancelLate] = Context::WithTimeout(Context::Background(), 1h);
  auto [soon, cancelSoon] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(soon.WaitFor(10s));
  EXPECT_FALSE(late.Done());
}

TEST(Context, WaitersAndCallbacksWakeOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // The handle has to be kept: letting it go takes the callback off again.
  auto registration = ctx.OnDone([&] { calls++; });
  // SleepFor returns false when the context ends before the time is up.
  std::jthread waiter([&, c = ctx] { EXPECT_FALSE(c.SleepFor(1h)); });
  // Gives the waiter time to fall asleep, so that cancel has to wake it.
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();
  // Read without waiting, so the callback must have run by now.
  EXPECT_EQ(calls.load(), 1);

  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  {
    // The registration dies with this block, before the cancel.
    auto registration = ctx.OnDone([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Context, ManyShortLivedChildrenOfALongLivedParent) {
  // Per-request contexts come and go under the root for months; none may stay hooked to it.
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // The hour is far longer than the test, so only the cancel ends these children.
    auto [child, cancelChild] = Context::WithTimeout(root, 1h);
    cancelChild();
  }
  std::atomic<int> calls{0};
  auto registration = root.OnDone([&] { calls++; });
  cancelRoot();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace brasklet
