// The alert's texts as handed to the alert program: the bundle's localized
// strings, each bounded in length. The program takes them as arguments, and
// the system refuses to start a program with an argument over 128 KiB: an
// unbounded text could keep every alert from showing.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/platform.h"

// The longest texts handed over, in bytes.
inline constexpr size_t ALERT_HEADER_LIMIT = 256;
inline constexpr size_t ALERT_MESSAGE_LIMIT = 4096;
inline constexpr size_t ALERT_BUTTON_LIMIT = 64;

// `text`, or its longest beginning of at most `limit` bytes that ends at a
// UTF-8 character boundary: a character cut in two would show as a
// replacement character. Bytes that are not UTF-8 where the cut falls are
// cut at the limit.
std::string_view boundedText(std::string_view text, size_t limit);

// The "TITLE", "ALERTMSG" and "CLOSE" texts of the bundle in the preferred
// languages in force, each bounded.
platform::AlertTexts localizedAlertTexts();
