// Integer types of the code. Fixed widths, whatever the host's long is.
#ifndef ZELK_STD_H
#define ZELK_STD_H

#include <cstdint>

typedef int32_t BOOL;
typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t UINT;
typedef uint32_t ULONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Progress callback of the long operations: called before each block,
// FALSE stops the operation.
typedef BOOL (*PFPROGRESS)(int iPos, int iCount);

#endif
