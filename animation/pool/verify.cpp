/*
 * Checks a threaded run of a loop against the original by forking the process. The child runs the
 * original on its copy of guest memory while the parent runs the threaded version, so both start
 * from the same state. The child then sends its registers and page hashes through a pipe, and the
 * parent compares them with its own, fetching the bytes of some differing pages to print single
 * words. The parent's results are the ones the guest goes on with; the child's are used for
 * comparison alone. Memory that may rightly differ, such as dead stack, is left out on both sides.
 */
#include "animation/pool/verify.h"

#include "animation/pool/loops.h"
#include "animation/pool/pool.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/natives/guest_descriptors.h"
#include "runtime/natives/page_hashes.h"
#include "runtime/natives/pipe_io.h"
#include "runtime/natives/verify_channel.h"
#include "runtime/threads/thread.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {

// Indexed by the loop number, in the same order as loop_names: 0 is controls, 1 is models.
VerifyCounters g_verify[2];

namespace {

constexpr const char* loop_names[2] = {"controls", "models"};
// A 32-bit success flag followed by the raw X86 struct. Both ends are the same program image after
// a fork, so the layout agrees without any conversion.
constexpr size_t answer_size = 4 + sizeof(X86);
constexpr size_t pages_fetched = 8;
constexpr size_t word_lines_per_verification = 32;

// The caller's stack below its stack pointer and every helper's stack slot, thread block and
// thread-local block.
std::vector<Excluded> excluded_ranges(const Control& control) {
    std::vector<Excluded> ranges;
    const uint32_t esp = control.x86.esp;
    // If the thread block can't be read, limit stays at esp and the range comes out empty, so no
    // stack is left out.
    uint32_t limit = esp;
    try {
        // Rounded down to the start of its page, so a limit of 0x0012c010 becomes 0x0012c000 with
        // 4 KiB pages.
        limit = control.memory->load32(control.x86.fs + teb_stack_limit) & ~(guest_page_size - 1);
    } catch (const GuestFault&) {
    }
    ranges.push_back(limit < esp ? Excluded{limit, esp} : Excluded{esp, esp});
    if (g_pool)
        for (uint32_t i = 0; i < g_pool->helper_count(); ++i) {
            // Helpers run only in the parent, since fork copies just the calling thread; their
            // stacks and thread blocks would otherwise show up as differences.
            const Thread& thread = *g_pool->helper(i).thread;
            ranges.push_back({thread.stack_top() - 0x100000, thread.stack_top()});
            ranges.push_back({thread.teb(), thread.teb() + 0x1000});
            ranges.push_back({thread.tls_block(), thread.tls_block() + 0x10000});
        }
    return ranges;
}

// Leaves through _exit on every path, so the copy neither returns into the caller's code nor runs
// the parent's exit handlers.
[[noreturn]] void run_child(Control& control, VerifyChannel& channel, const std::vector<Excluded>& excluded) {
    try {
        channel.keep_child_ends();
        ::signal(SIGPIPE, SIG_IGN);
        control.no_yield = 1;
        g_bypass = 1;
        uint32_t ok = 1;
        const uint32_t esp = control.x86.esp;
        try {
            // The word at esp lies just above the excluded stack range, so it is compared. It is
            // put back after the call so that a change made by the call itself doesn't count as a
            // difference; esp is saved first because the call may move it.
            const uint32_t word = control.memory->load32(esp);
            if (!control.run_call()) ok = 0;
            control.memory->store32(esp, word);
        } catch (...) {
            ok = 0;
        }
        uint8_t answer[answer_size];
        std::memcpy(answer, &ok, 4);
        std::memcpy(answer + 4, &control.x86, sizeof(X86));
        // The order is the protocol: answer, page hashes, then page requests until the parent is
        // done. A failed run sends its hashes too, because the parent reads both before it looks
        // at the flag.
        if (write_all(channel.data_out(), answer, sizeof answer) &&
            send_page_hashes(channel.data_out(), hash_pages(*control.memory, excluded)))
            serve_page_requests(*control.memory, channel.requests_in(), channel.data_out());
    } catch (...) {
    }
    ::_exit(0);
}

} // namespace

