// Status codes returned by the relay's foundation and by the layers built on it.
// Any thread may use them. OK is success; every error is a fixed negative value of
// this system (the negated error numbers of the product's original platform), so they
// must not be replaced by this platform's own E... values.
#pragma once

#include <cstdint>

typedef int32_t status_t;

enum : status_t {
    OK = 0,
    NO_ERROR = 0,
    ERR_NOT_FOUND = -2,
    ERR_NO_MEMORY = -12,
    ERR_BAD_VALUE = -22,
    ERR_WOULD_BLOCK = -35,
    ERR_INVALID_OPERATION = -78,
    ERR_BAD_INDEX = -84,
    ERR_UNKNOWN = INT32_MIN,
};
