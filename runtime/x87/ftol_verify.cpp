// The verify mode of the inlined float-to-integer conversion: the game module runs its inlined form
// and then the guest C runtime's _ftol from the same state, and the two outcomes are compared field by
// field. Counters go to standard error periodically and once at exit.
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dravel::x87 {

namespace {

constexpr uint32_t watched_bytes = 20;
constexpr uint64_t report_interval = 262144;
// An entry starts only while fewer than 448 characters are used, which leaves at least 65 bytes
// for it and the terminator. The longest, a significand, needs 45 characters.
constexpr size_t text_size = 512;
constexpr size_t text_budget = 448;
constexpr uint64_t printed_mismatches = 16;

// Shared by all threads, whereas the state of a conversion in progress is kept per thread.
std::atomic<uint64_t> calls{0}, compared{0}, mismatches{0};
std::once_flag exit_report;

// One conversion in progress: the state at begin, then the inlined form's outcome. phase is 1 only
// between the inline step and the end step.
struct VerifyState {
    X86 snapshot;
    X86 inlined;
    uint8_t before[watched_bytes];
    uint8_t after_inline[watched_bytes];
    uint8_t phase = 0;
};
thread_local VerifyState state;

void print_counters() {
    std::fprintf(stderr, "FTOL_VERIFY calls=%lu compared=%lu mismatches=%lu\n", (unsigned long)calls.load(),
                 (unsigned long)compared.load(), (unsigned long)mismatches.load());
}

// The differences, each " name=inline/routine", while the text has room.
class Differences {
  public:
    void field(const char* name, uint64_t inlined, uint64_t routine) {
        if (inlined == routine) return;
        // Set before the room check, so a difference that no longer fits in the text still makes a
        // mismatch.
        any_ = true;
        if (used_ >= text_budget) return;
        const int n = std::snprintf(text_ + used_, text_size - used_, " %s=%llx/%llx", name,
                                    (unsigned long long)inlined, (unsigned long long)routine);
        // snprintf returns the length it wanted, not what it wrote; the cap keeps text_size -
        // used_ from wrapping around.
        if (n > 0) used_ = std::min(text_size - 1, used_ + size_t(n));
    }
    bool any() const { return any_; }
    const char* text() const { return text_; }

  private:
    char text_[text_size] = {};
    size_t used_ = 0;
    bool any_ = false;
};

} // namespace

} // namespace dravel::x87

namespace x87 = dravel::x87;

extern "C" {

void x87f_ftol_verify_begin(X86* x) {
    // Registered on the first call, so a run without conversions prints no counters at exit.
    std::call_once(x87::exit_report, [] { std::atexit(x87::print_counters); });
    if ((x87::calls.fetch_add(1) + 1) % x87::report_interval == 0) x87::print_counters();
    x87::VerifyState& s = x87::state;
    s.snapshot = *x;
    x87::read_guest(x->esp - x87::watched_bytes, s.before, x87::watched_bytes);
    // Drops a conversion left unfinished on this thread, so that its old outcome is not compared.
    s.phase = 0;
}

void x87f_ftol_verify_inline(X86* x) {
    x87::VerifyState& s = x87::state;
    s.inlined = *x;
    // Taken from the snapshot's esp, since the inlined form may have moved the live one. The end
    // step reads the same addresses.
    const uint32_t below = s.snapshot.esp - x87::watched_bytes;
    x87::read_guest(below, s.after_inline, x87::watched_bytes);
    // Registers and stack bytes both go back, otherwise bytes the inlined form left behind could
    // pass for the routine's own.
    x87::write_guest(x, below, s.before, x87::watched_bytes);
    *x = s.snapshot;
    s.phase = 1;
}

void x87f_ftol_verify_end(X86* x) {
    x87::VerifyState& s = x87::state;
    // An end step without its inline step, or a second one in a row, has nothing to compare and is
    // not counted.
    if (s.phase != 1) return;
    s.phase = 0;
    x87::compared.fetch_add(1);
    const X86& in = s.inlined;
    const X86& routine = *x;
    x87::Differences d;
    const uint32_t X86::*const general[] = {&X86::eax, &X86::ecx, &X86::edx, &X86::ebx,
                                            &X86::esp, &X86::ebp, &X86::esi, &X86::edi};
    // Same order as the member pointers above, as one index serves both arrays.
    const char* const general_names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (unsigned i = 0; i < 8; ++i)
        d.field(general_names[i], in.*general[i], routine.*general[i]);
    // Registers are compared by their place in the array, not relative to top. A form that leaves
    // the right value in ST(0) but a different top therefore shows up as a difference.
    for (unsigned i = 0; i < 8; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "st%u.signif", i);
        d.field(name, in.st[i].significand, routine.st[i].significand);
        std::snprintf(name, sizeof name, "st%u.signExp", i);
        d.field(name, in.st[i].sign_exponent, routine.st[i].sign_exponent);
    }
    d.field("eip", in.eip, routine.eip);
    d.field("cf", in.cf, routine.cf);
    d.field("zf", in.zf, routine.zf);
    d.field("sf", in.sf, routine.sf);
    d.field("of", in.of, routine.of);
    d.field("pf", in.pf, routine.pf);
    d.field("af", in.af, routine.af);
    d.field("df", in.df, routine.df);
    d.field("eflags", in.eflags, routine.eflags);
    d.field("top", in.top, routine.top);
    d.field("cw", in.cw, routine.cw);
    d.field("sw", in.sw, routine.sw);
    d.field("tag", in.tag, routine.tag);
    d.field("pending", in.pending, routine.pending);
    d.field("fop", in.fop, routine.fop);
    d.field("fcs", in.fcs, routine.fcs);
    d.field("fds", in.fds, routine.fds);
    d.field("fip", in.fip, routine.fip);
    d.field("fdp", in.fdp, routine.fdp);
    d.field("mxcsr", in.mxcsr, routine.mxcsr);
    d.field("fs", in.fs, routine.fs);
    d.field("source", in.source, routine.source);
    d.field("depth", in.depth, routine.depth);
    // The routine runs longer than the inlined form; only a budget it could not have reached counts.
    const int64_t spent_inline = int64_t(in.budget) - int64_t(s.snapshot.budget);
    if (int64_t(routine.budget) >= spent_inline) d.field("budget", in.budget, routine.budget);
    uint8_t after_routine[x87::watched_bytes];
    x87::read_guest(s.snapshot.esp - x87::watched_bytes, after_routine, x87::watched_bytes);
    // Runs from the lowest address up: distance 20 is index 0 and distance 8 is index 12. Stopping
    // at 1 keeps the unsigned counter from wrapping.
    for (uint32_t distance = x87::watched_bytes; distance >= 1; --distance) {
        char name[24];
        std::snprintf(name, sizeof name, "[esp-%u]", distance);
        const uint32_t i = x87::watched_bytes - distance;
        d.field(name, s.after_inline[i], after_routine[i]);
    }
    if (!d.any()) return;
    // fetch_add gives the count before this mismatch, so 0 to 15 print and later ones are only
    // counted. Threads that collide here still get distinct numbers.
    if (x87::mismatches.fetch_add(1) < x87::printed_mismatches) {
        // ST(0) comes from the snapshot because the conversion pops its operand; this is the input
        // that produced the mismatch.
        const X87Register& st0 = s.snapshot.st[s.snapshot.top & 7];
        std::fprintf(stderr, "FTOL_VERIFY_MISMATCH return=%08x st0=%04x:%016llx run/routine:%s\n",
                     routine.eip, st0.sign_exponent, (unsigned long long)st0.significand, d.text());
    }
}
}
