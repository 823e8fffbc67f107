// SHA-256 blocks through the ARMv8 SHA-2 instructions of the target processor. Compiled only for
// aarch64; Apple's arm64 processors always have them, Linux reports them in the hardware caps.
#include "runtime/sha256/sha256_blocks.h"

#include <arm_neon.h>

#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// Where the compiler targets a processor with SHA-2 already (Apple's arm64) no attribute is needed;
// otherwise only these functions are built for it, and run after the hardware caps say so.
#if defined(__ARM_FEATURE_SHA2)
#define DRAVEL_SHA2_TARGET
#elif defined(__clang__)
#define DRAVEL_SHA2_TARGET __attribute__((target("sha2")))
#else
// GCC's arm_neon.h gives the SHA-2 intrinsics to functions built for the crypto extension as a whole
// (SHA-2 with AES), not to the SHA-2 extension alone.
#define DRAVEL_SHA2_TARGET __attribute__((target("+crypto")))
#endif

namespace dravel::sha256_detail {

bool arm_sha2_available() {
#if defined(__APPLE__)
    return true;
#elif defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
    return false;
#endif
}

DRAVEL_SHA2_TARGET void blocks_arm_sha2(uint32_t state[8], const uint8_t* blocks, size_t count) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; count > 0; --count, blocks += 64) {
        __builtin_prefetch(blocks + prefetch_distance);
        const uint32x4_t abcd_start = abcd, efgh_start = efgh;
        uint32x4_t w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            uint32x4_t& words = w[group & 3];
            uint32x4_t with_constants = vaddq_u32(words, vld1q_u32(round_constants + 4 * group));
            // The words of group + 4 replace these once they have been used.
            if (group < 12)
                words = vsha256su1q_u32(vsha256su0q_u32(words, w[(group + 1) & 3]), w[(group + 2) & 3],
                                        w[(group + 3) & 3]);
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, with_constants);
            efgh = vsha256h2q_u32(efgh, abcd_before, with_constants);
        }
        abcd = vaddq_u32(abcd, abcd_start);
        efgh = vaddq_u32(efgh, efgh_start);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

} // namespace dravel::sha256_detail