// On each path the parent calls parallel once, even when the pipes or the fork fail, so a check
// that can't be made costs only the comparison.
void verify_loop(Control& control, int loop, const std::function<void()>& parallel) {
    const char* name = loop_names[loop];
    VerifyCounters& counters = g_verify[loop];
    Memory& memory = *control.memory;
    // Computed before the fork so that parent and child leave out exactly the same ranges.
    const std::vector<Excluded> excluded = excluded_ranges(control);
    VerifyChannel channel;
    if (!channel.open()) return parallel();
    // The copy shares every open file; the guest's own files are put back where they were.
    const DescriptorOffsets offsets = guest_descriptor_offsets();
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        channel.close();
        return parallel();
    }
    if (child == 0) run_child(control, channel, excluded);
    channel.keep_parent_ends();
    // Cleans up on early returns and exceptions as well. Closing the channel first ends the input
    // of a child still waiting for page requests, so it can exit and be reaped.
    struct Reap {
        VerifyChannel& channel;
        pid_t child;
        ~Reap() {
            channel.close();
            reap_child(child);
        }
    } reap{channel, child};
    const unsigned long run = static_cast<unsigned long>(++counters.runs);
    parallel();
    // Registers and hashes are taken straight after the threaded run, before waiting for the
    // child.
    const X86 mine = control.x86;
    const PageHashes ours = hash_pages(memory, excluded);

    uint8_t answer[answer_size];
    PageHashes theirs;
    const char* failure = nullptr;
    if (!read_all(channel.data_in(), answer, sizeof answer, verify_answer_timeout_ms) ||
        !receive_page_hashes(channel.data_in(), theirs, verify_answer_timeout_ms))
        failure = "no answer";
    // Done after the wait, since the child can move the shared file positions while it runs, and
    // before the failure test so that a failed run is covered too.
    restore_descriptor_offsets(offsets);
    uint32_t ok = 0;
    X86 original{};
    if (!failure) {
        std::memcpy(&ok, answer, 4);
        std::memcpy(&original, answer + 4, sizeof(X86));
        if (!ok) failure = "the original loop left by a transfer";
    }
    // A failed run counts in runs and failed only; nothing is compared.
    if (failure) {
        ++counters.failed;
        std::fprintf(stderr, "SKELDA_THREADS_VERIFY %s run=%lu the child failed (%s)\n", name, run, failure);
        return;
    }
    const std::string registers = register_differences(mine, original, false);
    if (!registers.empty()) {
        ++counters.register_mismatch;
        std::fprintf(stderr, "SKELDA_THREADS_VERIFY %s run=%lu registers threaded/original:%s\n", name, run,
                     registers.c_str());
    }
    const PageComparison pages = compare_page_hashes(ours, theirs);
    // Counted once per run however many pages differ. A run can also have a register mismatch, so
    // the counters needn't add up to runs.
    if (!pages.differing.empty() || pages.one_side_only) {
        ++counters.page_mismatch;
        std::fprintf(stderr,
                     "SKELDA_THREADS_VERIFY %s run=%lu pages=%zu differing=%zu committed_in_one_only=%u\n",
                     name, run, ours.size(), pages.differing.size(), pages.one_side_only);
        size_t word_lines = 0;
        uint8_t page_bytes[guest_page_size];
        // With 20 differing pages the line above reports 20, but only the first 8 are fetched and
        // listed.
        for (size_t i = 0; i < pages.differing.size() && i < pages_fetched; ++i) {
            const uint32_t page = pages.differing[i];
            std::fprintf(stderr, "SKELDA_THREADS_VERIFY %s  page %08x\n", name, page);
            if (!fetch_page(channel.requests_out(), channel.data_in(), page, page_bytes,
                            verify_answer_timeout_ms))
                break;
            // The limit of 32 words is shared by all pages of this run; once it is reached, later
            // pages get just their heading line.
            for (uint32_t offset = 0; offset < guest_page_size && word_lines < word_lines_per_verification;
                 offset += 4) {
                uint32_t threaded, child_word;
                std::memcpy(&threaded, memory.host(page + offset), 4);
                std::memcpy(&child_word, page_bytes + offset, 4);
                // A page can be partly excluded: with esp at 0x0012f8a0, words of page 0x0012f000
                // below that address are skipped and those from it upwards are printed.
                if (threaded == child_word || is_excluded(page + offset, excluded)) continue;
                std::fprintf(stderr, "SKELDA_THREADS_VERIFY %s   %08x threaded=%08x original=%08x\n", name,
                             page + offset, threaded, child_word);
                ++word_lines;
            }
        }
    }
    if (registers.empty() && pages.differing.empty() && !pages.one_side_only) ++counters.identical;
    if (!registers.empty() || !pages.differing.empty() || pages.one_side_only || run % 16 == 0) {
        // Runs that agree print the totals only at every 16th run, while differing registers or
        // pages print them at once.
        if (!registers.empty() || !pages.differing.empty() || run % 16 == 0)
            std::fprintf(
                stderr,
                "SKELDA_THREADS_VERIFY %s runs=%lu identical=%lu page_mismatch=%lu register_mismatch=%lu "
                "failed=%lu pages_compared=%zu\n",
                name, run, static_cast<unsigned long>(counters.identical.load()),
                static_cast<unsigned long>(counters.page_mismatch.load()),
                static_cast<unsigned long>(counters.register_mismatch.load()),
                static_cast<unsigned long>(counters.failed.load()), ours.size());
    }
}

} // namespace dravel
