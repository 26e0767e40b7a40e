#include "language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace i18n {

namespace {

// The installed translators, so that a second Install replaces them.
std::unique_ptr<QTranslator>& ownTranslator() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::unique_ptr<QTranslator>& qtTranslator() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

void uninstall(std::unique_ptr<QTranslator>& translator) {
    if (translator) {
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
}

} // namespace

std::optional<Language> FromName(QStringView name) {
    if (name == u"cs")
        return Language::Czech;
    if (name == u"en")
        return Language::English;
    return std::nullopt;
}

QString NameOf(Language language) {
    return language == Language::Czech ? QStringLiteral("cs") : QStringLiteral("en");
}

Language FromLocale(const QLocale& locale) {
    return locale.language() == QLocale::Czech ? Language::Czech : Language::English;
}

bool Install(Language language) {
    uninstall(ownTranslator());
    uninstall(qtTranslator());
    const QString name = NameOf(language);
    auto own = std::make_unique<QTranslator>();
    if (!own->load(QStringLiteral(":/i18n/brantle_%1.qm").arg(name)))
        return false;
    QCoreApplication::installTranslator(own.get());
    ownTranslator() = std::move(own);
    // Numbers and dates follow the language too ("2,143" or "2 143").
    QLocale::setDefault(language == Language::Czech ? QLocale(QLocale::Czech, QLocale::Czechia)
                                                    : QLocale(QLocale::English, QLocale::UnitedStates));
    // Qt's own dialogs and context menus ("Copy", "Select All") speak the
    // same language where the system has Qt's translations installed.
    auto qt = std::make_unique<QTranslator>();
    if (qt->load(QStringLiteral("qtbase_%1").arg(name),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qt.get());
        qtTranslator() = std::move(qt);
    }
    return true;
}

} // namespace i18n
