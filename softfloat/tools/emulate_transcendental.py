#!/usr/bin/env python3
"""Writes softfloat/tests/transcendental_golden.inc: exact results of the x87 transcendental functions for
seeded arguments, computed by a second, independent model of the processor's steps in exact rational
arithmetic (every 67-bit truncation and 64-bit nearest-even rounding done on exact values), at 80-bit
precision, each argument under round-to-nearest and under one directed mode. The test compares the library's
result bits and C1 with these.

The constants, coefficients and tables are read from the library's sources (the tables are checked against
libquadmath by their own test). Run from the repository root:
    python3 softfloat/tools/emulate_transcendental.py
"""
import random
import re
from fractions import Fraction as F
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


# ---- Values ----

def quad(high, low):
    sign = -1 if high >> 63 else 1
    exp = (high >> 48) & 0x7FFF
    if exp == 0 and (high & 0xFFFFFFFFFFFF) == 0 and low == 0:
        return F(0)
    sig = ((high & 0xFFFFFFFFFFFF) | (1 << 48)) << 64 | low
    return sign * F(sig) * F(2) ** (exp - 16383 - 112)


def ext(se, sig):
    sign = -1 if se >> 15 else 1
    exp = se & 0x7FFF
    return sign * F(sig) * F(2) ** (max(exp, 1) - 16383 - 63)


def ilog2(a):
    e = a.numerator.bit_length() - a.denominator.bit_length()
    while F(2) ** e > a:
        e -= 1
    while F(2) ** (e + 1) <= a:
        e += 1
    return e


# The caller's rounding mode, used by the steps that round with it (the last quadruple-precision step and
# the conversion to 80 bits): "n" nearest-even, "d" down, "u" up, "z" toward zero.
MODE = "n"


def rnd(x, p, mode):
    """x rounded to p significant bits in the mode. Returns (value, rounded_up)."""
    if x == 0:
        return x, False
    sign = -1 if x < 0 else 1
    a = abs(x)
    e = ilog2(a)
    scaled = a * F(2) ** (p - 1 - e)
    w = scaled.numerator // scaled.denominator
    rem = scaled - w
    away = (mode == "d" and sign < 0) or (mode == "u" and sign > 0)
    if (mode == "n" and (rem > F(1, 2) or (rem == F(1, 2) and w & 1))) or (away and rem):
        w += 1
    v = F(w) * F(2) ** (e - p + 1)
    return sign * v, v > a


def chop(x):
    return rnd(x, 67, "z")[0]


def ne(x):
    return rnd(rnd(x, 113, "n")[0], 64, "n")[0]


def t64(x):
    return rnd(x, 64, "z")[0]


def final(x):
    return rnd(x, 113, MODE)[0]


def to80(v):
    """The 80-bit result of v (normal range) and C1."""
    r, up = rnd(v, 64, MODE)
    return r, up and r != v


def quad_then_80(x):
    """One quadruple-precision rounding, then the 80-bit one, with C1 cleared before both: a quadruple-precision
    rounding up shows in C1 when the 80-bit conversion is exact."""
    v, up113 = rnd(x, 113, MODE)
    r, up64 = rnd(v, 64, MODE)
    return r, (up64 if r != v else up113)


def bits80(x):
    if x == 0:
        return (0x8000 if x < 0 else 0), 0
    sign = 0x8000 if x < 0 else 0
    a = abs(x)
    e = ilog2(a)
    sig = a * F(2) ** (63 - e)
    assert sig.denominator == 1
    return sign | (e + 16383), int(sig)


# ---- Constants from the sources ----

internal = (ROOT / "transcendental_internal.h").read_text()
C = {}
for name, h, l in re.findall(r"constexpr uint128 (\w+) = q128\(0x([0-9A-F]+)ull, (?:0x)?([0-9A-F]+)(?:ull)?\)", internal):
    C[name] = quad(int(h, 16), int(l, 16))
