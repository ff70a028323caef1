#include <mutex>
#include <utility>

#include "platform/never_destroyed.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The process's own preferred languages. Written and read by the alert
// thread, which may outlive the static destructors; the lock keeps any
// other reader safe.
std::mutex languagesLock;
NeverDestroyed<std::vector<std::string>> languages;

constexpr const char* STRINGS_TABLE = "Localizable.strings";
constexpr size_t MAX_LANGUAGE_LENGTH = 64;

// A language names a folder of the bundle: letters, digits, '-' and '_'
// only, so that no entry of the preferences can lead the lookup elsewhere.
bool isLanguageName(const std::string& language) {
    if (language.empty() || language.size() > MAX_LANGUAGE_LENGTH)
        return false;
    for (const char c : language) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// The languages to try, in order: each preferred one, then its base
// language ("pt" for "pt-BR"); then "en" and "Base".
std::vector<std::string> candidateLanguages() {
    std::vector<std::string> candidates;
    for (const std::string& language : preferredLanguages()) {
        if (!isLanguageName(language))
            continue;
        candidates.push_back(language);
        const size_t separator = language.find_first_of("-_");
        if (separator != std::string::npos && separator > 0)
            candidates.push_back(language.substr(0, separator));
    }
    candidates.emplace_back("en");
    candidates.emplace_back("Base");
    return candidates;
}

}  // namespace

void setPreferredLanguages(PropertyValue value) {
    std::vector<std::string> preferred;
    stringArray(value, preferred);
    const std::lock_guard<std::mutex> hold(languagesLock);
    languages.get() = std::move(preferred);
}

std::vector<std::string> preferredLanguages() {
    const std::lock_guard<std::mutex> hold(languagesLock);
    return languages.get();
}

std::string localizedString(const char* key) {
    if (key == nullptr)
        return {};
    const std::string bundle = bundleFolder();
    if (bundle.empty())
        return key;
    // The first language whose table the bundle has decides; a text missing
    // from that table shows its key.
    for (const std::string& language : candidateLanguages()) {
        const PropertyList table = loadPropertyList(bundle + "/" + language + ".lproj/" + STRINGS_TABLE);
        if (!table)
            continue;
        std::string text;
        if (stringText(table.value(key), text))
            return text;
        return key;
    }
    return key;
}

}  // namespace platform
