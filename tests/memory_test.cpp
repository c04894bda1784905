/*
 * Checks the in-memory auction repository, which encodes each state as JSON text when it is saved
 * and decodes that text when it is read, as the marshal and unmarshal errors show. The cases cover
 * the exact encoded text, round trips of extreme values and odd bytes, keys matched byte for byte,
 * later saves replacing earlier ones, and copies that stay apart from the store. They also cover
 * errors that surface only on decoding, encoding failures that leave the store unchanged, and
 * whole states under concurrent use. Each test builds its own repository, and GetOk wraps any read
 * that must succeed and find a record.
 */
#include "internal/repository/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/encode.h"

namespace velmora::repository {

// This is declared in the repository's namespace so that argument-dependent lookup finds it inside
// EXPECT_EQ. A NaN price never compares equal here, which is why the round-trip cases use only
// finite prices.
bool operator==(const AuctionState& a, const AuctionState& b) {
  // Bitwise for the price, so that -0 and 0 are told apart.
  return std::signbit(a.CurrentPrice) == std::signbit(b.CurrentPrice) &&
         a.CurrentPrice == b.CurrentPrice && a.HighestBidder == b.HighestBidder &&
         a.EndTime == b.EndTime && a.IsActive == b.IsActive;
}

// gtest uses this printer to show both states when an EXPECT_EQ on them fails.
std::ostream& operator<<(std::ostream& out, const AuctionState& s) {
  return out << "{" << s.CurrentPrice << ", " << s.HighestBidder << ", " << s.EndTime << ", "
             << s.IsActive << "}";
}

}  // namespace velmora::repository

namespace {

using velmora::repository::AuctionState;
using velmora::repository::MemoryRepository;
using velmora::repository::NewMemoryRepository;

// The tests share one background context and never cancel it, so no call here fails because of the
// context.
const platform::Context ctx = platform::Context::Background();

// A missing record or an error is reported as a nonfatal failure, and a default state is returned
// so that the caller's comparison still runs and shows the difference.
AuctionState GetOk(MemoryRepository& repo, std::string_view id) {
  auto got = repo.GetAuctionState(ctx, id);
  EXPECT_FALSE(got.error) << got.error.Message();
  EXPECT_TRUE(got.value.has_value()) << id;
  return got.value.value_or(AuctionState{});
}

// The expected text has members in field order and no spaces, and 1e21 is written with an explicit
// exponent sign.
TEST(AuctionStateTextTest, StoredTextIsCompactInFieldOrder) {
  const std::vector<std::pair<AuctionState, std::string>> cases = {
      {{1000, "", 1700003600, true},
       R"({"current_price":1000,"highest_bidder":"","end_time":1700003600,"is_active":true})"},
      {{1500.5, "alice", 1700003600, true},
       R"({"current_price":1500.5,"highest_bidder":"alice","end_time":1700003600,"is_active":true})"},
      {{1500.5, "alice", 1700003600, false},
       R"({"current_price":1500.5,"highest_bidder":"alice","end_time":1700003600,"is_active":false})"},
      {{1e21, "<b>&co", 0, false},
       R"({"current_price":1e+21,"highest_bidder":"\u003cb\u003e\u0026co","end_time":0,"is_active":false})"},
  };
  // Only the encoded text is compared here; the error that Encode returns is not checked.
  for (const auto& [state, text] : cases) EXPECT_EQ(platform::json::Encode(state).value, text);
}

TEST(MemoryRepositoryTest, GetWithoutSaveFindsNothing) {
  auto repo = NewMemoryRepository();
  auto got = repo->GetAuctionState(ctx, "a1");
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.value.has_value());
}

