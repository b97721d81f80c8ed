// What the registry's calls (registry.cpp) and its kernel transactions (transaction.cpp) share.
#pragma once

#include <cstdint>

namespace platform {
class StateDatabase;
namespace detail {

// The hive's tables exist once this returns, outside any transaction a caller then starts.
void PrepareRegistry();

// Sets the last-write time of `key`.
void WriteKeyTime(StateDatabase& db, std::int64_t key, std::int64_t time);

// While the calling thread holds a kernel transaction on `db`, a key's write time waits for its
// commit, so a save of many values writes it once: true when it was taken for later.
bool DeferKeyTime(StateDatabase& db, std::int64_t key, std::int64_t time);
// Whether DeferKeyTime would take a write time now.
bool DefersKeyTimes(StateDatabase& db);
// Writes the write times still waiting in the calling thread's transaction (before they are read).
void WriteDeferredKeyTimes(StateDatabase& db);

}  // namespace detail
}  // namespace platform
