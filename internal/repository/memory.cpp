/*
 * Keeps auction texts as shared immutable strings in a map guarded by a shared mutex, with writers
 * locking exclusively and readers shared. GetAuctionState decodes the text from GetAuctionText
 * after the lock is released, so decoding never holds the lock.
 */
#include "internal/repository/memory.h"

#include <mutex>
#include <utility>

#include "platform/json/decode.h"

namespace velmora::repository {
namespace {

std::string Key(std::string_view auctionID) {
  std::string key = "auction:";
  key += auctionID;
  return key;
}

}  // namespace

void MemoryRepository::storeText(const platform::Context&, std::string_view auctionID,
                                 std::string text) {
  std::string key = Key(auctionID);
  auto stored = std::make_shared<const std::string>(std::move(text));
  std::shared_ptr<const std::string> previous;  // freed after unlocking
  std::unique_lock lock(mu);
  // try_emplace inserts only for a new key; on a repeat save the existing entry's pointer is
  // swapped for the new text.
  auto [entry, added] = store.try_emplace(std::move(key), stored);
  if (!added) previous = std::exchange(entry->second, std::move(stored));
}

std::shared_ptr<const std::string> MemoryRepository::GetAuctionText(const platform::Context&,
                                                                    std::string_view auctionID) {
  std::string key = Key(auctionID);
  std::shared_lock lock(mu);
  auto found = store.find(key);
  // The caller gets its own share of the text, so it stays valid after a later save replaces the
  // entry or a delete erases it.
  return found == store.end() ? nullptr : found->second;
}

void MemoryRepository::DeleteAuctionState(const platform::Context&, std::string_view auctionID) {
  std::string key = Key(auctionID);
  std::shared_ptr<const std::string> previous;  // freed after unlocking
  std::unique_lock lock(mu);
  auto found = store.find(key);
  if (found == store.end()) return;
  previous = std::move(found->second);
  store.erase(found);
}

platform::Result<std::optional<AuctionState>> MemoryRepository::GetAuctionState(
    const platform::Context& ctx, std::string_view auctionID) {
  std::shared_ptr<const std::string> text = GetAuctionText(ctx, auctionID);
  // With no text the result holds no state and no error, which is how "never saved" is told apart
  // from a decode failure.
  if (!text) return {};
  AuctionState state;
  // A decode failure yields no state and an error carrying the decoder's message.
  if (platform::Error error = platform::json::Decode(*text, state)) {
    return {std::nullopt, platform::Error("failed to unmarshal state: " + error.Message())};
  }
  return {std::move(state), {}};
}

std::shared_ptr<MemoryRepository> NewMemoryRepository() {
  return std::make_shared<MemoryRepository>();
}

}  // namespace velmora::repository