for name in ("sin_s", "cos_k"):
    block = re.search(name + r"\[6\] = \{(.*?)\};", internal, re.S).group(1)
    C[name] = [quad(int(h, 16), int(l, 16)) for h, l in re.findall(r"q128\(0x([0-9A-F]+)ull, 0x([0-9A-F]+)ull\)", block)]

tables_src = (ROOT / "tables_transcendental.cpp").read_text()
T = {}
for name, body in re.findall(r"const uint64_t (\w+)\[\d+\] = \{(.*?)\};", tables_src, re.S):
    T[name] = [int(v, 16) for v in re.findall(r"0x([0-9A-F]+)ull", body)]


def table(prefix, i):
    return quad(T[prefix + "_high"][i], T[prefix + "_low"][i])


LN2, PI, HALF_PI = C["q_ln2"], C["q_pi"], C["q_half_pi"]
INV_LN2, TWO_INV_LN2 = C["q_inv_ln2"], C["q_two_inv_ln2"]
P = F(0xC90FDAA22168C234 * 4 + 3) * F(2) ** -65


# ---- The processor's steps ----

def f2xm1(x):
    a = abs(x)
    e = ilog2(a)
    if e >= -2:  # 1/4 <= |x| < 1
        sig = int(a * F(2) ** (63 - e))
        x0 = (-1 if x < 0 else 1) * F((sig & 0xF800000000000000) | 0x0400000000000000) * F(2) ** (e - 63)
        idx = (32 if x < 0 else 0) + (16 if e == -2 else 0) + ((sig >> 59) & 15)
        Tv = table("exp2m1_table", idx)
        r = x - x0
        t = ne(LN2 * t64(r))
        w = chop(t * t)
        m = ne(Tv + 1)
        o = chop(w * C["exp2_c7"]); o = ne(C["exp2_c5"] + o); o = chop(w * o); o = ne(C["exp2_c3"] + o)
        o = chop(w * o); odd = chop(t * o)
        ev = chop(w * C["exp2_c6"]); ev = ne(C["exp2_c4"] + ev); ev = chop(w * ev); ev = ne(F(1, 2) + ev)
        even = chop(w * ev)
        p = ne(odd + ne(t + even))
        n = chop(m * p)
        return to80(final(Tv + n))
    f = [None, None, None] + [C["exp2_f%d" % k] for k in range(3, 13)]
    tc = chop(LN2 * x)
    t = ne(LN2 * x)
    w = chop(tc * t)
    h = chop(w * F(1, 2))
    o = chop(w * f[11])
    for k in (9, 7, 5):
        o = ne(f[k] + o); o = chop(w * o)
    o = ne(f[3] + o)
    odd = chop(tc * ne(w * t64(o)))
    ev = chop(w * f[12])
    for k in (10, 8, 6):
        ev = ne(f[k] + ev); ev = chop(w * ev)
    ev = ne(f[4] + ev)
    even = chop(w * ne(w * t64(ev)))
    return to80(final(tc + ne(h + ne(odd + even))))


