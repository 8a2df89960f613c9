// Entropy sources of the shredder's random pool: a fast poll of cheap system state and a
// slow poll of expensive sources, each a list of sources that tests can replace.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace shred {

enum class RandomPollKind {
    Fast,     // every fast poll
    FastOnce, // the first fast poll only (values that do not change while the process runs)
    Slow,     // the slow poll
};

using RandomSink = std::function<void(const void* data, size_t length)>;

struct RandomSource {
    std::string name;
    RandomPollKind kind;
    // Passes what it gathers to `add` and returns the quality it earns (slow sources; fast
    // sources return 0: the fast poll earns its credit as a whole). It may test
    // RandomStopRequested() between entries and end early.
    std::function<uint32_t(const RandomSink& add)> gather;
};

// The Linux sources: getrandom, /proc files, clocks, statvfs, getrusage and the like.
std::vector<RandomSource> RandomDefaultSources();
// Replaces the source list (tests); RandomUseDefaultSources restores it. Call only while
// the pool is stopped.
void RandomSetSources(std::vector<RandomSource> sources);
void RandomUseDefaultSources();

// One fast poll: the fast sources in order, the once-only ones the first time; the stop
// event ends it before any source. TRUE and a credit of 34 when it ran to its end.
BOOL RandomFastPoll();
// One slow poll: the slow sources in order while the stop event is clear, each credited
// with what it returns, then a mix of the pool. FALSE when a source faulted (no mix).
BOOL RandomSlowPoll();

// Called by the pool's start and stop. The Linux sources need nothing loaded: the kernel
// generator and /proc are always there, and a source that fails simply adds nothing.
void RandomLoadSources();
void RandomUnloadSources();
// Clears the once-only flag (tests).
void RandomResetSourceState();

// ---- account helpers ------------------------------------------------------------------------
// A security identifier in the platform's layout. On this system the current user's SID is
// the Unix-user form S-1-22-1-<uid>.
struct SHRED_SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    BYTE IdentifierAuthority[6];
    DWORD SubAuthority[15];
};
std::string SidToText(const SHRED_SID& sid);
bool GetTokenUserSid(SHRED_SID* sid);
// The user's account name and the host as its domain (at most 15 characters, as the
// platform's lookup allows); false when either cannot be had.
bool GetTokenAccountName(std::string* name, std::string* domain);
bool GetTokenSidText(std::string* text);

} // namespace shred
