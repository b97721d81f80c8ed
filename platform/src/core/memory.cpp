/*
 * Wipes memory through explicit_bzero, which the compiler may not optimise away.
 */
#include <string.h>

#include "platform/types.h"

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
    if (ptr != nullptr && cnt != 0) explicit_bzero(ptr, cnt);
    return ptr;
}
