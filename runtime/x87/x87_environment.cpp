// The x87 environment (28 bytes) and state (108 bytes) images in guest memory, in the 32-bit
// protected-mode layout that FNSTENV, FLDENV, FNSAVE and FRSTOR use.
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

namespace dravel::x87 {

namespace {

constexpr uint32_t environment_bytes = 28;
constexpr uint32_t state_bytes = 108;

void put32(uint8_t* image, uint32_t offset, uint32_t value) {
    std::memcpy(image + offset, &value, 4);
}
uint32_t get32(const uint8_t* image, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, image + offset, 4);
    return value;
}

void write_environment(const X86* x, uint8_t* image) {
    put32(image, 0, 0xFFFF0000u | x->cw);
    put32(image, 4, 0xFFFF0000u | (x->sw & 0xC7FFu) | (x->top & 7) << 11);
    put32(image, 8, 0xFFFF0000u | x->tag);
    put32(image, 12, x->fip);
    put32(image, 16, x->fcs | uint32_t(x->fop) << 16);
    put32(image, 20, x->fdp);
    put32(image, 24, x->fds);
}

void read_environment(X86* x, const uint8_t* image) {
    const uint32_t status = get32(image, 4);
    x->cw = uint16_t(get32(image, 0));
    x->top = (status >> 11) & 7;
    x->tag = uint16_t(get32(image, 8));
    x->fip = get32(image, 12);
    const uint32_t selector = get32(image, 16);
    x->fcs = uint16_t(selector);
    x->fop = uint16_t((selector >> 16) & 0x7FF);
    x->fdp = get32(image, 20);
    x->fds = uint16_t(get32(image, 24));
    // ES and B summarise the flags the image unmasks, whatever the image says of them, as the unit
    // recomputes them when it loads the word.
    x->sw = uint16_t(status & 0x477F);
    refresh_pending(x);
}

} // namespace

} // namespace dravel::x87

namespace x87 = dravel::x87;

extern "C" {

void x87_fnstenv(X86* x, uint32_t address) {
    uint8_t image[x87::environment_bytes];
    x87::write_environment(x, image);
    x87::write_guest(x, address, image, sizeof image);
    // With every exception masked nothing is pending, and the summary bits go with it.
    x->cw |= x87::sw_exceptions;
    x->pending = 0;
    x->sw &= uint16_t(~(x87::sw_busy | x87::sw_summary));
}

void x87_fldenv(X86* x, uint32_t address) {
    uint8_t image[x87::environment_bytes];
    x87::read_guest(address, image, sizeof image);
    x87::read_environment(x, image);
}

void x87_fnsave(X86* x, uint32_t address) {
    uint8_t image[x87::state_bytes];
    x87::write_environment(x, image);
    for (unsigned i = 0; i < 8; ++i)
        x87::store80(image + x87::environment_bytes + 10 * i, x87::value_at(x, i));
    x87::write_guest(x, address, image, sizeof image);
    x->top = 0;
    x->cw = 0x037F;
    x->sw = 0;
    x->tag = 0xFFFF;
    x->pending = 0;
    x->fop = x->fcs = x->fds = 0;
    x->fip = x->fdp = 0;
}

void x87_frstor(X86* x, uint32_t address) {
    uint8_t image[x87::state_bytes];
    x87::read_guest(address, image, sizeof image);
    x87::read_environment(x, image);
    for (unsigned i = 0; i < 8; ++i) {
        const dravel::extFloat80M v = x87::load80(image + x87::environment_bytes + 10 * i);
        X87Register& r = x->st[x87::physical(x, i)];
        r.significand = v.significand;
        r.sign_exponent = v.sign_exponent;
    }
}
}
