// The bundle's localized strings: which table the preferred languages pick,
// and what a lookup shows when a text or every table is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/property_list_writer.h"
#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::PlistEntries;
using testing_support::PlistFormat;
using testing_support::PlistStrings;
using testing_support::TestRoot;
using testing_support::writePropertyList;

namespace {

// Each case names the tables the bundle gets, the preferred languages and the TITLE the lookup
// must return. Since every table's TITLE is its own language, the expected title names the chosen
// table, and a bare "TITLE" means no table was found and the key came back.
struct LanguageCase {
    const char* name;
    std::vector<std::string> bundleLanguages;  // each table's TITLE is its language
    std::vector<std::string> preferred;
    const char* expectedTitle;
};

// Each test builds its bundle below its own test root, points the fake platform's bundle at it and
// sets the preferences through prefer(), so the lookup reads only files the test wrote.
class LanguageChoiceTest : public ::testing::TestWithParam<LanguageCase> {
protected:
    // A bundle folder below the test root, with one table per language.
    std::string makeBundle(const std::vector<std::string>& languages) {
        const std::string bundle = root.path() + "/bundle";
        // A table beside the bundle, which no preference may reach.
        std::filesystem::create_directories(bundle + "/x");
        std::filesystem::create_directories(root.path() + "/outside.lproj");
        EXPECT_TRUE(writePropertyList(root.path() + "/outside.lproj/Localizable.strings", {{"TITLE", "outside"}},
                                      PlistFormat::xml));
        for (const std::string& language : languages) {
            std::filesystem::create_directories(bundle + "/" + language + ".lproj");
            // Both formats occur in a bundle.
            const PlistFormat format = language.size() % 2 == 0 ? PlistFormat::xml : PlistFormat::binary;
            EXPECT_TRUE(writePropertyList(bundle + "/" + language + ".lproj/Localizable.strings",
                                          {{"TITLE", language}, {"CLOSE", "close " + language}}, format));
        }
        return bundle;
    }

    // The preferences take the same path a real preferences file does: written as a binary
    // property list, loaded, and only their AppleLanguages value handed on. A file that fails to
    // load hands on nullptr, the same as having no preferences.
    void prefer(const PlistEntries& preferences) {
        const std::string path = root.path() + "/preferences.plist";
        ASSERT_TRUE(writePropertyList(path, preferences, PlistFormat::binary));
        const platform::PropertyList list = platform::loadPropertyList(path);
        platform::setPreferredLanguages(list ? list.value("AppleLanguages") : nullptr);
    }

    // The preferred languages are process-wide, so they are cleared here to keep one test's choice
    // out of the next.
    ~LanguageChoiceTest() override { platform::setPreferredLanguages(nullptr); }

    TestRoot root;
    FakePlatform fake;
};

TEST_P(LanguageChoiceTest, PicksTheFirstTableThePreferencesAllow) {
    const LanguageCase& c = GetParam();
    fake.bundle = makeBundle(c.bundleLanguages);
    prefer({{"AppleLanguages", PlistStrings(c.preferred)}});
    EXPECT_EQ(platform::localizedString("TITLE"), c.expectedTitle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanguageChoiceTest,
    ::testing::Values(
        LanguageCase{"ExactLanguage", {"en", "de", "pt", "pt-BR"}, {"pt-BR", "de"}, "pt-BR"},
        LanguageCase{"BaseLanguageOfARegionalOne", {"en", "pt"}, {"pt-PT"}, "pt"},
        LanguageCase{"BaseLanguageBeforeTheNextPreference", {"en", "de", "pt"}, {"pt-BR", "de"}, "pt"},
        LanguageCase{"LaterPreferenceWhenTheFirstIsMissing", {"en", "de", "fr"}, {"it-IT", "fr"}, "fr"},
        LanguageCase{"EnglishAfterTheWholeList", {"de", "en"}, {"it", "fr-CA"}, "en"},
        LanguageCase{"EnglishWithoutPreferences", {"de", "en", "Base"}, {}, "en"},
        LanguageCase{"BaseWithoutEnglish", {"de", "Base"}, {"fr"}, "Base"},
        LanguageCase{"KeyWhenNoTableMatches", {"de"}, {"fr"}, "TITLE"},
        LanguageCase{"KeyWhenTheBundleHasNoTables", {}, {"de"}, "TITLE"},
        LanguageCase{"NameLeadingOutOfTheBundleIsSkipped", {"en"}, {"../outside", "x/../../outside"}, "en"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LanguageChoiceTest, TheChosenTableDecidesAlsoForAMissingText) {
    fake.bundle = makeBundle({"en"});
    std::filesystem::create_directories(fake.bundle + "/de.lproj");
    ASSERT_TRUE(writePropertyList(fake.bundle + "/de.lproj/Localizable.strings", {{"TITLE", "Titel"}},
                                  PlistFormat::xml));
    prefer({{"AppleLanguages", PlistStrings{"de"}}});
    EXPECT_EQ(platform::localizedString("TITLE"), "Titel");
    // The de table lacks CLOSE, yet the lookup stays with the chosen table and shows the key
    // rather than the English text.
    EXPECT_EQ(platform::localizedString("CLOSE"), "CLOSE") << "no fallback to English for one text";
}

TEST_F(LanguageChoiceTest, ADamagedTableIsPassedOver) {
    fake.bundle = makeBundle({"en"});
    std::filesystem::create_directories(fake.bundle + "/de.lproj");
    // Three bytes of a cut-off XML header make the de table unreadable, so the choice moves on as
    // if de were absent.
    root.writeFile(fake.bundle + "/de.lproj/Localizable.strings", {'<', 'p', 'l'});
    prefer({{"AppleLanguages", PlistStrings{"de"}}});
    EXPECT_EQ(platform::localizedString("TITLE"), "en");
}

TEST_F(LanguageChoiceTest, PreferencesThatAreNoListOfLanguagesCountAsNone) {
    fake.bundle = makeBundle({"en", "de"});
    for (const PlistEntries& preferences :
         {PlistEntries{{"AppleLanguages", std::string("de")}}, PlistEntries{{"OtherKey", PlistStrings{"de"}}}}) {
        // A real list of languages is set first, so each of the two inputs that are no list of
        // languages must clear a choice, not just leave none in place.
        prefer({{"AppleLanguages", PlistStrings{"de"}}});
        prefer(preferences);
        EXPECT_TRUE(platform::preferredLanguages().empty());
        EXPECT_EQ(platform::localizedString("TITLE"), "en");
    }
}

TEST(ShippedStrings, EveryShippedLanguageHasTheAlertsThreeTexts) {
    FakePlatform fake;
    // KESTROVE_RESOURCES_PATH points at the resources that ship, not at a test bundle.
    fake.bundle = KESTROVE_RESOURCES_PATH;
    for (const char* language : {"en", "de"}) {
        const platform::PropertyList table =
            platform::loadPropertyList(fake.bundle + "/" + language + ".lproj/Localizable.strings");
        ASSERT_TRUE(table) << language;
        for (const char* key : {"TITLE", "ALERTMSG", "CLOSE"}) {
            std::string text;
            // stringText fails on a value that is not a string, and an empty text fails too.
            EXPECT_TRUE(platform::stringText(table.value(key), text) && !text.empty()) << language << " " << key;
        }
    }
}

}  // namespace
