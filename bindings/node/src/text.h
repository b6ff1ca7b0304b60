// Arguments as the library takes them: text as NUL-terminated bytes, and
// 32-bit numbers.
#ifndef CLOG_NODE_TEXT_H
#define CLOG_NODE_TEXT_H

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace clognode {

// The bytes of a text argument, a string (as UTF-8) or a Buffer or other
// Uint8Array, followed by a NUL for clog_write_rec. Text holding a NUL byte
// is refused (TypeError): the library would take it as the end and drop the
// rest without a word. Short text stays in the object itself; longer text
// goes to a buffer of the thread's, kept for the next call, so that a string
// is converted once (a second time only when the buffer grows). One TextArg
// at a time on a thread: it is made and used within one call.
class TextArg {
public:
    TextArg(const Napi::Value &value, const char *what);
    TextArg(const TextArg &) = delete;
    TextArg &operator=(const TextArg &) = delete;

    const char *c_str() const { return data_; }
    size_t size() const { return size_; }

private:
    char small_[1024];
    const char *data_ = small_;
    size_t size_ = 0;
};

// A whole number 0 .. 2^32 - 1 (RangeError otherwise, TypeError for another
// type than a number).
uint32_t uint32Arg(const Napi::Value &value, const char *what);

// A path argument: a string without NUL bytes (TypeError otherwise), which
// would cut the name the library sees.
std::string pathArg(const Napi::Value &value, const char *what);

} // namespace clognode

#endif
