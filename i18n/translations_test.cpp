/*
 * Checks how the language is chosen from a locale or from a name, and that Install switches the
 * translated texts, the plural forms and the number format of the default locale. The plain
 * lookups run as ordinary tests. The tests that call Install use the fixture, whose TearDown puts
 * English back so that Czech does not carry into later tests.
 */
#include "i18n/language.h"

#include <QCoreApplication>
#include <QLocale>
#include <gtest/gtest.h>

namespace {

// Restores the language the test entry installed.
class TranslationsTest : public ::testing::Test {
protected:
    // Install removes the earlier call's translators before loading, so this single call undoes
    // whatever the test switched to. Its result is not checked here.
    void TearDown() override { i18n::Install(i18n::Language::English); }
};

// FromLocale looks only at the locale's language, so a Slovak locale, a German locale and the C
// locale all fall back to English.
TEST(Language, TheLocaleChoosesCzechOnlyForCzech) {
    const struct {
        const char* locale;
        i18n::Language expected;
    } cases[] = {
        {"cs_CZ", i18n::Language::Czech},   {"cs", i18n::Language::Czech},
        {"en_US", i18n::Language::English}, {"sk_SK", i18n::Language::English},
        {"de_DE", i18n::Language::English}, {"C", i18n::Language::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(i18n::FromLocale(QLocale(QString::fromLatin1(c.locale))), c.expected) << c.locale;
}

TEST(Language, OnlyCsAndEnAreNames) {
    EXPECT_EQ(i18n::FromName(u"cs"), i18n::Language::Czech);
    EXPECT_EQ(i18n::FromName(u"en"), i18n::Language::English);
    // FromName matches exactly, so upper case, a country suffix and the empty name all give
    // nullopt.
    for (const char16_t* bad : {u"", u"CS", u"cz", u"en_US", u"de"})
        EXPECT_FALSE(i18n::FromName(bad).has_value()) << QString::fromUtf16(bad).toStdString();
}

// Czech keeps the window's own Czech captions and puts newer texts into
// Czech; English translates those captions and keeps English texts.
TEST_F(TranslationsTest, EachLanguageShowsItsOwnTexts) {
    const struct {
        const char* context;
        const char* source;
        const char* czech;
        const char* english;
    } cases[] = {
        {"VLumTerminal", "Odeslat", "Odeslat", "Send"},
        {"VLumTerminal", "Uvolnit okno terminálu", "Uvolnit okno terminálu",
         "Undock the terminal window"},
        {"VLumTerminal", "Find", "Najít", "Find"},
        {"TfrmMain", "&Actualize Now", "&Actualize Now", "&Actualize Now"},
        {"TfrmMain", "&Fleet mode", "Režim &flotily", "&Fleet mode"},
    };
    // Czech goes first, so the English pass also shows that a second Install replaces the first
    // one's translators.
    for (const i18n::Language language : {i18n::Language::Czech, i18n::Language::English}) {
        ASSERT_TRUE(i18n::Install(language));
        for (const auto& c : cases)
            EXPECT_EQ(QCoreApplication::translate(c.context, c.source),
                      QString::fromUtf8(language == i18n::Language::Czech ? c.czech : c.english))
                << c.source;
    }
}

TEST_F(TranslationsTest, CountsTakeTheLanguagesPluralFormsAndNumbers) {
    ASSERT_TRUE(i18n::Install(i18n::Language::Czech));
    const auto stations = [](int n) {
        return QCoreApplication::translate("TStationsWindow", "%n station(s)", nullptr, n);
    };
    EXPECT_EQ(stations(1), QStringLiteral("1 stanice"));
    EXPECT_EQ(stations(3), QStringLiteral("3 stanice"));
    EXPECT_EQ(stations(5), QStringLiteral("5 stanic"));
    // Install made a Czech locale the default, so QLocale() groups thousands with a no-break
    // space. After English it uses a comma.
    EXPECT_EQ(QLocale().toString(2143), QStringLiteral("2\u00a0143"));
    ASSERT_TRUE(i18n::Install(i18n::Language::English));
    EXPECT_EQ(stations(1), QStringLiteral("1 station"));
    EXPECT_EQ(stations(5), QStringLiteral("5 stations"));
    EXPECT_EQ(QLocale().toString(2143), QStringLiteral("2,143"));
}

} // namespace
