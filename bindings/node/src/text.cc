#include "text.h"

#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace clognode {

namespace {

// A UTF-16 unit takes at most 3 bytes in UTF-8, a surrogate pair 4: when
// this much room was left the whole string went into the buffer.
constexpr size_t kLongestChar = 4;

// The thread's buffer for long text: kept between calls up to this size,
// given back at the call after one that needed more.
constexpr size_t kKeepAtMost = size_t{1} << 20;

std::string &longText() {
    static thread_local std::string buf;
    if (buf.capacity() > kKeepAtMost) std::string().swap(buf);
    return buf;
}

} // namespace

TextArg::TextArg(const Napi::Value &value, const char *what) {
    napi_env env = value.Env();
    napi_valuetype type = napi_undefined;
    NAPI_THROW_IF_FAILED_VOID(env, napi_typeof(env, value, &type));
    if (type == napi_string) {
        // Into the buffer of the size the last long text needed: a string
        // that fits is converted once.
        std::string &big = longText();
        const bool useBig = big.size() > sizeof small_;
        char *out = useBig ? &big[0] : small_;
        const size_t room = useBig ? big.size() + 1 : sizeof small_;
        size_t n = 0;
        NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, out, room, &n));
        if (n + kLongestChar >= room) {
            NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, nullptr, 0, &n));
            big.resize(std::max(n, 2 * sizeof small_));
            out = &big[0];
            NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, out, big.size() + 1, &n));
        }
        data_ = out;
        size_ = n;
    } else if (value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
        auto bytes = value.As<Napi::Uint8Array>();
        size_ = bytes.ByteLength();
        const char *src = reinterpret_cast<const char *>(bytes.Data());
        char *out = small_;
        if (size_ >= sizeof small_) {
            std::string &big = longText();
            if (big.size() < size_) big.resize(size_);
            out = &big[0];
        }
        if (size_) std::memcpy(out, src, size_);
        out[size_] = '\0';
        data_ = out;
    } else {
        throw argTypeError(env, std::string("The \"") + what + "\" argument must be a string or a Buffer");
    }
    if (std::memchr(data_, '\0', size_))
        throw argValueError(env, std::string("The \"") + what + "\" argument holds a NUL byte");
}

uint32_t uint32Arg(const Napi::Value &value, const char *what) {
    if (!value.IsNumber())
        throw argTypeError(value.Env(), std::string("The \"") + what + "\" argument must be a number");
    double d = value.As<Napi::Number>().DoubleValue();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too; floor
    // refuses fractions such as 1.5.
    if (!(d >= 0 && d <= 4294967295.0) || std::floor(d) != d)
        throw rangeError(value.Env(), std::string("The \"") + what + "\" argument must be a whole number from 0 to 4294967295");
    return static_cast<uint32_t>(d);
}

std::string pathArg(const Napi::Value &value, const char *what) {
    if (!value.IsString())
        throw argTypeError(value.Env(), std::string("The \"") + what + "\" argument must be a string");
    std::string path = value.As<Napi::String>().Utf8Value();
    if (path.find('\0') != std::string::npos)
        throw argValueError(value.Env(), std::string("The \"") + what + "\" argument holds a NUL byte");
    return path;
}

} // namespace clognode
