// The verify turn of a native path. The child, a copy of this process, runs the translated routine
// from the state of the call and sends its registers and page hashes; the parent runs the native
// implementation, compares, fetches the child's copy of the first differing pages and prints what
// differs. The game goes on with the parent's, the native, result.
#include "runtime/natives/native_paths.h"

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

#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

// The child's answer: u32 returned, u32 zero, its X86.
constexpr size_t answer_size = 8 + sizeof(X86);
static_assert(answer_size == 392);

constexpr size_t pages_fetched = 8;
constexpr size_t word_lines_per_call = 32;

// The free stack below the caller's frame, which both sides may use as scratch space.
Excluded free_stack(const Control& control) {
    const uint32_t esp = control.x86.esp;
    uint32_t limit = esp;
    try {
        limit = control.memory->load32(control.x86.fs + teb_stack_limit) & ~(guest_page_size - 1);
    } catch (const GuestFault&) {
        // No readable thread block: nothing is left out.
    }
    return limit < esp ? Excluded{limit, esp} : Excluded{esp, esp};
}

[[noreturn]] void run_child(Control& control, const NativePath& path, VerifyChannel& channel, uint32_t esp,
                            uint32_t return_address, const std::vector<Excluded>& excluded) {
    try {
        channel.keep_child_ends();
        // The parent may be gone before the last write; that must end the child quietly.
        ::signal(SIGPIPE, SIG_IGN);
        // No other guest thread exists in the copy, and nothing may hand the run lock on.
        control.no_yield = 1;
        control.x86.eip = path.address;
        uint32_t returned = 0;
        try {
            returned = control.run_call() ? 1 : 0;
        } catch (...) {
            returned = 0;
        }
        try {
            control.memory->store32(esp, return_address);
        } catch (...) {
            // The slot is gone in the copy; the comparison shows it.
        }
        uint8_t answer[answer_size] = {};
        std::memcpy(answer, &returned, 4);
        std::memcpy(answer + 8, &control.x86, sizeof(X86));
        if (write_all(channel.data_out(), answer, sizeof answer) &&
            send_page_hashes(channel.data_out(), hash_pages(*control.memory, excluded)))
            serve_page_requests(*control.memory, channel.requests_in(), channel.data_out());
    } catch (...) {
        // Whatever failed, the parent sees the end of the pipe.
    }
    ::_exit(0);
}

// The child's answers, each chunk after a bounded wait.
struct ChildAnswer {
    bool answered = false;
    uint32_t returned = 0;
    X86 cpu{};
    PageHashes pages;
};

ChildAnswer read_answer(const VerifyChannel& channel) {
    ChildAnswer answer;
    uint8_t bytes[answer_size];
    if (!read_all(channel.data_in(), bytes, sizeof bytes, verify_answer_timeout_ms)) return answer;
    std::memcpy(&answer.returned, bytes, 4);
    std::memcpy(&answer.cpu, bytes + 8, sizeof(X86));
    answer.answered = receive_page_hashes(channel.data_in(), answer.pages, verify_answer_timeout_ms);
    return answer;
}

// The child of the turn: the parent's pipe ends are closed and the child reaped on every way out,
// also when the native implementation throws.
struct ChildGuard {
    VerifyChannel& channel;
    pid_t child;
    ~ChildGuard() {
        channel.close();
        reap_child(child);
    }
};

// Restores the no-yield flag on every way out.
struct NoYield {
    Control& control;
    uint8_t saved;
    explicit NoYield(Control& c) : control(c), saved(c.no_yield) { c.no_yield = 1; }
    ~NoYield() { control.no_yield = saved; }
};

} // namespace

