// Literals, matches and the history window (states 17 to 23), and the fast
// loop of state 17. The window's invariants are in docs/decoder.md ("The
// window"); the fast loop's contract is written above fastLoopBody, and at
// more length, with the budgets behind it, in docs/decoder.md ("The fast
// loop").

#include <cstring>
#include <utility>

#include "adler32.h"
#include "bit_reader.h"
#include "deflate_tables.h"
#include "huff_table.h"
#include "inflate_internal.h"
#include "kernel_forms.h"

#if defined(ZEL_X86_FORMS)
#include <immintrin.h>
#endif

namespace {

bool flushDue(const InflateState* s) {
    return int32_t(s->windowPending) >= s->outAvail || s->windowPending >= s->flushLimit;
}

void fastLoop(InflateState* s);

// State 17: literals in a tight loop until a flush is due or another symbol comes.
int32_t literalState(InflateState* s) {
    const HuffTable* table = s->literalCode;
    for (;;) {
        if (s->inAvail >= int32_t(FastInputMargin)) {
            fastLoop(s);
            if (s->mode != ModeLiteral) return 0;
        }
        uint32_t e = 0;
        const int32_t r = peekEntry(table, s, &e);
        if (r != 0) return r;
        if (entryIsLiteral(e)) {
            // A pair's first literal; the second comes as the next code.
            dropBits(s, entryCodeLength(e));
            s->window[s->windowWrite] = entryLiteral(e);
            if (++s->windowWrite == s->windowSize) s->windowWrite = 0;
            ++s->windowPending;
            addHistory(s, 1);
            if (flushDue(s)) {
                s->mode = ModeFlush;
                return 0;
            }
            continue;
        }
        if (entryIsEndOfBlock(e)) {
            dropBits(s, entryCodeLength(e));
            s->mode = ModeBlockFlush;
            return 0;
        }
        if (entryIsInvalid(e)) return InfBadData;  // bits left in place: stays in error
        dropBits(s, entryCodeLength(e));
        if (entryExtraBits(e) == 0) {
            s->matchLength = uint16_t(entryValue(e));
            s->mode = ModeDistance;
        } else {
            s->matchEntry = e;
            s->mode = ModeLengthExtra;
        }
        return 0;
    }
}

int32_t distanceState(InflateState* s) {
    // A fixed block's distance code, five plain bits, is read through its
    // constant table like a dynamic block's code.
    uint32_t e = 0;
    const int32_t r = peekEntry(s->distanceCode, s, &e);
    if (r != 0) return r;
    if (entryIsInvalid(e)) return InfBadData;
    dropBits(s, entryCodeLength(e));
    if (entryExtraBits(e) == 0) {
        s->matchDistance = uint16_t(entryValue(e));
        s->mode = ModeCopy;
    } else {
        s->matchEntry = e;
        s->mode = ModeDistanceExtra;
    }
    return 0;
}

// States 18 and 20: the extra bits of the pending entry added to its base.
// False when the input runs out first.
bool takeExtra(InflateState* s, uint16_t* value) {
    uint32_t extra = 0;
    if (!takeBits(s, entryExtraBits(s->matchEntry), &extra)) return false;
    *value = uint16_t(entryValue(s->matchEntry) + extra);
    return true;
}

// ---------------------------------------------------------------------------
// The fast loop of state 17: a 64-bit bit buffer in locals, symbols acted on
// exactly as states 17 to 21 do, across the window's end; it stops where
// those states would change course and hands its whole unused bytes back to
// the input. Its contract is above fastLoopBody; its budgets (bits between
// refills, input margin, copy slack, pass overshoot, window slack) are in
// budgets.h, each claim checked there.

inline void store16(uint8_t* p, uint32_t v) {
    const uint16_t h = uint16_t(v);
    std::memcpy(p, &h, 2);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// 16 bytes held in a register: a short period is repeated by multiplying.
__extension__ typedef unsigned __int128 Bytes16;

struct PeriodTables {
    Bytes16 keep[16];    // the first d bytes
    Bytes16 repeat[16];  // a 1 in byte 0, d, 2d, ... of 16 (period d)
    uint8_t step[16];    // the whole periods in 16 bytes, in bytes
};

constexpr PeriodTables makePeriodTables() {
    PeriodTables t{};
    for (uint32_t d = 1; d < 16; ++d) {
        for (uint32_t k = 0; k < 16; k += d) t.repeat[d] |= Bytes16(1) << (8 * k);
        t.keep[d] = (Bytes16(1) << (8 * d)) - 1u;
        t.step[d] = uint8_t(16 / d * d);
    }
    return t;
}
constexpr PeriodTables periodTables = makePeriodTables();

// A match whose distance d (2 to 15) is shorter than a 16-byte store: the d
// bytes at src = dst - d, repeated in a register, then stored from dst on in
// steps of whole periods. Nothing is loaded from bytes the copy writes (which
// would wait for the stores), and up to 15 bytes past dst + len are written.
inline void copyShortPeriod(uint8_t* dst, const uint8_t* src, uint32_t d, uint32_t len) {
    Bytes16 v;
    std::memcpy(&v, src, 16);
    const Bytes16 pattern = (v & periodTables.keep[d]) * periodTables.repeat[d];
    const uint32_t step = periodTables.step[d];
    uint8_t* const end = dst + len;
    do {
        std::memcpy(dst, &pattern, 16);
        dst += step;
    } while (dst < end);
}

// The pieces numbered Piece... of a copy, in order, each loaded before it is
// stored: copyWide's head, CopySlack / CopyPiece pieces written out when it
// is compiled. (The same head as a loop over CopySlack measured 2% slower in
// every class, in one run of scripts/compare-builds.sh: GCC then keeps more
// of the fast loop's values on the stack.)
template <uint32_t... Piece>
inline void copyPieces(uint8_t* dst, const uint8_t* src, std::integer_sequence<uint32_t, Piece...>) {
    uint8_t v[CopyPiece];
    ((std::memcpy(v, src + Piece * CopyPiece, CopyPiece), std::memcpy(dst + Piece * CopyPiece, v, CopyPiece)), ...);
}

// Copies len bytes from src to dst for distance >= CopyPiece (src = dst -
// distance, or a source at the window's end that lies further ahead),
// forward in pieces, each reading only bytes already in place: CopySlack
// bytes whatever len is (most matches are shorter, so the copy takes no
// branch), then a piece a step, so up to CopySlack bytes past dst + len are
// written.
inline void copyWide(uint8_t* dst, const uint8_t* src, uint32_t len) {
    static_assert(CopySlack % CopyPiece == 0, "the head copies CopySlack bytes, in whole pieces");
    copyPieces(dst, src, std::make_integer_sequence<uint32_t, CopySlack / CopyPiece>{});
    if (len <= CopySlack) return;
    uint8_t v[CopyPiece];
    uint8_t* const end = dst + len;
    dst += CopySlack;
    src += CopySlack;
    do {
        std::memcpy(v, src, CopyPiece);
        std::memcpy(dst, v, CopyPiece);
        src += CopyPiece;
        dst += CopyPiece;
    } while (dst < end);
}

// A run of one byte: 8-byte words of it, 16 bytes whatever len is.
inline void fillRun(uint8_t* dst, uint8_t byte, uint32_t len) {
    const uint64_t v = 0x0101010101010101ull * byte;
    uint8_t* const end = dst + len;
    do {
        std::memcpy(dst, &v, 8);
        std::memcpy(dst + 8, &v, 8);
        dst += 16;
    } while (dst < end);
}

// The lookup of one code, held in locals so that window writes (bytes,
// which may alias anything) do not force the table fields to be read again.
struct FastCode {
    const uint32_t* fast;
    uint64_t mask;
    uint32_t bits;  // width of the main table
};

FastCode fastCode(const HuffTable* t) { return FastCode{t->fast, (uint64_t(1) << t->fastBits) - 1u, t->fastBits}; }

// The main-table entry of the next literal/length code. Bmi2: the index by
// one bzhi with the table's width, so that its mask takes no register (the
// distance lookups keep theirs: GCC then keeps fewer of the loop's values
// on the stack).
template <bool Bmi2>
inline uint32_t lookup(const FastCode& c, uint64_t bits) {
    return c.fast[bits & c.mask];
}

#if defined(ZEL_X86_FORMS)
template <>
[[gnu::target("bmi2")]] inline uint32_t lookup<true>(const FastCode& c, uint64_t bits) {
    return c.fast[_bzhi_u64(bits, c.bits)];
}
#endif

// The entry of a code longer than the main table: through the link `e` into
// its sub-table.
inline uint32_t subEntry(const FastCode& c, uint64_t bits, uint32_t e) {
    return c.fast[linkStart(e) + uint32_t((bits >> c.bits) & ((1u << linkWidth(e)) - 1u))];
}

// True when the entry has one of the flags, or drops no bits (a link, or a
// code longer than the lookup): one test instead of two. Bits 6 and 7 of an
// entry are zero, so adding 63 sets bit 6 exactly when bits 0-5 are not all
// zero, and carries no further.
inline bool unusual(uint32_t e, uint32_t flags) { return ((e + 63u) & (flags | 64u)) != 64u; }

// The extra bits of a length or distance entry: the bits below the entry's
// drop count, above its code length. Bmi2: the mask in one instruction
// (bzhi), which the compiler does not form from the shift and subtraction.
template <bool Bmi2>
inline uint32_t extraValue(uint64_t saved, uint32_t e) {
    const uint64_t low = saved & ((uint64_t(1) << entryDrop(e)) - 1u);
    return uint32_t(low >> entryCodeLength(e));
}

#if defined(ZEL_X86_FORMS)
template <>
[[gnu::target("bmi2")]] inline uint32_t extraValue<true>(uint64_t saved, uint32_t e) {
    // bzhi takes the index from the entry's low byte, whose bits 6 and 7 are zero.
    return uint32_t(_bzhi_u64(saved, e) >> entryCodeLength(e));
}
#endif

// Runs the fast loop; the mode it leaves says where the state machine goes on.
// The body is compiled twice: for the baseline instruction set, and on x86-64
// also with BMI2's shifts that take their count in any register, chosen by
// what the processor supports. Its contract (docs/decoder.md, "The fast
// loop", says the same at more length):
//
// On entry (from state 17, literalState): mode 17, at least FastInputMargin
// input bytes, both codes built (a block without distance codes has a
// distance table of one empty entry), the record's bit buffer as the slow
// states leave it (at most 32 bits, none above bitCount). Passes run only
// while the window has its stream's size, the history rule holds (a full
// history, or windowWrite equal to historyCount: docs/decoder.md, invariant
// 7) and the pending count is below the flush point (min(outAvail,
// flushLimit)) and at most FastPendingLimit - PassOvershoot; otherwise it
// returns with the record as it was.
//
// What it touches: input up to 8 bytes past a position it refills from,
// never past inAvail (FastInputMargin); window bytes from windowWrite on, up
// to CopySlack past the last byte it decodes, and past the window's end only
// the slack, whose bytes it moves to the window's start (wrap) before it
// goes on or exits.
//
// Each pass starts below outEnd, with `in` at most inLast, at least
// RefillBits buffered and the entry of the next code looked up in `e`. It
// exits, with the mode it leaves:
//   17  the input within FastInputMargin of its end, or the budget used up
//       (the pending count at which passes stop); or a literal/length code
//       the table lacks or a symbol the format does not define (286, 287),
//       nothing of it consumed: state 17 decodes it, or reports it;
//   22  (from 17) the flush point reached, or passed by at most
//       PassOvershoot literals or the rest of a match;
//   23  the end-of-block code, consumed;
//   19  a distance code the table lacks or the format does not define (30,
//       31): the length consumed and in matchLength, the distance code not;
//   21  a distance before the stream's first byte, or a source at the
//       window's end that runs on past it and overlaps its match or lies
//       less than CopyPiece back: both codes consumed, matchLength and
//       matchDistance set (state 21 refuses or copies it).
// At every exit it hands the whole bytes of its bit buffer back to the input
// (handBackBits: no further back than the input region's start), and stores
// windowWrite, windowPending and historyCount. It never returns an error.
//
// Its locals, and what may change them: bits and count (the bit buffer)
// refill and consume, and the rare kinds that put an entry's bits back
// (bits = saved, count += e); in, refill; out, the pass (by the bytes it
// decodes) and wrap; laps and anyReach, wrap; outEnd, setLimit. nextLap and
// more change what wrap and setLimit change; produced changes nothing. e,
// d, saved and mode belong to the pass. Only the low byte of count is the
// number of buffered bits: consume subtracts whole entries, whose bits
// above their low byte go into count's upper bits (see consume).
template <bool Bmi2>
[[gnu::always_inline]] inline void fastLoopBody(InflateState* s) {
    // Both codes are built: a block without distance codes has a distance
    // table of one empty entry, which stops the loop at a length symbol
    // (state 19 reports it).
    const FastCode lit = fastCode(s->literalCode);
    const FastCode dist = fastCode(s->distanceCode);
    // The window's size is a constant while a stream runs, so that it takes
    // no register.
    if (s->windowSize != WindowCapacity) return;
    uint8_t* const window = s->window;
    constexpr uint32_t windowSize = WindowCapacity;
    uint8_t* const windowEnd = window + windowSize;
    const uint32_t start = s->windowWrite;
    const uint32_t pendingAtStart = s->windowPending;
    const uint32_t historyAtStart = s->historyCount;
    // With a whole window of history behind, every distance (at most 32768)
    // is in reach. Before that the window has not yet wrapped and the write
    // position equals the history count, so a distance is in reach exactly
    // when it does not reach back past the window's start: the one test the
    // copy makes anyway. (The loop leaves a record that breaks this to the
    // states, which check every distance against the count.)
    const bool fullHistory = historyAtStart >= WindowHistory;
    if (!fullHistory && start != historyAtStart) return;
    bool anyReach = fullHistory;  // every distance in reach: true from the first lap on
    const uint32_t flushAt = uint32_t(s->outAvail) < s->flushLimit ? uint32_t(s->outAvail) : s->flushLimit;
    // Bytes within which passes may start: until a flush is due, or the
    // pending count is too high for a pass's literals, a match and its
    // word-copy slack. A pass may end up to PassOvershoot bytes past the
    // flush point; those bytes stay pending and go out first into the next
    // buffer, as the end of a match that crosses it does.
    if (pendingAtStart >= flushAt || pendingAtStart > FastPendingLimit) return;
    int64_t budget = int64_t(flushAt) - pendingAtStart;
    const int64_t room = int64_t(FastPendingLimit) + 1 - PassOvershoot - pendingAtStart;
    if (room < budget) budget = room;

    uint8_t* out = window + start;
    uint32_t laps = 0;  // bytes written in passes of the window already completed
    uint64_t bits = s->bitBuffer;
    // Only the low byte of count is the number of buffered bits (at most 63,
    // so its bits 6 and 7 are zero): consume subtracts whole entries, which
    // leaves other bits above it that only count += e reads, to undo one.
    uint32_t count = s->bitCount;
    const uint8_t* in = s->inNext;
    const uint8_t* const inStart = in;
    const uint8_t* const inLast = in + s->inAvail - FastInputMargin;  // last position a refill may read from
    int32_t mode = ModeLiteral;

    // Passes start only below outEnd: the budget's end or the window's end,
    // whichever comes first; a pass begun there may end past it, and bytes
    // past the window's end go into the slack.
    uint8_t* outEnd = out;
    auto produced = [&]() __attribute__((always_inline)) { return uint32_t(out - window) + laps - start; };
    auto setLimit = [&]() __attribute__((always_inline)) {
        const int64_t remaining = budget - int64_t(produced());
        const int64_t toEnd = windowEnd - out;
        // A pass may have overshot the budget (remaining below 0): the limit
        // is then out itself, so that no pointer is formed before it, which
        // could lie before the window once a pass has wrapped.
        int64_t limit = remaining < toEnd ? remaining : toEnd;
        if (limit < 0) limit = 0;
        outEnd = out + limit;
        return remaining > 0;
    };
    // The bytes a pass wrote past the window's end go to its start, which
    // the budget keeps free of pending bytes.
    // In 16-byte pieces, so that the loop makes no call: the reads stay in
    // the slack, and the up to 15 bytes written past `over` lie beyond the
    // history (the 258 positions after the write position are older than
    // 32768 bytes).
    auto wrap = [&]() __attribute__((always_inline)) {
        const uint32_t over = uint32_t(out - windowEnd);
        for (uint32_t k = 0; k < over; k += CopyPiece) {
            uint8_t v[CopyPiece];
            std::memcpy(v, windowEnd + k, CopyPiece);
            std::memcpy(window + k, v, CopyPiece);
        }
        out = window + over;
        laps += windowSize;
        anyReach = true;
    };
    // At the end of a lap or of the budget: go on into the next lap if the
    // budget and the input allow.
    auto nextLap = [&]() __attribute__((always_inline)) {
        if (in > inLast) return false;
        if (out >= windowEnd) wrap();
        return setLimit() && out < outEnd;
    };
    // Refill without a branch: whole bytes up to RefillBits or more. The bits
    // above count already hold the same bytes or zeros, so the OR leaves them
    // as they are when nothing new is needed, and an entry looked up while
    // count was at least 11 stays valid across it. The shift and the step
    // read count's low byte only (count & 63, ~count & 63); the OR leaves
    // the bits above it as they are.
    auto refill = [&]() __attribute__((always_inline)) {
        bits |= load64(in) << (count & 63u);
        in += (~count & 63u) >> 3;
        count |= RefillBits;
    };
    auto more = [&]() __attribute__((always_inline)) { return (out < outEnd && in <= inLast) || nextLap(); };
    // Drops an entry's bits: its low byte is the bits to drop, and the whole
    // entry is subtracted from count in one instruction. No pass drops more
    // bits than are buffered, so the low byte never borrows from the bits
    // above it; the entry's upper bits go into count's upper bits, where
    // only count += e, which undoes this, reads them.
    auto consume = [&](uint32_t entry) __attribute__((always_inline)) {
        bits >>= entryDrop(entry);
        count -= entry;
    };
    // Each pass starts with at least RefillBits buffered and the entry of the
    // next code looked up; every path that goes on refills first. An entry's
    // bits are dropped before its kind is tested, so that the next lookup
    // does not wait for the test; the rare kinds that must leave them in
    // place put them back.
    uint32_t e = 0;
    const bool run = setLimit() && more();
    if (run) {
        refill();
        e = lookup<Bmi2>(lit, bits);
    }
    while (run) {
        // The entry in a register at the top of each pass: otherwise GCC
        // keeps it on the stack, and every pass waits for a store and a load
        // before its first shift.
        __asm__("" : "+r"(e));
        uint32_t d;
        uint64_t saved = bits;
        consume(e);
        if (entryIsLiteral(e)) [[likely]] {
            // One literal or a pair: both bytes are stored, and out moves by
            // one or two (a single literal's second byte is zero and is
            // overwritten by the next byte decoded). Up to PassLiteralEntries
            // go without a test between them: their bits and the next
            // lookup's are buffered (budgets.h). The budgets count the steps
            // written out here, and the literals of the widest entry.
            static_assert(PassLiteralEntries == 3, "the literal steps of a pass are written out three times below");
            static_assert(literalsOf(pairEntry(0, 1, 0, 1)) == LiteralsPerEntry && sizeof(uint16_t) == LiteralsPerEntry,
                          "a literal step stores and moves on by an entry's literals: two at most, by store16");
            store16(out, entryValue(e));
            out += literalsOf(e);
            e = lookup<Bmi2>(lit, bits);
            saved = bits;
            consume(e);
            if (entryIsLiteral(e)) [[likely]] {
                store16(out, entryValue(e));
                out += literalsOf(e);
                e = lookup<Bmi2>(lit, bits);
                saved = bits;
                consume(e);
                if (entryIsLiteral(e)) [[likely]] {
                    store16(out, entryValue(e));
                    out += literalsOf(e);
                    e = lookup<Bmi2>(lit, bits);
                    if (!more()) break;
                    refill();
                    continue;
                }
            }
            // The literals ended with a length entry, its bits already
            // dropped (with the distance lookup, within RefillBits): a refill,
            // and the match is decoded in the same pass, without a second
            // test of the entry's kind. The rare kinds put the bits back and
            // go round to the tests below.
            if (unusual(e, FastEndOfBlock | FastInvalid | FastSecond)) [[unlikely]] {
                bits = saved;
                count += e;  // undoes consume(e), in count's upper bits too
                if (!more()) break;
                refill();
                continue;
            }
            // The distance entry from the bits left before the refill. This
            // refill and the one at the pass's end follow one test of the
            // input (more): FastInputMargin counts them.
            d = dist.fast[bits & dist.mask];
            static_assert(PassRefills == 2, "a pass refills here and at its end, after one test of the input");
            refill();
        } else if (unusual(e, FastEndOfBlock | FastInvalid | FastSecond)) [[unlikely]] {
            if (entryIsEndOfBlock(e)) {
                mode = ModeBlockFlush;
                break;
            }
            if (entryIsInvalid(e)) {  // state 17 reports it, with its bits in place
                bits = saved;
                count += e;  // undoes consume(e), in count's upper bits too
                break;
            }
            // A code longer than the main table (a link: nothing was dropped).
            e = subEntry(lit, bits, e);
            if (entryIsInvalid(e)) break;
            saved = bits;
            consume(e);
            if (entryIsLiteral(e)) {
                *out++ = entryLiteral(e);
                if (!more()) break;
                refill();
                e = lookup<Bmi2>(lit, bits);
                continue;
            }
            if (entryIsEndOfBlock(e)) {
                mode = ModeBlockFlush;
                break;
            }
            d = dist.fast[bits & dist.mask];
        } else {
            d = dist.fast[bits & dist.mask];
        }
        // A length with its extra bits, then a distance code with its extra
        // bits: at most LongestLengthEntry + LongestDistanceEntry, all buffered.
        const uint32_t matchLength = entryValue(e) + extraValue<Bmi2>(saved, e);
        if (unusual(d, FastInvalid)) [[unlikely]] {
            if (entryIsLink(d)) d = subEntry(dist, bits, d);
            if (entryIsInvalid(d)) {
                s->matchLength = uint16_t(matchLength);
                mode = ModeDistance;  // state 19 reports it
                break;
            }
        }
        saved = bits;
        consume(d);
        const uint32_t distance = entryValue(d) + extraValue<Bmi2>(saved, d);
        // The next code's entry from the bits left before the refill: the
        // match used no more of the 64 loaded bits than leaves its main-table
        // bits real stream bits (budgets.h).
        const uint32_t next = lookup<Bmi2>(lit, bits);
        // A source that begins before position 0 lies at the window's end:
        // the same copy reads it there, unless it also runs on past the
        // window's end (distance - w < matchLength, rare) or lies before the
        // stream's first byte.
        const uint32_t w = uint32_t(out - window);
        if (uint32_t(distance - w - 1) < matchLength - 1 || (!anyReach && distance > w)) [[unlikely]] {
            if (!anyReach || distance < matchLength || distance < CopyPiece) {
                // Before the stream's first byte (state 21 refuses it), or a
                // wrapped source that overlaps the match or has a short
                // period (state 21 copies it).
                s->matchLength = uint16_t(matchLength);
                s->matchDistance = uint16_t(distance);
                mode = ModeCopy;
                break;
            }
            // The first part lies at the window's end, the rest at its start
            // (below the destination).
            const uint32_t from = w + windowSize - distance;
            const uint32_t first = windowSize - from;
            // In 16-byte pieces like a match inside the window: the source
            // lies at least 258 bytes ahead of the destination (the window is
            // 258 bytes longer than the history), reads past the window's end
            // stay in the slack, and a piece written past the first part is
            // overwritten by the second.
            copyWide(out, window + from, first);
            copyWide(out + first, window, matchLength - first);
        } else {
            // A wrapped source lies at least 258 bytes ahead of the
            // destination (the window is 258 bytes longer than the history),
            // so the copies below, which read past a match's end, never read
            // what they write.
            const uint8_t* src = out - distance + (distance > w ? windowSize : 0u);
            if (distance >= CopyPiece) {
                copyWide(out, src, matchLength);
            } else if (distance == 1) {
                fillRun(out, src[0], matchLength);
            } else {
                copyShortPeriod(out, src, distance, matchLength);
            }
        }
        out += matchLength;
        if (!more()) break;
        refill();
        e = next;
    }
    if (out >= windowEnd) wrap();
    const uint32_t pending = pendingAtStart + produced();
    if (mode == ModeLiteral && pending >= flushAt) mode = ModeFlush;

    handBackBits(s, bits, count & 0xFFu, in, inStart);  // the count's low byte: its bits
    const uint32_t history = historyAtStart + produced();
    s->windowWrite = uint16_t(out - window);
    s->windowPending = uint16_t(pending);
    s->historyCount = history < WindowHistory ? history : WindowHistory;
    s->mode = mode;
}

// The form is kernelForm's (kernel_forms.h): FastLoopBmi2 or
// FastLoopBaseline. The BMI2 body starts at a 64-byte boundary, as
// scripts/compare-builds.sh places it in the builds it measures: where the
// linker would put it moves its speed by 2-3% (docs/performance/changes.md).
#if defined(ZEL_X86_FORMS)
[[gnu::target("bmi2"), gnu::aligned(64)]] void fastLoopBmi2(InflateState* s) { fastLoopBody<true>(s); }
void fastLoopBaseline(InflateState* s) { fastLoopBody<false>(s); }

void fastLoop(InflateState* s) {
    if (kernelForm(KernelFastLoop) == FastLoopBmi2) {
        fastLoopBmi2(s);
    } else {
        fastLoopBaseline(s);
    }
}
#else
void fastLoop(InflateState* s) { fastLoopBody<false>(s); }
#endif

}  // namespace

int32_t copyMatch(InflateState* s) {
    const uint32_t d = s->matchDistance;
    const uint32_t len = s->matchLength;
    uint32_t w = s->windowWrite;
    const uint32_t size = s->windowSize;
    uint8_t* window = s->window;
    if (d >= len && w + len <= size && d <= w) {
        std::memcpy(window + w, window + w - d, len);
        w += len;
        if (w == size) w = 0;
    } else {
        const uint32_t s0 = d > w ? w + size - d : w - d;
        uint32_t mark;
        if (d <= len) {
            mark = w;
        } else {
            mark = d - len > w ? w + size - (d - len) : w - (d - len);
        }
        uint32_t src = s0;
        for (uint32_t k = 0; k < len; ++k) {
            window[w] = window[src];
            if (++w == size) w = 0;
            if (++src == size) src = 0;
            if (src == mark) src = s0;
        }
    }
    s->windowWrite = uint16_t(w);
    s->windowPending = uint16_t(s->windowPending + len);
    addHistory(s, len);
    s->mode = flushDue(s) ? ModeFlush : ModeLiteral;
    return 0;
}

void decoderFoldOutput(InflateState* state) {
    if (state->outputUnfolded == 0) return;
    adler32Update(&state->outputAdler, state->outNext - state->outputUnfolded, state->outputUnfolded);
    state->outputUnfolded = 0;
}

void moveToOutput(InflateState* s, const uint8_t* src, uint32_t n) {
    // Below this many bytes a move is a plain copy: the checksum's fixed cost
    // would outweigh what folding in the same pass saves (a block of a few
    // hundred bytes ends with a move of that size).
    constexpr uint32_t FoldWithCopy = 1024;
    if (!s->checksumOutput || n < FoldWithCopy) {
        std::memcpy(s->outNext, src, n);
        if (s->checksumOutput) s->outputUnfolded += n;
        return;
    }
    decoderFoldOutput(s);
    adler32Copy(&s->outputAdler, s->outNext, src, n);
}

int32_t flushWindow(InflateState* s) {
    const uint32_t size = s->windowSize;
    if (s->windowPending > 0 && s->windowWrite <= s->windowRead) {
        uint32_t n = size - s->windowRead;
        if (n > uint32_t(s->outAvail)) n = uint32_t(s->outAvail);
        moveToOutput(s, s->window + s->windowRead, n);
        s->outNext += n;
        s->outAvail -= int32_t(n);
        s->windowRead = uint16_t(s->windowRead + n == size ? 0 : s->windowRead + n);
        s->windowPending = uint16_t(s->windowPending - n);
        if (s->outAvail == 0) return 1;
    }
    uint32_t n = uint32_t(s->windowWrite) - s->windowRead;
    if (s->windowPending == 0) n = 0;
    if (n > uint32_t(s->outAvail)) n = uint32_t(s->outAvail);
    moveToOutput(s, s->window + s->windowRead, n);
    s->outNext += n;
    s->outAvail -= int32_t(n);
    s->windowRead = uint16_t(s->windowRead + n == size ? 0 : s->windowRead + n);
    s->windowPending = uint16_t(s->windowPending - n);
    return s->outAvail == 0 ? 1 : 0;
}

int32_t decoderDrain(InflateState* s) {
    while (s->windowPending != 0 && s->outAvail > 0) flushWindow(s);
    return s->outAvail == 0 ? InfOutputFull : 0;
}

void windowAppendMoved(InflateState* s, const uint8_t* data, uint32_t count) {
    const uint32_t size = s->windowSize;
    addHistory(s, count);
    if (count > WindowHistory) {  // only the last 32768 bytes can be referred to
        data += count - WindowHistory;
        count = WindowHistory;
    }
    uint32_t w = s->windowWrite;
    while (count > 0) {
        uint32_t n = size - w;
        if (n > count) n = count;
        std::memcpy(s->window + w, data, n);
        data += n;
        count -= n;
        w += n;
        if (w == size) w = 0;
    }
    s->windowWrite = uint16_t(w);
    s->windowRead = uint16_t(w);
}

int32_t runBlockData(InflateState* s) {
    for (;;) {
        int32_t r = 0;
        switch (s->mode) {
            case ModeLiteral:
                r = literalState(s);
                break;
            case ModeLengthExtra:
                if (!takeExtra(s, &s->matchLength)) return InfNeedInput;
                s->mode = ModeDistance;
                break;
            case ModeDistance:
                r = distanceState(s);
                break;
            case ModeDistanceExtra:
                if (!takeExtra(s, &s->matchDistance)) return InfNeedInput;
                s->mode = ModeCopy;
                break;
            case ModeCopy:
                // A distance before the stream's first byte: refused, and the
                // state stays here so that every later step fails the same way.
                if (s->matchDistance > s->historyCount) return InfBadData;
                r = copyMatch(s);
                break;
            case ModeFlush:
                while (flushDue(s)) {
                    if (flushWindow(s)) return InfOutputFull;
                }
                s->mode = ModeLiteral;
                break;
            case ModeBlockFlush:
                while (s->windowPending != 0) {
                    if (flushWindow(s)) return InfOutputFull;
                }
                s->mode = ModeBlockEnd;
                return 0;
            default:
                return 0;
        }
        if (r != 0) return r;
    }
}
