// The strict check of a log's file header, for the commands that check a
// log: every field and separator where the library's creation puts it. The
// library reads headers more leniently (format.cc, decodeHeader).
#include "slotcheck.h"
#include "slotimage.h"

#include <cstring>
#include <string>

namespace clogfmt {

// Decides from the first bytes of a file which form of log it is, if either, and gathers what is
// wrong with its header as bits in faults, so one text header can show several faults at once.
// headerFaultText then words one of those bits, using the values checkHeader left in the same
// HeaderCheck.
HeaderCheck checkHeader(const unsigned char *h, size_t have) {
    HeaderCheck c;
    c.have = have;
    if (have >= kBinHeader && getBE32(h + kBinMagicAt) == kBinMagic) {
        c.isLog = true;
        c.isText = false;
        c.stated = getBE32(h + kBinSizeAt);
        c.L = getBE16(h + kBinLineLenAt);
        if (c.L < kBinMinSlot) c.faults |= kHeaderSmallSlot;
        return c;
    }
    if (have <= kTextMagicLen || std::memcmp(h, kTextMagic, kTextMagicLen) != 0 || h[kTextMagicSpaceAt] != ' ')
        return c;
    c.isLog = true;
    c.isText = true;
    // Returns before any field is read, so a cut header carries no other fault. The message says
    // the file ends at have, so a caller must pass fewer bytes than this only when the file really
    // is that short.
    if (have < kTextSlotsAt) {
        c.faults |= kHeaderCut;
        return c;
    }
    const char *t = reinterpret_cast<const char *>(h);
    if (!writtenHex<8>(t + kTextSizeAt, &c.stated)) c.faults |= kHeaderSizeField;
    if (!writtenHex<4>(t + kTextLineLenAt, &c.L)) c.faults |= kHeaderSlotField;
    if (!writtenHex<8>(t + kTextTimeAt, &c.created)) c.faults |= kHeaderTimeField;
    bool sep = h[kTextBannerAt] == '\n' && h[kTextHeader] == '\n';
    for (size_t at : kTextHeaderSpaces) sep = sep && h[at] == ' ';
    if (!sep) c.faults |= kHeaderSeparators;
    // Judged only when both number fields were readable, as L means nothing after a failed parse.
    if (!(c.faults & (kHeaderSizeField | kHeaderSlotField)) && c.L < kTextMinSlot) c.faults |= kHeaderSmallSlot;
    return c;
}

// Takes a single bit, not the whole mask: two faults combined match no case and get the general
// text at the end.
std::string headerFaultText(HeaderFault fault, const HeaderCheck &c) {
    switch (fault) {
    case kHeaderCut: return "the file ends inside the header, at byte " + std::to_string(c.have);
    case kHeaderSizeField: return "the size field is not 8 hexadecimal digits";
    case kHeaderSlotField: return "the slot length field is not 4 hexadecimal digits";
    case kHeaderTimeField: return "the creation time field is not 8 hexadecimal digits";
    case kHeaderSeparators: return "the spaces and newlines between the header fields are not in place";
    case kHeaderSmallSlot:
        return "slot length " + std::to_string(c.L) + " is below " + std::to_string(minSlot(c.isText));
    }
    return "the header is damaged";
}

} // namespace clogfmt
