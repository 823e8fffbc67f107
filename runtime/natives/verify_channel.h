// The two pipes between a fork verification and its child, and what both fork verifications (the
// native paths' and the animation worker pool's) send across them after the child's own answer: the
// child's page hash list, then single pages on the parent's request. Both ends live in one process
// image, so words go in the host's byte order.
#pragma once

#include "runtime/cpu/x86.h"
#include "runtime/natives/page_hashes.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dravel {

class Memory;

// The parent waits this long for each chunk of the child's answers.
inline constexpr int verify_answer_timeout_ms = 30000;
// The child serves page requests until none has come for this long.
inline constexpr int verify_request_timeout_ms = 60000;
// Page lists of this many entries or more are refused as impossible.
inline constexpr uint64_t verify_page_count_limit = uint64_t(1) << 24;

class VerifyChannel {
  public:
    VerifyChannel() = default;
    ~VerifyChannel() { close(); }
    VerifyChannel(const VerifyChannel&) = delete;
    VerifyChannel& operator=(const VerifyChannel&) = delete;

    // Creates both pipes, closed on exec; false, with nothing left open, when either fails.
    bool open();
    // After the fork each side closes the other's ends, so that a peer that dies shows as the end
    // of its pipe at once.
    void keep_child_ends();
    void keep_parent_ends();
    void close();

    int data_in() const { return data_[0]; }          // the parent reads the child's answers
    int data_out() const { return data_[1]; }         // the child writes them
    int requests_in() const { return requests_[0]; }  // the child reads page requests
    int requests_out() const { return requests_[1]; } // the parent writes them

  private:
    int data_[2] = {-1, -1};
    int requests_[2] = {-1, -1};
};

// The child: the count, then every entry of 16 bytes {u32 page, 4 bytes padding, u64 hash}.
bool send_page_hashes(int descriptor, const PageHashes& hashes);
// The parent: false on a time-out, the end of the pipe, or a count at or above the limit.
bool receive_page_hashes(int descriptor, PageHashes& hashes, int timeout_ms);

// The child: answers each u32 page address with that page's 4096 bytes (zeros for a page it cannot
// read) until the requests stay away for verify_request_timeout_ms or their pipe is closed.
void serve_page_requests(const Memory& memory, int requests_in, int data_out);
// The parent: asks for one page of the child's and reads it.
bool fetch_page(int requests_out, int data_in, uint32_t page, uint8_t* bytes, int timeout_ms);

// The registers (and with_flags the arithmetic flags) and the x87 state that differ between two
// outcomes, each as " name=mine/theirs"; empty when none does. The x87 status word is compared in its
// exception flags and condition codes only.
std::string register_differences(const X86& mine, const X86& theirs, bool with_flags);

// Reaps the child: looks up to 100 more times, 10 ms apart, without waiting; a child still there
// is killed and waited for.
void reap_child(pid_t child);

} // namespace dravel
