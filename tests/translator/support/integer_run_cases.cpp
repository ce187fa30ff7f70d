// The programs of the integer instruction families with their reference models.
#include "tests/translator/support/integer_reference.h"

#include <string>

namespace Corvane::Graphics::Shader::Testing::IntegerReference
{

namespace
{

// Writes decimal, also for values given in hex: 0x1A becomes "26". It takes an int, so callers
// cast their unsigned selectors.
std::string Num(int value)
{
    return std::to_string(value);
}

} // namespace

std::vector<RunCase> ArithmeticCases()
{
    std::vector<RunCase> cases = {
        {"iadd", "IADD R3, R0, R1", [](u32 a, u32 b, u32) { return a + b; }},
        {"iadd negating b", "IADD.Bits(48,2)=1 R3, R0, R1",
         [](u32 a, u32 b, u32) { return a - b; }},
        {"iadd negating a", "IADD.Bits(48,2)=2 R3, R0, R1",
         [](u32 a, u32 b, u32) { return b - a; }},
        {"iadd mode 3 adds plainly", "IADD.Bits(48,2)=3 R3, R0, R1",
         [](u32 a, u32 b, u32) { return a + b; }},
        {"iadd immediate sign-extended", "IADD R3, R0, -5", [](u32 a, u32, u32) { return a - 5; }},
        {"iadd32i", "IADD32I R3, R0, 0x89ABCDEF", [](u32 a, u32, u32) { return a + 0x89ABCDEFu; }},
        {"iadd flags", "IADD.WriteCC R4, R0, R1\nP2R.Ccpr R3, RZ, 0xF",
         [](u32 a, u32 b, u32) { return AddFlags(a, b, false); }},
        {"iadd flags with the zero register as destination",
         "IADD.WriteCC RZ, R0, R1\nP2R.Ccpr R3, RZ, 0xF",
         [](u32 a, u32 b, u32) { return AddFlags(a, b, false); }},
        {"iadd.x adds the carry", "IADD.WriteCC RZ, R0, R1\nIADD.X R3, R2, RZ",
         [](u32 a, u32 b, u32 c) { return c + High(u64{a} + b); }},
        {"64-bit add: high word", "IADD.WriteCC R4, R0, R1\nIADD.X R3, R2, R0",
         [](u32 a, u32 b, u32 c) { return High(Pair(c, a) + Pair(a, b)); }},
        {"64-bit add: flags",
         "IADD.WriteCC R4, R0, R1\nIADD.X.WriteCC R5, R2, R0\nP2R.Ccpr R3, RZ, 0xF",
         [](u32 a, u32 b, u32 c) {
             // The carry out of the low words: a = 0xFFFFFFFF and b = 1 add up to 0x100000000,
             // whose high word is 1.
             const bool carry = High(u64{a} + b) != 0;
             // The zero flag covers all 64 bits, so the low sum goes in as zeroIn. With a =
             // 0xFFFFFFFF, b = 1 and c = 0, the high sum 0 + 0xFFFFFFFF + 1 is zero with a carry
             // and the low sum is zero too, which gives flags 1 | 4 = 5.
             return AddFlags(c, a, carry, a + b == 0);
         }},
        {"iadd3", "IADD3 R3, R0, R1, R2", [](u32 a, u32 b, u32 c) { return a + b + c; }},
        {"iadd3 negations", "IADD3.NegA.NegC R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return b - a - c; }},
        {"iadd3 halves and left shift",
         "IADD3.Bits(35,2)=1.Bits(33,2)=2.Bits(37,2)=2 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return (((a & 0xFFFF) + (b >> 16)) << 16) + c; }},
        {"iadd3 right shift", "IADD3.Bits(37,2)=1 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return ((a + b) >> 16) + c; }},
        {"imad", "IMAD R3, R0, R1, R2", [](u32 a, u32 b, u32 c) { return a * b + c; }},
        {"imad negating the product", "IMAD.Bits(51,2)=2 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return c - a * b; }},
        {"imad negating c", "IMAD.Bits(51,2)=1 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return a * b - c; }},
        {"imad high signed", "IMAD.Hilo.ASigned.BSigned R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return High(Product(a, true, b, true)) + c; }},
        {"imul high unsigned", "IMUL.Hilo R3, R0, R1",
         [](u32 a, u32 b, u32) { return High(Product(a, false, b, false)); }},
        {"imul high a signed", "IMUL.Hilo.ASigned R3, R0, R1",
         [](u32 a, u32 b, u32) { return High(Product(a, true, b, false)); }},
        {"imul high b signed", "IMUL.Hilo.BSigned R3, R0, R1",
         [](u32 a, u32 b, u32) { return High(Product(a, false, b, true)); }},
        {"imad32i adds its destination", "MOV R3, R2\nIMAD32I R3, R0, 0x10001",
         [](u32 a, u32, u32 c) { return a * 0x10001u + c; }},
        {"iscadd", "ISCADD.Bits(39,5)=4 R3, R0, R1",
         [](u32 a, u32 b, u32) { return (a << 4) + b; }},
        {"iscadd negating the scaled", "ISCADD.Bits(39,5)=3.Bits(48,2)=2 R3, R0, R1",
         [](u32 a, u32 b, u32) { return b - (a << 3); }},
        {"iscadd flags", "ISCADD.Bits(39,5)=1.WriteCC R4, R0, R1\nP2R.Ccpr R3, RZ, 0xF",
         [](u32 a, u32 b, u32) { return AddFlags(a << 1, b, false); }},
        {"lea", "LEA.Bits(39,5)=2 R3, PT, R0, R1", [](u32 a, u32 b, u32) { return (a << 2) + b; }},
        {"lea negated", "LEA.Bits(39,5)=2.NegA R3, PT, R0, R1",
         [](u32 a, u32 b, u32) { return b - (a << 2); }},
        {"xmad", "XMAD R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return (a & 0xFFFF) * (b & 0xFFFF) + c; }},
        {"xmad high halves signed", "XMAD.HiloA.HiloB.ASigned.BSigned R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) {
             // The signed shift brings the upper half down with its sign, and the casts make the
             // product and the sum unsigned, where wrapping is defined. For a = 0xFFFFFFFE and b =
             // 0x80000000 the halves are -1 and -32768, so the product is 0x8000.
             return static_cast<u32>(S(a) >> 16) * static_cast<u32>(S(b) >> 16) + c;
         }},
        {"xmad low halves signed", "XMAD.ASigned.BSigned R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) {
             // The product of two 16-bit values fits an s32, the largest being 32768 * 32768 =
             // 2^30. It becomes unsigned before c is added, since that sum may wrap.
             return static_cast<u32>(s32{static_cast<int16_t>(a)} * static_cast<int16_t>(b)) + c;
         }},
        {"xmad psl chi", "XMAD.Psl.Bits(50,3)=2 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return ((a & 0xFFFF) * (b & 0xFFFF) << 16) + (c >> 16); }},
        {"xmad clo", "XMAD.Bits(50,3)=1 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return (a & 0xFFFF) * (b & 0xFFFF) + (c & 0xFFFF); }},
        {"xmad cbcc", "XMAD.HiloA.Bits(50,3)=4 R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) { return (a >> 16) * (b & 0xFFFF) + c + (b << 16); }},
        {"xmad merge", "XMAD.Mrg R3, R0, R1, R2",
         [](u32 a, u32 b, u32 c) {
             // The low half of the sum stays and the low half of b goes above it: a = 2, b = 7 and
             // c = 1 give 0x0007000F.
             return (((a & 0xFFFF) * (b & 0xFFFF) + c) & 0xFFFF) | b << 16;
         }},
        {"xmad immediate", "XMAD R3, R0, 0xFFFF, R2",
         [](u32 a, u32, u32 c) { return (a & 0xFFFF) * 0xFFFFu + c; }},
        {"xmad flags", "XMAD.WriteCC R4, R0, R1, R2\nP2R.Ccpr R3, RZ, 0xF",
         [](u32 a, u32 b, u32 c) { return AddFlags((a & 0xFFFF) * (b & 0xFFFF), c, false); }},
    };
    // The 64-bit shift of c:a by 0 to 31, plus b, as LEA.HI computes it.
    for (int shift : {0, 1, 8, 31}) {
        // The lambda copies shift, as it outlives the loop. With shift 8, a = 0x12345678, b = 2
        // and c = 1, the high word of the shifted pair is 0x112 and the result 0x114.
        cases.push_back({"lea.hi shift " + Num(shift),
                         "LEA.HI.Bits(28,5)=" + Num(shift) + " R3, PT, R0, R1, R2",
                         [shift](u32 a, u32 b, u32 c) { return High(Pair(c, a) << shift) + b; }});
        // The whole shifted pair is negated, so a nonzero low word borrows from the high one: a =
        // 1 and c = 0 with shift 0 give 0xFFFFFFFF + b, not b.
        cases.push_back(
            {"lea.hi negated shift " + Num(shift),
             "LEA.HI.NegA.Bits(28,5)=" + Num(shift) + " R3, PT, R0, R1, R2",
             [shift](u32 a, u32 b, u32 c) { return High(0 - (Pair(c, a) << shift)) + b; }});
    }
    return cases;
}

// Runs the eight integer conditions, unsigned and signed, through ISETP, ICMP and ISET, which
// makes 48 programs. A fixed list of logic and minimum or maximum programs follows, then LOP3 with
// a choice of truth tables.
std::vector<RunCase> ComparisonAndLogicCases()
{
    std::vector<RunCase> cases;
    for (int cond = 0; cond < 8; cond++) {
        for (bool isSigned : {false, true}) {
            const std::string sign = isSigned ? ".Signed" : "";
            // The three programs below share this modifier text; condition 3 signed reads
            // ".Bits(49,3)=3.Signed".
            const std::string field = ".Bits(49,3)=" + Num(cond) + sign;
            cases.push_back({"isetp condition " + Num(cond) + sign,
                             "ISETP" + field + " P0, P1, R0, R1, PT\nP2R R3, RZ, 0x3",
                             [cond, isSigned](u32 a, u32 b, u32) {
                                 const bool r = Compare(cond, a, b, isSigned);
                                 // P0 holds the result and P1 its complement, which P2R packs into
                                 // bits 0 and 1. True reads as 1 and false as 2, so a program that
                                 // fails to write either predicate can be told apart.
                                 return u32{r} | u32{!r} << 1;
                             }});
            cases.push_back({"icmp condition " + Num(cond) + sign,
                             "ICMP" + field + " R3, R0, R1, R2",
                             [cond, isSigned](u32 a, u32 b, u32 c) {
                                 // ICMP compares c with zero and uses the answer to choose between
                                 // a and b. Condition 1 with c = 0x80000000 picks a when signed,
                                 // but b when unsigned, as no unsigned value is below zero.
                                 return Compare(cond, c, 0, isSigned) ? a : b;
                             }});
            cases.push_back({"iset condition " + Num(cond) + sign,
                             "ISET" + field + " R3, R0, R1, PT",
                             [cond, isSigned](u32 a, u32 b, u32) {
                                 // Without BVal a true result is all ones, not the float 1.0 of
                                 // the iset.bf case below.
                                 return Bool(Compare(cond, a, b, isSigned));
                             }});
        }
    }
    // 0x3F800000 is the float 1.0, which is neither zero nor negative, so the flags case expects 0
    // for true and the zero flag, 1, for false. In the case with a predicate, P2 is or-ed into
    // both the result and its complement, so c = 0 sets both bits and gives 3.
    const std::vector<RunCase> fixed = {
        {"iset.bf", "ISET.BVal.Bits(49,3)=1 R3, R0, R1, PT",
         [](u32 a, u32 b, u32) { return a < b ? 0x3F800000u : 0; }},
        {"iset.bf flags", "ISET.BVal.WriteCC.Bits(49,3)=1 R4, R0, R1, PT\nP2R.Ccpr R3, RZ, 0x3",
         [](u32 a, u32 b, u32) { return a < b ? 0u : 1u; }},
        {"isetp or with a predicate",
         "ISETP.Bits(49,3)=2 P2, PT, R2, RZ, PT\n"
         "ISETP.Bits(49,3)=1.Bits(45,2)=1 P0, P1, R0, R1, P2\nP2R R3, RZ, 0x3",
         [](u32 a, u32 b, u32 c) { return u32{a < b || c == 0} | u32{!(a < b) || c == 0} << 1; }},
        {"lop and", "LOP R3, PT, R0, R1", [](u32 a, u32 b, u32) { return a & b; }},
        {"lop or inverted a", "LOP.Bits(41,2)=1.NegA R3, PT, R0, R1",
         [](u32 a, u32 b, u32) { return ~a | b; }},
        {"lop xor", "LOP.Bits(41,2)=2 R3, PT, R0, R1", [](u32 a, u32 b, u32) { return a ^ b; }},
        {"lop pass not b", "LOP.Bits(41,2)=3.NegB R3, PT, R0, R1",
         [](u32, u32 b, u32) { return ~b; }},
        {"lop zero predicate", "LOP.Bits(44,2)=2 R4, P0, R0, R1\nP2R R3, RZ, 0x1",
         [](u32 a, u32 b, u32) { return u32{(a & b) == 0}; }},
        {"lop32i", "LOP32I.Bits(53,2)=2 R3, R0, 0xF0F0F0F0",
         [](u32 a, u32, u32) { return a ^ 0xF0F0F0F0u; }},
        {"lop flags", "LOP.Bits(41,2)=1.WriteCC R4, PT, R0, R1\nP2R.Ccpr R3, RZ, 0x3",
         [](u32 a, u32 b, u32) { return u32{(a | b) == 0} | u32{S(a | b) < 0} << 1; }},
        {"imnmx signed minimum", "IMNMX.Signed R3, R0, R1, PT",
         [](u32 a, u32 b, u32) { return S(a) < S(b) ? a : b; }},
        {"imnmx unsigned maximum", "IMNMX R3, R0, R1, !PT",
         [](u32 a, u32 b, u32) { return a > b ? a : b; }},
    };
    cases.insert(cases.end(), fixed.begin(), fixed.end());
    // Bit a * 4 + b * 2 + c of the table is the result for those input bits. So 0xF0 copies a,
    // 0x3C is a ^ b, 0x96 is a ^ b ^ c, 0xE8 is the majority, 0xCA picks b or c by a, and 0x00 and
    // 0xFF are constant.
    for (int table : {0x00, 0x0F, 0x1A, 0x3C, 0x96, 0xAC, 0xCA, 0xE8, 0xF0, 0xFF, 0x5B, 0x81}) {
        cases.push_back({"lop3 table " + Num(table),
                         "LOP3.Bits(28,8)=" + Num(table) + " R3, PT, R0, R1, R2",
                         [table](u32 a, u32 b, u32 c) { return Lop3(table, a, b, c); }});
    }
    return cases;
}

// Covers moves, the packing of predicates and flags, and shifts. The shift counts come from the
// shared inputs and go well past 31, where a C++ shift of a u32 is undefined, so each model with a
// count in b masks it, clamps it or answers 0 before it shifts.
std::vector<RunCase> MoveAndShiftCases()
{
    // In the R2P and P2R programs, Bits(41,2) picks the byte of the register that is read or
    // written. At 1, R2P takes its predicates from bit 8 up, so a = 0x12345678 reads back as 0x56.
    // At 2, P2R writes from bit 16 up, so a = 0x1F and b = 0 with mask 0x0F give 0x000F0000.
    std::vector<RunCase> cases = {
        {"mov", "MOV R3, R1", [](u32, u32 b, u32) { return b; }},
        // The attribute address of a patch and the stage buffer entry, as the compute stage
        // sees them: an offset added, a copy.
        {"al2p adds its offset", "AL2P.Bits(20,11)=0x7F0 R3, R0",
         [](u32 a, u32, u32) { return a + 0x7F0; }},
        {"isberd copies", "ISBERD R3, R1", [](u32, u32 b, u32) { return b; }},
        {"mov immediate is not sign-extended", "MOV R3, 0xFFFFF",
         [](u32, u32, u32) { return 0xFFFFFu; }},
        {"sel immediate is sign-extended", "SEL R3, R0, 0xFFFFF, !PT",
         [](u32, u32, u32) { return 0xFFFFFFFFu; }},
        {"sel", "ISETP.Bits(49,3)=2 P0, PT, R2, RZ, PT\nSEL R3, R0, R1, P0",
         [](u32 a, u32 b, u32 c) { return c == 0 ? a : b; }},
        {"r2p then p2r", "R2P.Bits(41,2)=1 R0, 0x7F\nP2R R3, RZ, 0x7F",
         [](u32 a, u32, u32) { return a >> 8 & 0x7F; }},
        {"r2p with a mask keeps the others",
         "R2P R1, 0x7F\nR2P.Bits(41,2)=1 R0, 0x05\nP2R R3, RZ, 0x7F",
         [](u32 a, u32 b, u32) { return (b & 0x7A) | (a >> 8 & 0x05); }},
        {"p2r keeps the base outside the mask", "R2P R0, 0x7F\nP2R.Bits(41,2)=2 R3, R1, 0x0F",
         [](u32 a, u32 b, u32) { return (b & ~0x0F0000u) | (a & 0x0F) << 16; }},
        {"r2p and p2r of the flags",
         "R2P.Ccpr.Bits(41,2)=3 R0, 0xF\nP2R.Ccpr.Bits(41,2)=1 R3, R1, 0xF",
         [](u32 a, u32 b, u32) { return (b & ~0xF00u) | (a >> 24 & 0xF) << 8; }},
        {"psetp",
         "ISETP.Bits(49,3)=2 P0, PT, R0, RZ, PT\nISETP.Bits(49,3)=2 P1, PT, R1, RZ, PT\n"
         "PSETP.Bits(12,3)=0.Bits(29,3)=1.Bits(24,2)=1 P2, P3, PT\nP2R R3, RZ, 0xC",
         [](u32 a, u32 b, u32) {
             // The two ISETPs leave a == 0 in P0 and b == 0 in P1, and PSETP joins them with or.
             const bool r = a == 0 || b == 0;
             // The results are in P2 and P3, and P2R keeps each predicate at its own bit, so true
             // reads as 4 and false as 8.
             return u32{r} << 2 | u32{!r} << 3;
         }},
        {"pset.bf",
         "ISETP.Bits(49,3)=2 P0, PT, R0, RZ, PT\nISETP.Bits(49,3)=2 P1, PT, R1, RZ, PT\n"
         "PSET.BVal.Bits(12,3)=0.Bits(29,3)=1.Bits(24,2)=2 R3, PT",
         [](u32 a, u32 b, u32) { return (a == 0) != (b == 0) ? 0x3F800000u : 0; }},
        {"shl", "SHL R3, R0, R1", [](u32 a, u32 b, u32) { return b < 32 ? a << b : 0; }},
        {"shl wrapping", "SHL.M R3, R0, R1", [](u32 a, u32 b, u32) { return a << (b & 31); }},
        {"shr", "SHR R3, R0, R1", [](u32 a, u32 b, u32) { return b < 32 ? a >> b : 0; }},
        {"shr signed", "SHR.Signed R3, R0, R1",
         [](u32 a, u32 b, u32) { return static_cast<u32>(S(a) >> (b < 32 ? b : 31)); }},
        {"shr signed wrapping", "SHR.Signed.M R3, R0, R1",
         [](u32 a, u32 b, u32) { return static_cast<u32>(S(a) >> (b & 31)); }},
        {"shr bit-reversed", "SHR.Brev.M R3, R0, R1",
         [](u32 a, u32 b, u32) {
             // Bit i moves to bit 31 - i before the shift: a = 1 becomes 0x80000000, and b = 31
             // brings it back down to 1.
             u32 r = 0;
             for (int i = 0; i < 32; i++) {
                 r |= (a >> i & 1) << (31 - i);
             }
             return r >> (b & 31);
         }},
    };
    // Two directions, four modes and wrapping on or off make 16 programs, with the count taken
    // from R1.
    for (bool left : {true, false}) {
        for (int mode = 0; mode < 4; mode++) {
            for (bool wrap : {false, true}) {
                const std::string name = std::string("shf.") + (left ? "l" : "r") + " mode " +
                                         Num(mode) + (wrap ? " wrapping" : "");
                const std::string program = std::string("SHF.") + (left ? "L" : "R") +
                                            ".Bits(37,2)=" + Num(mode) + (wrap ? ".M" : "") +
                                            " R3, R0, R1, R2";
                cases.push_back({name, program, [=](u32 a, u32 b, u32 c) {
                                     // Here a is the low word, b the count and c the high word.
                                     // Modes 0 and 1 share the 32-bit model, modes 2 and 3 shift
                                     // the 64-bit pair, and mode 3 keeps the sign on the way
                                     // right. A left shift returns the high word: a = 0x80000000,
                                     // c = 1 and a count of 8 give 0x180.
                                     return Shf(a, b, c, left, mode >= 2, mode == 3, wrap);
                                 }});
            }
        }
    }
    // The counts lie on both sides of 32, the width at which the two forms below part.
    for (int shift : {0, 1, 31, 32, 40, 63}) {
        // Mode 3 is 64 bits wide, so counts above 31 still leave bits of c: c = 0x80000000 shifted
        // by 40 gives 0xFF800000.
        cases.push_back(
            {"shf.r immediate " + Num(shift), "SHF.R.Bits(37,2)=3 R3, R0, " + Num(shift) + ", R2",
             [shift](u32 a, u32, u32 c) { return Shf(a, shift, c, false, true, true, false); }});
        // This form is 32 bits wide and does not wrap, so 32, 40 and 63 give 0, while 31 gives c
        // << 31 | a >> 1.
        cases.push_back(
            {"shf.l immediate " + Num(shift), "SHF.L R3, R0, " + Num(shift) + ", R2",
             [shift](u32 a, u32, u32 c) { return Shf(a, shift, c, true, false, false, false); }});
    }
    return cases;
}

// Each of the ten selector pairs gets 24 VMAD, 64 VMNMX and 8 VSETP programs; with the two
// immediate forms at the end that makes 962. The models share VideoSelect, which cuts the parts
// out of a and b.
std::vector<RunCase> VideoCases()
{
    std::vector<RunCase> cases;
    struct Selects {
        u32 A, B;
    };
    // Unsigned and signed bytes and halves, the whole word signed and unsigned, mixed.
    const Selects selects[] = {{0, 0},   {1, 3}, {8, 9},  {4, 13}, {12, 12},
                               {14, 14}, {6, 6}, {14, 0}, {2, 11}, {6, 12}};
    // For 0x12345678, selector 1 gives the byte 0x56, 4 the half 0x5678 and 13 the upper half
    // 0x1234. A signed selector extends its part, so 12 turns 0xDEADBEEF into 0xFFFFBEEF.
    for (const Selects &s : selects) {
        const std::string sel = ".ASelect=" + Num(static_cast<int>(s.A)) +
                                ".BSelect=" + Num(static_cast<int>(s.B)) + ".BVideo";
        const std::string tag =
            " a" + Num(static_cast<int>(s.A)) + " b" + Num(static_cast<int>(s.B));
        for (int mode = 0; mode < 4; mode++) {
            // The shift comes after the addition. With selectors 0, mode 0 and a, b and c all
            // 0xFF, the product 0xFE01 plus c is 0xFF00, and scale 1 shifts it by 7 to 0x1FE.
            for (int scale : {0, 1, 2}) {
                for (bool sat : {false, true}) {
                    cases.push_back({"vmad" + tag + " mode " + Num(mode) + " scale " + Num(scale) +
                                         (sat ? " sat" : ""),
                                     "VMAD" + sel + ".Bits(53,2)=" + Num(mode) + ".Bits(51,2)=" +
                                         Num(scale) + (sat ? ".Sat" : "") + " R3, R0, R1, R2",
                                     [=](u32 a, u32 b, u32 c) {
                                         // The capture by value copies the Selects object behind
                                         // the reference s, which is needed because the array is
                                         // gone once this function returns.
                                         return Vmad(a, s.A, b, s.B, c, mode, scale, sat);
                                     }});
                }
            }
        }
        for (bool max : {false, true}) {
            for (bool destSigned : {false, true}) {
                for (int red = 0; red < 16; red++) {
                    // One counter covers both settings: its low three bits are the secondary
                    // operation and bit 3 is saturation, so 11 means operation 3 with .Sat.
                    const bool sat = red >= 8;
                    cases.push_back(
                        {"vmnmx" + tag + (max ? " max" : " min") + (destSigned ? " signed" : "") +
                             (sat ? " sat" : "") + " op " + Num(red & 7),
                         "VMNMX" + sel + (max ? ".Mn" : "") + (destSigned ? ".DFormat" : "") +
                             (sat ? ".Sat" : "") + ".Bits(51,3)=" + Num(red & 7) +
                             " R3, R0, R1, R2",
                         [=](u32 a, u32 b, u32 c) {
                             // Operation 7 has no case of its own in the model and returns the
                             // minimum or maximum without c.
                             return Vmnmx(a, s.A, b, s.B, c, max, destSigned, sat, red & 7);
                         }});
                }
            }
        }
        for (int cond = 0; cond < 8; cond++) {
            cases.push_back({"vsetp" + tag + " condition " + Num(cond),
                             "VSETP" + sel + ".VComp=" + Num(cond) +
                                 " P0, P1, R0, R1, PT\n"
                                 "P2R R3, RZ, 0x3",
                             [=](u32 a, u32 b, u32) {
                                 // Bit 3 of a selector marks its operand as signed.
                                 const bool signedA = (s.A & 8) != 0;
                                 const bool signedB = (s.B & 8) != 0;
                                 const u32 va = VideoSelect(a, s.A);
                                 const u32 vb = VideoSelect(b, s.B);
                                 bool r;
                                 if (signedA == signedB) {
                                     // With equal signedness the parts compare directly; whole
                                     // words are included, since both are read the same way.
                                     r = Compare(cond, va, vb, signedA);
                                 } else if ((s.A & 6) == 6 || (s.B & 6) == 6) {
                                     // When the signedness differs and either operand is a whole
                                     // word (6, 7, 14 or 15), the model answers false for all
                                     // conditions, even 7, so R3 is 2. The pairs 14 with 0 and 6
                                     // with 12 get here.
                                     r = false;
                                 } else {
                                     // Bytes and halves fit an s32 whatever their sign, so a
                                     // signed comparison is exact. With selectors 2 and 11, a =
                                     // 0x12345678 gives 52 and b = 0xDEADBEEF gives -34, so a is
                                     // greater.
                                     r = Compare(cond, va, vb, true);
                                 }
                                 return u32{r} | u32{!r} << 1;
                             }});
        }
    }
    // Without BVideo, B is the 16-bit immediate, sign-extended by the signed selector.
    // Its bits 20-27 are those of the register field, 28-35 include those of the selector.
    cases.push_back(
        {"vmad signed immediate", "VMAD.Bits(49,1)=1.Bits(28,8)=0xFF R3, R0, R240, R2",
         [](u32 a, u32, u32 c) { return Vmad(a, 0, 0xFFFFFFF0u, 15, c, 0, 0, false); }});
    // R240 supplies the low byte 0xF0 and the Bits field the high byte 0xFF, so the immediate is
    // 0xFFF0. It counts as 65520 here and as -16 in the signed case above.
    cases.push_back({"vmad unsigned immediate", "VMAD.Bits(28,8)=0xFF R3, R0, R240, R2",
                     [](u32 a, u32, u32 c) { return Vmad(a, 0, 0xFFF0u, 7, c, 0, 0, false); }});
    return cases;
}

} // namespace Corvane::Graphics::Shader::Testing::IntegerReference
