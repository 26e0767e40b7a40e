#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>
#include <optional>

// Which language the program speaks in this run. Brantle ships two
// translations: Czech and English. The system locale chooses between them
// (cs_* gives Czech, anything else English) unless --language names one.
namespace i18n {

enum class Language { Czech, English };

// "cs" or "en"; nullopt for anything else.
std::optional<Language> FromName(QStringView name);
QString NameOf(Language language);
Language FromLocale(const QLocale& locale);

// Loads the program's translation (and Qt's own texts in that language,
// when the system has them) into the running application and makes its
// locale the default one, for numbers. Replaces what an
// earlier call installed, so tests can switch. False when the program's
// translation is missing from the build.
bool Install(Language language);

} // namespace i18n