TEST(MemoryRepositoryTest, RoundTripKeepsEveryField) {
  const double max = std::numeric_limits<double>::max();
  // The list includes the default record, both ends of int64, characters that need escaping,
  // control bytes with an embedded NUL (the explicit length 5 keeps the NUL and what follows it),
  // the smallest subnormal, the largest magnitudes, negative zero, and 0.1 + 0.2, which needs all
  // seventeen digits to come back exact.
  const std::vector<AuctionState> states = {
      {},
      {1000, "", 1700003600, true},
      {1500.5, "alice", 1700003600, false},
      {1e21, "<b>&co", INT64_MAX, true},
      {1.5e21, "\"quoted\" \\ /", INT64_MIN, true},
      {1e-7, "caf\xc3\xa9 \xf0\x9f\x98\x80 \u2028", -1, false},
      {1.25e-10, std::string("\x00\x01\n\t\x7f", 5), 0, true},
      {5e-324, "x", 1, true},
      {max, "x", 1, true},
      {-max, "x", 1, true},
      {-0.0, "x", 1, true},
      {0.1 + 0.2, "x", 1, true},
      {0.000001, "x", 1, true},
  };
  auto repo = NewMemoryRepository();
  for (const AuctionState& state : states) {
    // Every state is saved under the same id, so each save also tests that the previous state gets
    // replaced. An error value that converts to false means the save succeeded.
    ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1", state));
    EXPECT_EQ(GetOk(*repo, "a1"), state);
  }
}

TEST(MemoryRepositoryTest, InvalidUtf8BidderReadsBackWithReplacementCharacters) {
  auto repo = NewMemoryRepository();
  // The literal is split after \xff because a hex escape in C++ would otherwise swallow the
  // following 'b' as another hex digit.
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1",
                                      AuctionState{1,
                                                   "a\xff"
                                                   "b\xe2\x82",
                                                   2, true}));
  // The expected bytes are split the same way, and the truncated two-byte sequence gives two
  // replacement characters.
  EXPECT_EQ(GetOk(*repo, "a1").HighestBidder,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(MemoryRepositoryTest, KeysAreTheIdByteForByte) {
  auto repo = NewMemoryRepository();
  // These ids differ only by a prefix, letter case, a leading space or an embedded NUL, so any
  // trimming, prefixing or case folding of keys would make two of them collide.
  const std::vector<std::string> ids = {"",  "a",         "b",  "a:b",
                                        "A", "auction:a", " a", std::string("a\0b", 3)};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each state stores its own id as the bidder and its index as the end time, so reading the
    // wrong key shows up as a mismatch.
    ASSERT_FALSE(
        repo->SaveAuctionState(ctx, ids[i], AuctionState{1, ids[i], std::int64_t(i), true}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(GetOk(*repo, ids[i]), (AuctionState{1, ids[i], std::int64_t(i), true})) << i;
  }
  using namespace std::string_view_literals;
  // The sv literals keep the NUL, so "a\0" has two bytes. Each of these is a prefix or a case
  // variant of a saved key and must not match it.
  for (std::string_view unsaved : {"a:"sv, "B"sv, "auction:"sv, "a\0"sv}) {
    auto got = repo->GetAuctionState(ctx, unsaved);
    EXPECT_FALSE(got.error);
    EXPECT_FALSE(got.value.has_value()) << unsaved;
  }
}

TEST(MemoryRepositoryTest, LaterSaveReplacesEarlierOne) {
  auto repo = NewMemoryRepository();
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1", AuctionState{1000, "", 10, true}));
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1", AuctionState{1500.5, "alice", 10, false}));
  EXPECT_EQ(GetOk(*repo, "a1"), (AuctionState{1500.5, "alice", 10, false}));
}

// Changing the caller's state after saving, or changing a state returned by a read, must not reach
// the stored record.
TEST(MemoryRepositoryTest, ReturnedRecordsShareNothingWithTheStore) {
  auto repo = NewMemoryRepository();
  AuctionState saved{1000, "bob", 10, true};
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1", saved));
  saved.HighestBidder = "changed by caller";
  AuctionState got = GetOk(*repo, "a1");
  got.CurrentPrice = 1;
  got.HighestBidder = "changed";
  got.IsActive = false;
  EXPECT_EQ(GetOk(*repo, "a1"), (AuctionState{1000, "bob", 10, true}));
}

TEST(MemoryRepositoryTest, SavesAnyWritableValue) {
  auto repo = NewMemoryRepository();
  const AuctionState state{2, "p", 3, true};
  const AuctionState* none = nullptr;
  // A pointer is encoded as the state it points to.
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "pointer", &state));
  EXPECT_EQ(GetOk(*repo, "pointer"), state);

  // "null" decodes to the all-zero record, without error.
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "null", none));
  EXPECT_EQ(GetOk(*repo, "null"), AuctionState{});
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "nullptr", nullptr));
  EXPECT_EQ(GetOk(*repo, "nullptr"), AuctionState{});

  // Extra keys are ignored, missing fields stay zero.
  ASSERT_FALSE(repo->SaveAuctionState(
      ctx, "partial", std::map<std::string, double>{{"current_price", 7.5}, {"bonus", 1}}));
  EXPECT_EQ(GetOk(*repo, "partial"), (AuctionState{7.5, "", 0, false}));
}

