#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace toolkit {

// Maps class names to factories, so that stored definitions and settings can
// name a class (a splash form, a communication handler) and have it created.
// Registration is process-wide; register from a library's init function or
// through RegisterClassFactory at namespace scope.
using ClassFactory = std::function<QObject*(QObject* owner)>;

// Registers factory under className; a later registration of the same name
// replaces the earlier one. Returns true so it can initialize a static.
bool RegisterClass(const QString& className, ClassFactory factory);
void UnregisterClass(const QString& className);

bool IsClassRegistered(const QString& className);
QStringList RegisteredClasses();

// Creates an instance of className owned by owner, or nullptr when the name
// is unknown (or the factory returned nullptr).
QObject* CreateByClassName(const QString& className, QObject* owner = nullptr);

// Registers T (a QObject with a constructor taking QObject* owner) under
// its meta-object class name.
template <typename T> bool RegisterClassOf() {
    return RegisterClass(QString::fromLatin1(T::staticMetaObject.className()),
                         [](QObject* owner) -> QObject* { return new T(owner); });
}

} // namespace toolkit
