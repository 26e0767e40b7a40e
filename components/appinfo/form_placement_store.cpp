#include "appinfo/form_placement_store.h"

#include "appinfo/logging.h"
#include "toolkit/errors.h"

#include <QCoreApplication>
#include <QMetaType>

namespace {
// Every key lives under this group; key() adds the form subgroup and the value name.
const QString Group = QStringLiteral("Options/Forms");
}

// Settings are opened in the native format at user scope. The organisation comes from the registry
// path and the application is appName.
TFormPlacementStore::TFormPlacementStore(const QString& registryPath, const QString& appName)
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             OrganizationOf(registryPath), appName)) {
    if (m_settings->status() == QSettings::FormatError)
        qCWarning(lcAppInfo, "%s is malformed; windows keep their default placement",
                  qPrintable(m_settings->fileName()));
}

TFormPlacementStore::~TFormPlacementStore() = default;

QString TFormPlacementStore::OrganizationOf(const QString& registryPath) {
    // Example: "Software\A\B\" splits into Software, A, B (empty parts dropped). The leading
    // Software, in any letter case, is removed and the rest joined, giving "A/B".
    QStringList parts = registryPath.split(u'\\', Qt::SkipEmptyParts);
    if (!parts.isEmpty() &&
        parts.first().compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0)
        parts.removeFirst();
    return parts.join(u'/');
}

QString TFormPlacementStore::key(const QString& form, const QString& name) const {
    // An empty form gives a key directly in the group, as ZOrder uses; otherwise the key is
    // "Options/Forms/frmMain/Left".
    return form.isEmpty() ? Group + u'/' + name : Group + u'/' + form + u'/' + name;
}

QString TFormPlacementStore::ZOrder() const {
    return m_settings->value(key(QString(), QStringLiteral("ZOrder"))).toString();
}

void TFormPlacementStore::SetZOrder(const QString& order) {
    m_settings->setValue(key(QString(), QStringLiteral("ZOrder")), order);
}

int TFormPlacementStore::ReadInteger(const QString& form, const QString& name,
                                     int defaultValue) const {
    const QVariant v = m_settings->value(key(form, name));
    // A missing value returns the default without a warning; only a value that is present but not
    // a number is reported.
    if (!v.isValid())
        return defaultValue;
    bool ok = false;
    const int n =
        v.typeId() == QMetaType::QString ? v.toString().trimmed().toInt(&ok) : v.toInt(&ok);
    if (!ok)
        qCWarning(lcAppInfo, "%s in %s is not a number; %d is used instead",
                  qPrintable(key(form, name)), qPrintable(m_settings->fileName()), defaultValue);
    return ok ? n : defaultValue;
}

void TFormPlacementStore::WriteInteger(const QString& form, const QString& name, int value) {
    const QString k = key(form, name);
    const QVariant old = m_settings->value(k);
    // Checks the stored type so that a value kept as text is written back as text.
    if (old.isValid() && old.typeId() == QMetaType::QString)
        m_settings->setValue(k, QString::number(value));
    else
        m_settings->setValue(k, value);
}

void TFormPlacementStore::Flush() {
    m_settings->sync();
    // sync() does not report failure itself, so the status is checked afterwards. The values stay
    // in m_settings, and a later Flush tries again.
    if (m_settings->status() == QSettings::AccessError)
        throw toolkit::EError(
            QCoreApplication::translate("FormPlacement", "Cannot write the window placement to %1.")
                .arg(m_settings->fileName()));
}

QString TFormPlacementStore::FileName() const {
    return m_settings->fileName();
}

QRect FitRectToArea(QRect rect, const QRect& area) {
    // The rect is shrunk first, so the moves below can always bring it fully inside.
    if (rect.width() > area.width())
        rect.setWidth(area.width());
    if (rect.height() > area.height())
        rect.setHeight(area.height());
    const int right = area.x() + area.width();
    const int bottom = area.y() + area.height();
    // First the rect is pulled back from the right and bottom edges. Example: x 1200 with width
    // 281 ends at 1481 in a 1280-wide area, so x becomes 999.
    if (rect.x() + rect.width() > right)
        rect.moveLeft(right - rect.width());
    if (rect.y() + rect.height() > bottom)
        rect.moveTop(bottom - rect.height());
    // Then it is pushed off the left and top edges; after the shrink this never moves it back out.
    if (rect.x() < area.x())
        rect.moveLeft(area.x());
    if (rect.y() < area.y())
        rect.moveTop(area.y());
    return rect;
}
