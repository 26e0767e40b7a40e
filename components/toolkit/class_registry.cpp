/*
 * Keeps a process-wide map from class name to factory, guarded by a mutex, inside one lazily
 * constructed Registry that every function goes through. CreateByClassName copies the matching
 * factory while holding the lock and calls it only after the lock is released.
 */
#include "toolkit/class_registry.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace toolkit {

namespace {

struct Registry {
    QMutex mutex;
    QHash<QString, ClassFactory> factories;
};

// Function-local so that registrations from static initializers of other
// translation units find it constructed.
Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

bool RegisterClass(const QString& className, ClassFactory factory) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.factories.insert(className, std::move(factory));
    return true;
}

void UnregisterClass(const QString& className) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.factories.remove(className);
}

bool IsClassRegistered(const QString& className) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.factories.contains(className);
}

QStringList RegisteredClasses() {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    // keys() comes back in unspecified hash order, so the list is sorted to give callers a stable
    // alphabetical order.
    QStringList names = r.factories.keys();
    names.sort();
    return names;
}

QObject* CreateByClassName(const QString& className, QObject* owner) {
    ClassFactory factory;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        auto it = r.factories.constFind(className);
        if (it == r.factories.constEnd())
            return nullptr;
        // Copying the factory keeps it callable even if another thread unregisters or replaces the
        // name once the lock is released.
        factory = *it;
    }
    // Called outside the lock: a constructor may register further classes.
    return factory(owner);
}

} // namespace toolkit
