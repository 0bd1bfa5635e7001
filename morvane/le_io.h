#ifndef MORVANE_LE_IO_H
#define MORVANE_LE_IO_H

// Fixed-width little-endian fields, the only way the system's raw files and
// blobs are read and written (never a struct, a long or a pointer).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace morvane {

template <class T>
using le_uint_for = std::conditional_t<sizeof(T) == 1, uint8_t,
                    std::conditional_t<sizeof(T) == 2, uint16_t,
                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// Writes value into dst[0 .. sizeof(T)), lowest byte first.
template <class T>
void store_le(unsigned char* dst, T value)
{
    static_assert(std::is_arithmetic<T>::value, "fixed-width fields only");
    le_uint_for<T> bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i)
        dst[i] = (unsigned char)(bits >> (8 * i));
}

template <class T>
T load_le(const unsigned char* src)
{
    static_assert(std::is_arithmetic<T>::value, "fixed-width fields only");
    le_uint_for<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= le_uint_for<T>(src[i]) << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <class T>
bool write_le(FILE* f, T value)
{
    unsigned char buf[sizeof(T)];
    store_le(buf, value);
    return std::fwrite(buf, 1, sizeof(T), f) == sizeof(T);
}

// False at the end of the file or on a short read; value is then unchanged.
template <class T>
bool read_le(FILE* f, T& value)
{
    unsigned char buf[sizeof(T)];
    if (std::fread(buf, 1, sizeof(T), f) != sizeof(T))
        return false;
    value = load_le<T>(buf);
    return true;
}

// n floats as consecutive little-endian float32 fields (a descriptor, a patch blob).
inline void store_floats_le(unsigned char* dst, const float* src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        store_le(dst + 4 * i, src[i]);
}

inline void load_floats_le(float* dst, const unsigned char* src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = load_le<float>(src + 4 * i);
}

}

#endif
