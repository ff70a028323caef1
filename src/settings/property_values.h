// How the front end's property-list values are read: which types stand for
// a number, and how a size figure is taken from a string or a number.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// A string, an integer or real number, or a boolean: the values that have an
// integer value. Anything else (data, a date, an array, a dictionary) counts
// as absent.
bool isScalar(platform::PropertyValue value);

// A size figure in bytes: a string in the size-value format (0 when its
// text is not ASCII), or an integer number taken as that many bytes (0 when
// negative). 0 for an absent value and for any other type.
uint64_t sizeFigureOf(platform::PropertyValue value);
