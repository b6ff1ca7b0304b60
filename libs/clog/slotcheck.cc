// The strict check of one slot, for the commands that check a log: built
// into the clog_format library only, as the library itself never judges a
// slot this strictly.
#include "slotcheck.h"
#include "slotimage.h"

#include <cstring>
#include <string>

namespace clogfmt {

namespace {

// An empty range passes, so a text that leaves no room for fill needs no case of its own.
bool allAre(const char *p, size_t n, char c) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return false;
    return true;
}

bool noNewline(const char *p, size_t n) { return std::memchr(p, '\n', n) == nullptr; }

} // namespace

// Goes from the header inwards, since each step relies on the one before: brackets or mark, number
// and length, then the body the length calls for. A fault that leaves the rest unreadable returns
// at once and alone, before kind is set; faults found after that are gathered, so one slot can
// report several.
SlotCheck checkSlot(const char *p, uint32_t L, bool isText) {
    SlotCheck s;
    const uint32_t H = recHeaderSize(isText);
    const long F = finalCapacity(L, isText), K = continuedCapacity(L, isText);
    const size_t *at = isText ? kTextHeadlessAt : kBinHeadlessAt;
    // The mark takes the place of both brackets: one half of it beside an ordinary bracket is a
    // fault.
    const char open = p[at[0]], close = p[at[1]];
    if (open == kHeadlessOpen && close == kHeadlessClose) {
        s.marked = true;
    } else if (open != (isText ? '[' : '\0') || close != (isText ? ']' : '\0')) {
        s.faults = kFaultBrackets;
        return s;
    }
    bool blank;
    if (isText) {
        // Blank means spaces right up to the closing bracket; a partly blank header has to parse
        // as hex below, or it is a fault.
        blank = allAre(p + kTextSeqAt, kTextRecCloseAt - kTextSeqAt, ' ');
        if (!blank) {
            uint32_t seq, len;
            if (!writtenHex<8>(p + kTextSeqAt, &seq) || p[kTextSeqSpaceAt] != ' ' || !writtenHex<4>(p + kTextLenAt, &len) ||
                p[kTextLenSpaceAt] != ' ') {
                s.faults = kFaultFields;
                return s;
            }
            s.seq = seq;
            // Four hex digits reach 0xFFFF at most, so the cast loses nothing.
            s.len = static_cast<uint16_t>(len);
        }
    } else {
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        s.seq = getBE32(u + kBinSeqAt);
        s.len = getBE16(u + kBinLenAt);
        // Both must be zero: a number with length 0 goes on to the zero-length fault.
        blank = s.seq == 0 && s.len == 0;
    }
    // Set before the body is looked at, so that later faults still come with the number and length
    // read.
    s.haveFields = true;
    const char fill = isText ? kTextFill : kBinFill;
    if (blank) {
        s.kind = SlotKind::Blank;
        if (s.marked) s.faults |= kFaultBlankMark;
        const bool fillOk = isText ? allAre(p + H, L - H - 1, fill) && p[L - 1] == '\n' : allAre(p + H, L - H, 0);
        if (!fillOk) s.faults |= kFaultBlankFill;
        return s;
    }
    if (s.len == 0) {
        s.faults = kFaultZeroLength;
        return s;
    }
    // The length field is one more than the text bytes left, so 1 is an empty text. With F = 20,
    // 21 still ends here with 20 bytes, while 22 goes on in another slot.
    if (static_cast<long>(s.len) - 1 <= F) {
        s.kind = SlotKind::Final;
        const size_t n = s.len - 1u;
        if (!noNewline(p + H, n)) s.faults |= kFaultTextNewline;
        // In text the fill runs up to a newline in the last byte; in binary the newline follows
        // the text and zeros fill the rest.
        const bool fillOk = isText ? allAre(p + H + n, L - H - n - 1, fill) && p[L - 1] == '\n'
                                   : p[H + n] == '\n' && allAre(p + H + n + 1, L - H - n - 1, 0);
        if (!fillOk) s.faults |= kFaultFill;
        return s;
    }
    // Tested before the marker, so that the slot's size is named as the cause.
    if (K < 1) {
        s.faults = kFaultTooSmall;
        return s;
    }
    if (!(p[L - 3] == kMarker[0] && p[L - 2] == kMarker[1] && p[L - 1] == '\n')) {
        s.faults = kFaultNoMarker;
        return s;
    }
    s.kind = SlotKind::Continued;
    if (!noNewline(p + H, static_cast<size_t>(K))) s.faults |= kFaultTextNewline;
    return s;
}

const char *slotFaultName(SlotFault fault) {
    switch (fault) {
    case kFaultBrackets:
    case kFaultFields: return "record-header";
    case kFaultBlankMark: return "mark";
    case kFaultBlankFill:
    case kFaultFill: return "fill";
    case kFaultZeroLength:
    case kFaultTooSmall:
    case kFaultNoMarker: return "length";
    case kFaultTextNewline: return "text";
    }
    return "slot";
}

// check is read for its length alone, in faults found only after the fields were read.
std::string slotFaultText(SlotFault fault, const SlotCheck &check, bool isText) {
    switch (fault) {
    case kFaultBrackets:
        return isText ? "the record header is not enclosed in brackets"
                      : "bytes 6 and 7 of the record header are neither zero nor a mark";
    case kFaultFields: return "the record header does not hold a number and a length field";
    case kFaultBlankMark: return "a blank slot carries the mark of an overwritten beginning";
    case kFaultBlankFill: return "a blank slot holds bytes other than its fill";
    case kFaultZeroLength: return "the length field is 0";
    case kFaultTextNewline: return "the text holds a newline";
    case kFaultFill: return "text bytes where the fill should be";
    case kFaultTooSmall:
        return "the length field " + std::to_string(check.len) + " does not fit a slot this small";
    case kFaultNoMarker:
        return "the length field " + std::to_string(check.len) +
               " says the line goes on, but the slot has no continuation marker";
    }
    return "the slot is damaged";
}

} // namespace clogfmt
