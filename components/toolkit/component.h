#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <vector>

namespace toolkit {

enum class Operation { Insert, Remove };

// Component model shared by plain components and controls.
//
// A component is a QObject (owner = parent, Name = objectName) that also
// inherits this mixin. Its published properties are the Q_PROPERTYs whose
// names start with an upper-case letter; a default is declared next to the
// property with Q_CLASSINFO("Default.<Name>", "<value>"). The form
// definition (form_definition.h) stores only what differs from the default,
// applies stored values in declaration order and then calls loaded().
class Component {
public:
    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    virtual ~Component();

    bool designMode() const { return m_designMode; }
    void setDesignMode(bool on) { m_designMode = on; }

    // True while the owner's definition is being applied, before loaded().
    bool isLoading() const { return m_loading; }

    // Ask to be told through notification(other, Remove) when other is
    // destroyed, so that references to it can be cleared.
    void freeNotification(QObject* other);
    void removeFreeNotification(QObject* other);

    // Called by the form definition reader; not meant for other callers.
    void beginLoading() { m_loading = true; }
    void endLoading() {
        m_loading = false;
        loaded();
    }

    // A stored value that no published property takes (older definitions).
    // Return true when it was understood.
    virtual bool readLegacyProperty(const QString& name, const QVariant& value);

protected:
    // The step after the definition has been read; effects that need a
    // finished window belong here.
    virtual void loaded() {}
    virtual void notification(QObject* component, Operation operation);

private:
    struct Watch {
        QObject* other;
        QMetaObject::Connection connection;
    };
    std::vector<Watch> m_watches;
    bool m_designMode = false;
    bool m_loading = false;
};

} // namespace toolkit