def fpatan(x, y):
    s = (x < 0) != (y < 0)
    ax, ay = abs(x), abs(y)
    swapped = ax < ay
    L, S = (ay, ax) if swapped else (ax, ay)
    if swapped:
        s = not s
    eL, eS = ilog2(L), ilog2(S)
    L1 = L * F(2) ** -eL
    S1 = S * F(2) ** -eL  # S's significand at exponent 0x3FFF + d
    n = (32 * S1 / L1).numerator // (32 * S1 / L1).denominator
    R = 32 * S1 - n * L1
    if R > L1 / 2:
        R -= L1
        n += 1
    n = min(n, 32)
    sg = -1 if s else 1
    b = {k: C["atan_b%d" % k] for k in range(1, 7)}
    a_ = {k: C["atan_a%d" % k] for k in range(1, 5)}
    if n < 2:
        z = sg * chop(S1 / L1)
        corr = F(0)
        if ilog2(abs(z)) >= 0x3FD7 - 16383:
            q = ne(z * t64(z)); q2 = chop(q * q); z3 = chop(z * q)
            i = chop(q2 * b[5]); i = ne(i + b[3]); i = chop(q2 * i); i = chop(i + b[1])
            j = chop(q2 * b[6]); j = ne(j + b[4]); j = chop(q2 * j); j = chop(j + b[2]); j = chop(j * q)
            corr = chop(z3 * ne(i + j))
        base = z
    else:
        z = chop(R / chop(32 * L1 + chop(S1 * n)))
        q = ne(z * t64(z)); q2 = chop(q * q)
        zs = sg * z
        z3 = chop(zs * q)
        i = chop(q2 * a_[3]); i = chop(a_[1] + i)
        j = chop(q2 * a_[4]); j = ne(a_[2] + j); j = chop(q * j)
        corr = chop(zs + chop(z3 * ne(i + j)))
        base = sg * table("atan_table", n)
    if swapped or x < 0:
        corr = chop(base + corr)
        base = (-1 if y < 0 else 1) * (HALF_PI if swapped else PI)
    return to80(final(base + corr))


def reduce(ax):
    if ilog2(ax) <= -2:
        return 0, False, ax
    k = (ax / P).numerator // (ax / P).denominator
    r = ax - k * P
    refl = False
    if r > P / 2:
        r = P - r
        k += 1
        refl = True
    return k & 3, refl, r


def offset(z):
    e = ilog2(z)
    frac2 = int((z * F(2) ** -e - 1) * 4)  # the two fraction bits below the leading bit
    r0 = (1 + F(frac2, 4) + F(1, 8)) * F(2) ** e
    k = (0 if e == -1 else 4) + frac2
    d = chop(z - r0)
    s = chop(d * d)
    p = C["offset_t4"]
    for c in ("offset_t3", "offset_t2", "offset_t1"):
        p = ne(chop(s * p) + C[c])
    sind = ne(d + chop(chop(s * p) * d))
    c_ = C["offset_u4"]
    for c in ("offset_u3", "offset_u2", "offset_u1"):
        c_ = ne(chop(s * c_) + C[c])
    cosd1 = ne(s * t64(c_))
    return table("sin_table", k), table("cos_table", k), sind, cosd1


def round_sum(base, corr):
    v, up113 = rnd(base + corr, 113, MODE)
    if v != base or corr == 0:
        return quad_then_80(base + corr)
    r, up64 = rnd(base, 64, MODE)
    return r, (up64 if r != base else up113) or ((base < 0) != (corr < 0))


def series(z):
    s = chop(z * t64(z))
    ps = C["sin_s"][5]
    for k in range(4, -1, -1):
        ps = ne(chop(s * ps) + C["sin_s"][k])
    pc = C["cos_k"][5]
    for k in range(4, -1, -1):
        pc = ne(chop(s * pc) + C["cos_k"][k])
    return s, ps, pc


def fsincos(x):
    q, refl, z = reduce(abs(x))
    if ilog2(z) <= -3:
        s, ps, pc = series(z)
        zs = -z if refl else z
        sp = (zs, chop(zs * ne(s * t64(ps))))
        cp = (F(1), chop(s * pc))
    else:
        sr0, cr0, sd, cd1 = offset(z)
        sp = (sr0, chop(chop(cr0 * sd) + chop(sr0 * cd1)))
        if refl:
            sp = (-sp[0], -sp[1])
        cp = (cr0, chop(-chop(sr0 * sd) + chop(cr0 * cd1)))
    if q & 1:
        sp, cp = cp, sp
    if (q >> 1) != (1 if x < 0 else 0):
        sp = (-sp[0], -sp[1])
    if (q & 1) != (q >> 1):
        cp = (-cp[0], -cp[1])
    c = round_sum(*cp)
    s = round_sum(*sp)
    return s[0], c[0], s[1]


