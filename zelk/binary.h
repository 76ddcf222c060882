// Little-endian fields of the records stored on the player. Each field is
// exactly its width in bytes with alignment 1, so the records can be packed
// and copied byte for byte to and from the player on any host.
#ifndef ZELK_BINARY_H
#define ZELK_BINARY_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <typename T>
class CLittleEndian {
public:
    CLittleEndian() = default;
    CLittleEndian(T tValue) { Store(tValue); }

    operator T() const { return Load(); }
    CLittleEndian& operator=(T tValue) {
        Store(tValue);
        return *this;
    }
    CLittleEndian& operator+=(T tValue) {
        Store(static_cast<T>(Load() + tValue));
        return *this;
    }
    CLittleEndian& operator-=(T tValue) {
        Store(static_cast<T>(Load() - tValue));
        return *this;
    }

private:
    typedef typename std::make_unsigned<T>::type TU;

    T Load() const {
        TU tu = 0;
        for (size_t i = 0; i < sizeof(T); i++) tu = static_cast<TU>(tu | (static_cast<TU>(m_auc[i]) << (8 * i)));
        return static_cast<T>(tu);
    }
    void Store(T tValue) {
        TU tu = static_cast<TU>(tValue);
        for (size_t i = 0; i < sizeof(T); i++) m_auc[i] = static_cast<uint8_t>(tu >> (8 * i));
    }

    uint8_t m_auc[sizeof(T)];
};

typedef CLittleEndian<int32_t> SIGNED32;
typedef CLittleEndian<uint32_t> UNSIGNED32;
// A stored USHORT: 16 bits, little-endian.
typedef CLittleEndian<uint16_t> UNSIGNED16;

static_assert(sizeof(SIGNED32) == 4 && alignof(SIGNED32) == 1, "SIGNED32 is 4 bytes");
static_assert(sizeof(UNSIGNED32) == 4 && alignof(UNSIGNED32) == 1, "UNSIGNED32 is 4 bytes");
static_assert(sizeof(UNSIGNED16) == 2 && alignof(UNSIGNED16) == 1, "UNSIGNED16 is 2 bytes");

#endif