TEST(MemoryRepositoryTest, StoredTextOfAnotherKindFailsToDecode) {
  auto repo = NewMemoryRepository();
  // All of these saves succeed because any encodable value is accepted; the mismatch shows up only
  // when GetAuctionState decodes the text.
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "number", 42));
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "text", "x"));
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "array", std::vector<int>{1, 2}));
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "bool", true));
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "field",
                                      std::map<std::string, std::string>{{"current_price", "12"}}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"number", "cannot decode number into AuctionState of type object"},
      {"text", "cannot decode string into AuctionState of type object"},
      {"array", "cannot decode array into AuctionState of type object"},
      {"bool", "cannot decode boolean into AuctionState of type object"},
      {"field", "cannot decode string into AuctionState.current_price of type number"},
  };
  for (const auto& [id, cause] : cases) {
    auto got = repo->GetAuctionState(ctx, id);
    // The decoder's own message follows a fixed prefix, and for the string case it names the field
    // path and the expected type.
    EXPECT_EQ(got.error.Message(), "failed to unmarshal state: " + cause);
    // A failed decode yields no value at all, not a partly filled state.
    EXPECT_FALSE(got.value.has_value()) << id;
  }
}

// NaN and both infinities have no JSON number form, so encoding fails before anything is stored.
// The existing key keeps its old state and the new key is never created.
TEST(MemoryRepositoryTest, UnencodableStateLeavesTheStoreUntouched) {
  auto repo = NewMemoryRepository();
  ASSERT_FALSE(repo->SaveAuctionState(ctx, "a1", AuctionState{1000, "x", 1, true}));
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "failed to marshal state: cannot encode NaN as a JSON number"},
      {INFINITY, "failed to marshal state: cannot encode +Inf as a JSON number"},
      {-INFINITY, "failed to marshal state: cannot encode -Inf as a JSON number"},
  };
  for (const auto& [price, message] : cases) {
    EXPECT_EQ(repo->SaveAuctionState(ctx, "a1", AuctionState{price, "y", 2, false}).Message(),
              message);
    EXPECT_EQ(repo->SaveAuctionState(ctx, "new", AuctionState{price, "y", 2, false}).Message(),
              message);
  }
  EXPECT_EQ(GetOk(*repo, "a1"), (AuctionState{1000, "x", 1, true}));
  // The error is not checked here; only the absence of a value is.
  EXPECT_FALSE(repo->GetAuctionState(ctx, "new").value.has_value());
}

TEST(MemoryRepositoryTest, ConcurrentSavesAndGetsSeeWholeStates) {
  auto repo = NewMemoryRepository();
  // Every state saved has price, bidder and end time agreeing, so a torn or mixed read
  // would show.
  auto stateFor = [](int n) { return AuctionState{double(n), std::to_string(n), n, n % 2 == 0}; };
  std::vector<std::thread> threads;
  // This is atomic because all four threads increment it.
  std::atomic<int> inconsistent = 0;
  // Four threads each run 500 steps over the three ids a0 to a2. The parity offset (i + t) % 2
  // means that on each step half the threads save and half read.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = "a" + std::to_string(i % 3);
        if ((i + t) % 2 == 0) {
          // The largest n is 3 * 1000 + 499 = 3499, so n fits the end time and both numeric fields
          // without loss.
          EXPECT_FALSE(repo->SaveAuctionState(ctx, id, stateFor(t * 1000 + i)));
        } else {
          auto got = repo->GetAuctionState(ctx, id);
          // The end time identifies which n was saved, so the whole expected state can be rebuilt
          // from it and compared. A read of an id not yet saved finds nothing and counts as
          // consistent.
          if (got.error || (got.value && !(*got.value == stateFor(int(got.value->EndTime))))) {
            ++inconsistent;
          }
        }
      }
    });
  }
  // All threads are joined before the count is read, so every increment is seen.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