bool verify_native_call(Control& control, NativePath& path, NativeImplementation native) {
    X86& cpu = control.x86;
    Memory& memory = *control.memory;
    const uint32_t esp = cpu.esp;
    const uint32_t return_address = memory.load32(esp);
    const std::vector<Excluded> excluded = {free_stack(control)};

    VerifyChannel channel;
    if (!channel.open()) return run_native_alone(control, path, native);
    // The copy shares every open file with this process; only the guest's own files are put back
    // to where the translated routine found them.
    const DescriptorOffsets offsets = guest_descriptor_offsets();
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        channel.close();
        return run_native_alone(control, path, native);
    }
    if (child == 0) run_child(control, path, channel, esp, return_address, excluded);

    ChildGuard guard{channel, child};
    channel.keep_parent_ends();
    const ChildAnswer answer = read_answer(channel);
    restore_descriptor_offsets(offsets);

    ++path.runs;
    const unsigned long run = static_cast<unsigned long>(path.runs);
    int outcome;
    bool result;
    {
        // Nothing else may change guest memory before it is compared; a declined call's
        // translation stands in for the native implementation under the same rule.
        NoYield hold(control);
        outcome = native(&cpu);
        result = outcome > 0;
        if (outcome == 0) {
            ++path.declined;
            cpu.eip = path.address;
            result = control.run_call();
            memory.store32(esp, return_address);
        }
    }

    const char* not_compared = nullptr;
    if (!answer.answered)
        not_compared = "no answer from the child";
    else if (!answer.returned)
        not_compared = "the original did not return";
    else if (outcome < 0 || !result)
        not_compared = "a transfer";

    std::string registers;
    PageComparison pages;
    size_t pages_compared = 0;
    if (not_compared) {
        ++path.failed;
        std::fprintf(stderr, "%s_VERIFY run=%lu not compared (%s)\n", path.name, run, not_compared);
    } else {
        registers = register_differences(cpu, answer.cpu, true);
        if (!registers.empty()) {
            ++path.register_mismatch;
            std::fprintf(stderr, "%s_VERIFY run=%lu registers native/original:%s\n", path.name, run,
                         registers.c_str());
        }
        const PageHashes mine = hash_pages(memory, excluded);
        pages_compared = mine.size();
        pages = compare_page_hashes(mine, answer.pages);
        if (!pages.differing.empty() || pages.one_side_only) {
            ++path.page_mismatch;
            std::fprintf(stderr, "%s_VERIFY run=%lu pages=%zu differing=%zu committed_in_one_only=%u\n",
                         path.name, run, mine.size(), pages.differing.size(), pages.one_side_only);
            size_t word_lines = 0;
            uint8_t theirs[guest_page_size];
            for (size_t i = 0; i < pages.differing.size() && i < pages_fetched; ++i) {
                const uint32_t page = pages.differing[i];
                std::fprintf(stderr, "%s_VERIFY  page %08x\n", path.name, page);
                if (!fetch_page(channel.requests_out(), channel.data_in(), page, theirs,
                                verify_answer_timeout_ms))
                    break;
                const uint8_t* ours = memory.host(page);
                for (uint32_t offset = 0; offset < guest_page_size && word_lines < word_lines_per_call;
                     offset += 4) {
                    uint32_t native_word, original_word;
                    std::memcpy(&native_word, ours + offset, 4);
                    std::memcpy(&original_word, theirs + offset, 4);
                    if (native_word == original_word || is_excluded(page + offset, excluded)) continue;
                    std::fprintf(stderr, "%s_VERIFY   %08x native=%08x original=%08x\n", path.name,
                                 page + offset, native_word, original_word);
                    ++word_lines;
                }
            }
        }
        if (registers.empty() && pages.differing.empty() && !pages.one_side_only) ++path.identical;
    }

    if (!pages.differing.empty() || !registers.empty() || path.runs % 256 == 0) {
        std::fprintf(stderr,
                     "%s_VERIFY runs=%lu identical=%lu page_mismatch=%lu register_mismatch=%lu failed=%lu "
                     "declined=%lu pages_compared=%zu\n",
                     path.name, run, static_cast<unsigned long>(path.identical),
                     static_cast<unsigned long>(path.page_mismatch),
                     static_cast<unsigned long>(path.register_mismatch),
                     static_cast<unsigned long>(path.failed), static_cast<unsigned long>(path.declined),
                     pages_compared);
        if (path.reporter) {
            std::fprintf(stderr, "%s_PATHS calls=%lu ", path.name, static_cast<unsigned long>(path.calls));
            path.reporter(stderr);
            std::fprintf(stderr, "\n");
        }
    }
    return result;
}

} // namespace dravel
