// Strict checks for the commands that judge a log: of the file header and of
// one slot on its own, each fault named. The library itself forgives what
// these find (FORMAT.md says how it reads each field).
#ifndef CLOG_SLOTCHECK_H
#define CLOG_SLOTCHECK_H

#include "format.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace clogfmt {

// ---- Checking the file header ----

// What a strict check of the file header found wrong, one bit each.
enum HeaderFault : unsigned {
    kHeaderCut = 1u << 0,        // the file ends inside the text header
    kHeaderSizeField = 1u << 1,  // the size is not 8 lower-case hex digits
    kHeaderSlotField = 1u << 2,  // the slot length is not 4 lower-case hex digits
    kHeaderTimeField = 1u << 3,  // the creation time is not 8 lower-case hex digits
    kHeaderSeparators = 1u << 4, // a space or newline between the fields is missing
    kHeaderSmallSlot = 1u << 5,  // the slot length is below the form's smallest slot
};

struct HeaderCheck {
    bool isLog = false;  // the magic of either form
    bool isText = true;
    size_t have = 0;     // bytes of the header the file holds
    uint32_t stated = 0; // S, the size the header states
    uint32_t L = 0;      // the slot length
    uint32_t created = 0;
    unsigned faults = 0; // HeaderFault bits; 0 for a sound header
    // Whether the slots can be found: the size and slot length were read and
    // the slots are not too small for a record header.
    bool usable() const { return isLog && !(faults & (kHeaderCut | kHeaderSizeField | kHeaderSlotField | kHeaderSmallSlot)); }
};

// Checks the first `have` bytes of a file (up to kTextSlotsAt are looked at)
// as a header written by the library: the binary form by its magic; the text
// form by its first word, then every field, separator and the newline after
// the header strictly. Not a log (isLog false) when neither magic is there.
HeaderCheck checkHeader(const unsigned char *block, size_t have);

// A sentence saying what is wrong, for one bit of HeaderCheck::faults.
std::string headerFaultText(HeaderFault fault, const HeaderCheck &check);

// ---- Checking one slot ----

enum class SlotKind {
    Blank,     // never written since creation
    Final,     // the last chunk of a line
    Continued, // a chunk the next slot goes on from
    Damaged,   // no chunk can be read from it
};

// What a strict check of one slot found wrong, one bit each.
enum SlotFault : unsigned {
    kFaultBrackets = 1u << 0,   // the header is neither bracketed nor marked (binary: bytes 6, 7)
    kFaultFields = 1u << 1,     // no number and length field as the appender writes them
    kFaultBlankMark = 1u << 2,  // a blank slot carries the mark
    kFaultBlankFill = 1u << 3,  // a blank slot holds bytes other than its fill
    kFaultZeroLength = 1u << 4, // the length field is 0 in a slot carrying a number
    kFaultTextNewline = 1u << 5, // the text holds a newline
    kFaultFill = 1u << 6,       // text bytes where a final chunk's fill should be
    kFaultTooSmall = 1u << 7,   // the length says the line goes on, in slots too small for that
    kFaultNoMarker = 1u << 8,   // the length says the line goes on, but there is no marker
};

struct SlotCheck {
    SlotKind kind = SlotKind::Damaged;
    unsigned faults = 0;  // SlotFault bits; 0 for a sound slot
    bool haveFields = false; // seq and len were decoded
    uint32_t seq = 0;
    uint16_t len = 0;
    bool marked = false;  // the header carries the mark
};

// Checks the L bytes of one slot on their own, strictly: the header as the
// appender writes it (lower-case digits, the spaces, brackets or the mark),
// the text, the fill and the markers. A slot whose faults leave no chunk to
// read is Damaged; a fault in its text or fill keeps the kind it has.
SlotCheck checkSlot(const char *slot, uint32_t L, bool isText);

// The fault's short name ("record-header", "mark", "fill", "length", "text")
// and a sentence saying what is wrong, for one bit of SlotCheck::faults.
const char *slotFaultName(SlotFault fault);
std::string slotFaultText(SlotFault fault, const SlotCheck &check, bool isText);

} // namespace clogfmt

#endif
