/*
 * Implements free notification for the component mixin. Each watched object gets one connection to
 * its destroyed signal. The connection is stored in m_watches so that removeFreeNotification or
 * the destructor can drop it.
 */
#include "toolkit/component.h"

#include <algorithm>

namespace toolkit {

Component::~Component() {
    // The lambdas capture this, so disconnecting here keeps a watched object destroyed later from
    // running one against a destroyed component.
    for (auto& w : m_watches)
        QObject::disconnect(w.connection);
}

void Component::freeNotification(QObject* other) {
    if (!other)
        return;
    // A repeated request for the same object is ignored, so each object has at most one
    // connection.
    for (auto& w : m_watches)
        if (w.other == other)
            return;
    // The cross-cast finds the QObject side of the same object, which becomes the connection's
    // context.
    auto* self = dynamic_cast<QObject*>(this);
    auto connection = QObject::connect(other, &QObject::destroyed, self, [this, other] {
        // The watch is erased before notification runs, so an override sees m_watches without the
        // destroyed object.
        m_watches.erase(std::remove_if(m_watches.begin(), m_watches.end(),
                                       [other](const Watch& w) { return w.other == other; }),
                        m_watches.end());
        notification(other, Operation::Remove);
    });
    m_watches.push_back({other, connection});
}

void Component::removeFreeNotification(QObject* other) {
    auto it = std::find_if(m_watches.begin(), m_watches.end(),
                           [other](const Watch& w) { return w.other == other; });
    if (it == m_watches.end())
        return;
    QObject::disconnect(it->connection);
    m_watches.erase(it);
}

bool Component::readLegacyProperty(const QString&, const QVariant&) {
    return false;
}

void Component::notification(QObject*, Operation) {}

} // namespace toolkit