def sin_or_cos(x, want_cos):
    sg = 0 if want_cos else (1 if x < 0 else 0)
    q, refl, z = reduce(abs(x))
    qw = q + want_cos
    h = (qw >> 1) & 1
    sine_neg = refl != bool(sg ^ h)
    cos_neg = sg != h
    cosine_like = qw & 1
    if ilog2(z) >= -2:
        sr0, cr0, sd, cd1 = offset(z)
        sign = -1 if (cos_neg if cosine_like else sine_neg) else 1
        sr0, cr0 = sign * sr0, sign * cr0
        if cosine_like:
            base, corr = cr0, chop(chop(sr0 * -sd) + chop(cr0 * cd1))
        else:
            base, corr = sr0, chop(chop(sr0 * cd1) + chop(cr0 * sd))
    else:
        s = chop(z * t64(z))
        s2 = chop(s * t64(s))
        c = C["cos_k"] if cosine_like else C["sin_s"]
        v = chop(s * ne(chop(s2 * ne(chop(s2 * c[4]) + c[2])) + c[0]))
        w = chop(s2 * ne(chop(s2 * ne(chop(s2 * c[5]) + c[3])) + c[1]))
        if cosine_like:
            sign = -1 if cos_neg else 1
            base, corr = sign * F(1), sign * chop(v + w)
        else:
            base = (-1 if sine_neg else 1) * z
            corr = chop(base * ne(v + w))
    return round_sum(base, corr)


def fptan(x):
    q, refl, z = reduce(abs(x))
    if ilog2(z) <= -3:
        s, ps, pc = series(z)
        zs = -z if refl else z
        sn = chop(zs + chop(zs * ne(s * t64(ps))))
        cs = chop(1 + chop(s * pc))
    else:
        sr0, cr0, sd, cd1 = offset(z)
        sn = chop(sr0 + chop(chop(cr0 * sd) + chop(sr0 * cd1)))
        if refl:
            sn = -sn
        cs = chop(cr0 + chop(-chop(sr0 * sd) + chop(cr0 * cd1)))
    if x < 0:
        sn = -sn
    return quad_then_80(-cs / sn if q & 1 else sn / cs)


def log2_by_table(m, k):
    j = int((m - 1) * 32)
    m0 = 1 + F(j, 32) + F(1, 64)
    e = ne(m - m0)
    r = ne(ne(e + e) / ne(m + m0))
    hi = ne(k + quad(T["log2_head_high"][j], 0))
    lead = chop(INV_LN2 * r)
    v = chop(r * r)
    p = ne(chop(v * ne(chop(v * C["log2_l3"]) + C["log2_l2"])) + C["log2_l1"])
    g = ne(lead + chop(chop(v * p) * r))
    return chop(hi + chop(quad(T["log2_tail_high"][j], T["log2_tail_low"][j]) + g))


def log2_near_one(a, b):
    m = {k: C["log2_m%d" % k] for k in range(1, 7)}
    D = chop(chop(TWO_INV_LN2 * a) / b)
    q = ne(D * t64(D))
    q2 = chop(q * q)
    o = chop(q * ne(chop(q2 * ne(chop(q2 * m[5]) + m[3])) + m[1]))
    e = chop(q2 * ne(chop(q2 * ne(chop(q2 * m[6]) + m[4])) + m[2]))
    return chop(D + chop(D * ne(o + e)))


def scale(L, y):
    return quad_then_80(L * y)


def fyl2x(x, y):
    if F(7, 8) < x < F(9, 8):
        return scale(log2_near_one(ne(x - 1), chop(x + 1)), y)
    e = ilog2(x)
    return scale(log2_by_table(x * F(2) ** -e, e), y)


def fyl2xp1(x, y):
    if abs(x) >= F(1, 8):
        w = chop(x + 1)
        e = ilog2(w)
        return scale(log2_by_table(w * F(2) ** -e, e), y)
    if abs(x) >= F(2) ** -70:
        return scale(log2_near_one(x, chop(x + 2)), y)
    return scale(chop(INV_LN2 * x), y)


