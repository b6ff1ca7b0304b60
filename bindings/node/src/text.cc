/*
 * Checks JavaScript arguments and converts them to C++ values, throwing the Errors of errors.cc
 * for what it refuses. TextArg copies its bytes into small_, or into big_ when they may not fit,
 * and data_ points at whichever holds them.
 */
#include "text.h"

#include "errors.h"

#include <cmath>
#include <cstring>

namespace clognode {

namespace {

// A UTF-16 unit takes at most 3 bytes in UTF-8, a surrogate pair 4: when
// this much room was left the whole string went into the buffer.
constexpr size_t kLongestChar = 4;

} // namespace

TextArg::TextArg(const Napi::Value &value, const char *what) {
    napi_env env = value.Env();
    if (value.IsString()) {
        size_t n = 0;
        NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, small_, sizeof small_, &n));
        // Node-API cuts a long string at a whole character and reports no error. With 1024 bytes,
        // one kept for the NUL, a cut string fills at least 1020, so from 1020 on the length is
        // asked for and the string read again.
        if (n + kLongestChar >= sizeof small_) {
            NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, nullptr, 0, &n));
            big_.resize(n);
            // The size passed counts the NUL that Node-API writes after the n bytes.
            NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, &big_[0], n + 1, &n));
            data_ = big_.c_str();
        }
        size_ = n;
    } else if (value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
        auto bytes = value.As<Napi::Uint8Array>();
        size_ = bytes.ByteLength();
        const char *src = reinterpret_cast<const char *>(bytes.Data());
        // Strictly less, to leave room for the NUL: 1023 bytes stay here, 1024 go to big_.
        if (size_ < sizeof small_) {
            if (size_) std::memcpy(small_, src, size_);
            small_[size_] = '\0';
        } else {
            big_.assign(src, size_);
            data_ = big_.c_str();
        }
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
