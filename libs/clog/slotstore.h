// Storing a slot image in place, in a slot of the shared mapping, so that a
// process killed at any instruction of the store leaves the slot's old chunk,
// the new one, or the new chunk's number over an empty length field (a chunk
// without text, which readers take for a line cut short); never a header
// over another chunk's text.
//
// A copy of L bytes may store them in any order and in pieces, so the header
// first gets the new number without a length, in one store; then the text,
// the fill and the slot's end go in, in any order, while that header names
// no text; the length goes in last, its first digit (text form) or whole
// field (binary form) by one store. Text form: "[", number (8 digits at 1),
// space, length (4 digits at 10), space, "]"; a field that begins with a
// space reads as 0. Binary form: number (4 bytes), length (2 bytes), 2 zero
// bytes; a length of 0 names no text.
//
// The steps go through a Stores policy, so that a test can replay every
// state a kill can leave: store<n>(at, bytes) is one store instruction (all
// n bytes or none), storeHeaderWithoutLength(image) one store of the text
// form's header with its length field blank, copy(at, bytes, n) stores n
// bytes in any order and pieces, fence() keeps the compiler from moving
// stores across it.
#ifndef CLOG_SLOTSTORE_H
#define CLOG_SLOTSTORE_H

#include "slotimage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Where the machine stores 16 bytes by one instruction, the text form's new
// header goes over the old one in that one store. Else the old length field
// is emptied first (one byte), then the new number stored by one store of 8
// bytes (one instruction wherever words are 64 bits), then the rest of the
// header. Defining CLOG_PORTABLE builds the second way, so that it is
// tested.
#if defined(__SSE2__) && !defined(CLOG_PORTABLE)
#define CLOG_WIDE_HEADER_STORE 1
#include <emmintrin.h>
#else
#define CLOG_WIDE_HEADER_STORE 0
#endif

namespace clogslot {

// The stores of the library: straight into the slot.
class InPlace {
public:
    explicit InPlace(char *slot) : slot_(slot) {}
    template <size_t n>
    void store(size_t at, const char *bytes) {
        static_assert(n == 1 || n == 4 || n == 8, "one store instruction");
        std::memcpy(slot_ + at, bytes, n);
    }
#if CLOG_WIDE_HEADER_STORE
    // The text form's header of image with its length field blank, by one
    // store, worked out in a register.
    void storeHeaderWithoutLength(const char *image) {
        alignas(16) static constexpr unsigned char keep[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                               0xff, 0xff, 0,    0,    0,    0,    0xff, 0xff};
        alignas(16) static constexpr char blank[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ' ', ' ', ' ', ' ', 0, 0};
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(image));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(slot_),
                         _mm_or_si128(_mm_and_si128(v, _mm_load_si128(reinterpret_cast<const __m128i *>(keep))),
                                      _mm_load_si128(reinterpret_cast<const __m128i *>(blank))));
    }
#endif
    void copy(size_t at, const char *bytes, size_t n) { std::memcpy(slot_ + at, bytes, n); }
    static void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

private:
    char *slot_;
};

// Stores the L bytes of image into a slot through s (see above); the slot
// then holds exactly image.
template <bool wide, class Stores>
inline void storeSlotImage(Stores &s, const char *image, uint32_t L, bool isText) {
    using namespace clogfmt;
    if (isText) {
        constexpr size_t kLen = kTextLenAt;
        if constexpr (wide) {
            s.storeHeaderWithoutLength(image);
        } else {
            // The old number without text, then the new number, then the
            // rest of the header, its length field blank.
            char held[kTextRecHeader];
            std::memcpy(held, image, kTextRecHeader);
            std::memset(held + kLen, ' ', 4);
            const char space = ' ';
            s.template store<1>(kLen, &space);
            s.fence();
            s.template store<8>(kTextSeqAt, held + kTextSeqAt);
            s.fence();
            s.copy(0, held, kTextRecHeader);
        }
        s.fence();
        s.copy(kTextRecHeader, image + kTextRecHeader, L - kTextRecHeader);
        s.fence();
        // The length's last digits behind its blank first one, then that.
        s.copy(kLen + 1, image + kLen + 1, 3);
        s.fence();
        s.template store<1>(kLen, image + kLen);
        return;
    }
    // The old number without text, then the new one.
    const char zeros[4] = {};
    s.template store<4>(4, zeros);
    s.fence();
    s.template store<4>(0, image);
    s.fence();
    s.copy(kBinRecHeader, image + kBinRecHeader, L - kBinRecHeader);
    s.fence();
    s.template store<4>(4, image + 4);
}

// The library's store of a slot image in place.
inline void storeSlot(char *slot, const char *image, uint32_t L, bool isText) {
    InPlace s(slot);
    storeSlotImage<CLOG_WIDE_HEADER_STORE != 0>(s, image, L, isText);
}

} // namespace clogslot

#endif
