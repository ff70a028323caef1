#include "alert/alert_texts.h"

#include <string>

namespace {

bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the sequence that `lead` begins; 0 for a byte that begins
// none.
size_t sequenceLength(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// The longest sequence has three continuation bytes.
constexpr size_t MAX_CONTINUATIONS = 3;

}  // namespace

std::string_view boundedText(std::string_view text, size_t limit) {
    if (text.size() <= limit)
        return text;
    // The byte after the cut begins a character unless it continues one;
    // then the cut moves back to that character's first byte, if its
    // sequence does not end before the limit anyway.
    size_t cut = limit;
    while (cut > 0 && limit - cut < MAX_CONTINUATIONS && isContinuation(text[cut]))
        --cut;
    if (cut == limit)
        return text.substr(0, limit);
    const size_t length = sequenceLength(text[cut]);
    if (isContinuation(text[cut]) || length == 0 || cut + length <= limit)
        return text.substr(0, limit);
    return text.substr(0, cut);
}

platform::AlertTexts localizedAlertTexts() {
    platform::AlertTexts texts;
    texts.header = std::string(boundedText(platform::localizedString("TITLE"), ALERT_HEADER_LIMIT));
    texts.message = std::string(boundedText(platform::localizedString("ALERTMSG"), ALERT_MESSAGE_LIMIT));
    texts.button = std::string(boundedText(platform::localizedString("CLOSE"), ALERT_BUTTON_LIMIT));
    return texts;
}
