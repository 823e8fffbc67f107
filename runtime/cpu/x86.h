// The guest register file. Generated code and the native replacements address its fields by
// offset, so the layout below is an interface and never changes.
#pragma once

#include <cstddef>
#include <cstdint>

// One x87 data register: the 80-bit value and six unused bytes.
struct X87Register {
    uint64_t significand;   // explicit integer bit 63
    uint16_t sign_exponent; // sign in bit 15
    uint8_t unused[6];
};

struct X86 {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
    // The guest address being entered or continued.
    uint32_t eip;
    // The seven arithmetic and direction flags, each 0 or 1.
    uint32_t cf, zf, sf, of, pf, af, df;
    // Every other EFLAGS bit; the positions of the seven above and bit 1 are ignored here.
    uint32_t eflags;
    uint32_t reserved68;
    // By physical register number, not by stack position: ST(i) is st[(top + i) & 7].
    X87Register st[8];
    uint32_t top;
    uint16_t cw;
    uint16_t sw; // TOP bits 11-13 kept at 0; TOP lives in top
    uint16_t tag;
    uint16_t pending; // sw & ~cw & 0x3F after every x87 operation
    uint16_t fop, fcs, fds;
    uint16_t reserved218;
    uint32_t fip, fdp;
    uint32_t mxcsr;
    // Guest address of the thread's TEB; FS:[0] is the exception registration head.
    uint32_t fs;
    uint32_t xmm[8][4]; // lane 0 first
    uint16_t cs, ds;
    // Guest address of the instruction whose translation runs, reported as source_pc.
    uint32_t source;
    uint32_t budget;
    uint32_t depth;
    uint32_t reserved380;
};

static_assert(sizeof(X87Register) == 16);
static_assert(sizeof(X86) == 384);
static_assert(offsetof(X86, eax) == 0 && offsetof(X86, ecx) == 4 && offsetof(X86, edx) == 8);
static_assert(offsetof(X86, ebx) == 12 && offsetof(X86, esp) == 16 && offsetof(X86, ebp) == 20);
static_assert(offsetof(X86, esi) == 24 && offsetof(X86, edi) == 28 && offsetof(X86, eip) == 32);
static_assert(offsetof(X86, cf) == 36 && offsetof(X86, zf) == 40 && offsetof(X86, sf) == 44);
static_assert(offsetof(X86, of) == 48 && offsetof(X86, pf) == 52 && offsetof(X86, af) == 56);
static_assert(offsetof(X86, df) == 60 && offsetof(X86, eflags) == 64 && offsetof(X86, reserved68) == 68);
static_assert(offsetof(X86, st) == 72 && offsetof(X86, st[1]) == 88 && offsetof(X86, st[7]) == 184);
static_assert(offsetof(X87Register, significand) == 0 && offsetof(X87Register, sign_exponent) == 8);
static_assert(offsetof(X86, top) == 200 && offsetof(X86, cw) == 204 && offsetof(X86, sw) == 206);
static_assert(offsetof(X86, tag) == 208 && offsetof(X86, pending) == 210 && offsetof(X86, fop) == 212);
static_assert(offsetof(X86, fcs) == 214 && offsetof(X86, fds) == 216 && offsetof(X86, reserved218) == 218);
static_assert(offsetof(X86, fip) == 220 && offsetof(X86, fdp) == 224 && offsetof(X86, mxcsr) == 228);
static_assert(offsetof(X86, fs) == 232 && offsetof(X86, xmm) == 236 && offsetof(X86, xmm[7]) == 348);
static_assert(offsetof(X86, cs) == 364 && offsetof(X86, ds) == 366 && offsetof(X86, source) == 368);
static_assert(offsetof(X86, budget) == 372 && offsetof(X86, depth) == 376 &&
              offsetof(X86, reserved380) == 380);

// The architectural EFLAGS value of the register file.
inline uint32_t x86_get_eflags(const X86* x) {
    return (x->eflags & ~0x0CD7u) | x->cf | x->pf << 2 | x->af << 4 | x->zf << 6 | x->sf << 7 | x->df << 10 |
           x->of << 11 | 2u;
}

// The x87 control word and flags a thread of the game starts with, the process's first one as any
// other: extended precision, every exception masked, interrupts on, ZF and PF set.
inline void x86_set_start_state(X86& x) {
    x.cw = 0x027F;
    x.eflags = 0x202;
    x.zf = x.pf = 1;
    x.cf = x.sf = x.of = x.af = x.df = 0;
}
