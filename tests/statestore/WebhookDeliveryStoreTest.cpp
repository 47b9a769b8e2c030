// The memory of webhook delivery ids on a real database file: a repeat within the window, expiry, the bound on
// the count, forgetting, and the memory kept across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "statestore/StoreTestSupport.h"

namespace brasklet::statestore {
namespace {

using testing::StoreTest;
using std::chrono::hours;
using std::chrono::minutes;

class DeliveryStoreTest : public StoreTest {
 protected:
  Time start = testing::UnixSeconds(1'800'000'000);

  // Remembers `id` at `at` with a window of a day and room for `capacity` ids.
  bool Remember(SQLiteStore& store, const std::string& id, Time at, std::int64_t capacity = 100) {
    auto fresh = store.RememberDelivery(ctx, id, at, at - hours(24), capacity);
    EXPECT_TRUE(fresh) << fresh.error().Text();
    return fresh && *fresh;
  }
};

TEST_F(DeliveryStoreTest, AnIdIsNewOnceWithinItsWindowAndAgainAfterIt) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(Remember(*store, "d-1", start));
  EXPECT_FALSE(Remember(*store, "d-1", start + minutes(1)));
  EXPECT_TRUE(Remember(*store, "d-2", start + minutes(1)));
  // The repeat noted nothing: the window still counts from the first receipt.
  EXPECT_FALSE(Remember(*store, "d-1", start + hours(24)));
  EXPECT_TRUE(Remember(*store, "d-1", start + hours(24) + minutes(1)));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM webhook_deliveries"), "2");
}

TEST_F(DeliveryStoreTest, OnlyTheMostRecentIdsWithinTheCapacityStay) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Remember(*store, "d-" + std::to_string(i), start + minutes(i), 3));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM webhook_deliveries"), "3");
  EXPECT_FALSE(Remember(*store, "d-4", start + minutes(6), 3));
  EXPECT_FALSE(Remember(*store, "d-2", start + minutes(6), 3));
  // The oldest went to make room.
  EXPECT_TRUE(Remember(*store, "d-0", start + minutes(6), 3));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM webhook_deliveries"), "3");
}

TEST_F(DeliveryStoreTest, AForgottenIdIsNewAgainAndTheMemoryOutlivesARestart) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(Remember(*store, "kept", start));
    EXPECT_TRUE(Remember(*store, "forgotten", start));
    ASSERT_TRUE(store->ForgetDelivery(ctx, "forgotten"));
    ASSERT_TRUE(store->ForgetDelivery(ctx, "never-seen"));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_FALSE(Remember(*store, "kept", start + hours(1)));
  EXPECT_TRUE(Remember(*store, "forgotten", start + hours(1)));
}

TEST_F(DeliveryStoreTest, IdsAreComparedByteForByte) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const std::string withNul("a\0b", 3);
  EXPECT_TRUE(Remember(*store, withNul, start));
  EXPECT_TRUE(Remember(*store, "a", start));
  EXPECT_TRUE(Remember(*store, std::string("a\0c", 3), start));
  EXPECT_FALSE(Remember(*store, withNul, start));
}

}  // namespace
}  // namespace brasklet::statestore
