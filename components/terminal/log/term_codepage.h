#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// Windows-1250, the code page of the traffic texts: one byte per character,
// so pane positions and log bytes stay one to one.
QString Cp1250ToString(const char* data, qsizetype size);
inline QString Cp1250ToString(const QByteArray& bytes) {
    return Cp1250ToString(bytes.constData(), bytes.size());
}
// Characters outside the code page become '?'.
QByteArray StringToCp1250(QStringView text);
// The same into out, whose storage is reused from one line to the next.
void StringToCp1250(QStringView text, QByteArray& out);