# ---- Arguments ----

def arg(rng, lo, hi, sign=None):
    s = rng.random() < 0.5 if sign is None else sign
    return (0x8000 if s else 0) | rng.randint(lo, hi), rng.getrandbits(63) | (1 << 63)


def single(result):
    """(value, C1) of a one-result function as a row's (first, second, C1)."""
    return result[0], None, result[1]


def main():
    rng = random.Random(0x7A5C)
    rows = []

    control_words = {"n": 0x037F, "d": 0x077F, "u": 0x0B7F, "z": 0x0F7F}
    directed = ["d", "u", "z"]

    def add(op, a, b, compute):
        global MODE
        for MODE in ("n", directed[len(rows) // 2 % 3]):
            r1, r2, c1 = compute()
            s1, g1 = bits80(r1)
            s2, g2 = bits80(r2) if r2 is not None else (0, 0)
            rows.append(f"    {{Trans::{op}, 0x{control_words[MODE]:04X}, {{0x{a[1]:016X}ull, 0x{a[0]:04X}}}, "
                        f"{{0x{b[1]:016X}ull, 0x{b[0]:04X}}}, {{0x{g1:016X}ull, 0x{s1:04X}}}, "
                        f"{{0x{g2:016X}ull, 0x{s2:04X}}}, {int(c1)}}},")
        MODE = "n"

    zero = (0, 0)
    for _ in range(12):
        for lo, hi in ((0x3FFD, 0x3FFE), (0x3FBB, 0x3FFC), (0x3F00, 0x3FBA)):
            a = arg(rng, lo, hi)
            x = ext(*a)
            if hi <= 0x3FBA:
                add("f2xm1", a, zero, lambda: single(quad_then_80(LN2 * x)))
            else:
                add("f2xm1", a, zero, lambda: single(f2xm1(x)))
    for _ in range(24):
        a = arg(rng, 0x3FF0, 0x4010)
        b = arg(rng, (a[0] & 0x7FFF) - 6, (a[0] & 0x7FFF) + 6)
        add("fpatan", a, b, lambda: single(fpatan(ext(*a), ext(*b))))
    for _ in range(24):
        a = arg(rng, 0x3FC0, 0x4030)
        x = ext(*a)
        add("fsin", a, zero, lambda: single(sin_or_cos(x, 0)))
        add("fcos", a, zero, lambda: single(sin_or_cos(x, 1)))
        add("fsincos", a, zero, lambda: fsincos(x))
        add("fptan", a, zero, lambda: (fptan(x)[0], F(1), fptan(x)[1]))
    for _ in range(16):
        for a in (arg(rng, 0x3C00, 0x4400, False), (0x3FFE, (0x3F << 58 | rng.getrandbits(58)) | 1 << 63),
                  (0x3FFF, rng.getrandbits(59) | 1 << 63)):
            b = arg(rng, 0x3FF0, 0x4010)
            add("fyl2x", a, b, lambda: single(fyl2x(ext(*a), ext(*b))))
        for a in (arg(rng, 0x3FFC, 0x3FFD, False), arg(rng, 0x3FB9, 0x3FFB), arg(rng, 0x3F00, 0x3FB8)):
            b = arg(rng, 0x3FF0, 0x4010)
            add("fyl2xp1", a, b, lambda: single(fyl2xp1(ext(*a), ext(*b))))

    text = ["// Generated by softfloat/tools/emulate_transcendental.py; do not edit by hand.",
            "// {function, control word, a, b, first result, second result (FSINCOS: cosine, FPTAN: 1.0), C1}.",
            ] + rows + [""]
    target = ROOT / "tests" / "transcendental_golden.inc"
    target.write_text("\n".join(text))
    print(f"wrote {target} ({len(rows)} rows)")


if __name__ == "__main__":
    main()
