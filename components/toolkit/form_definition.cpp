/*
 * Writes an owner tree as nested "object name: Class" blocks of "Name = value" lines, and reads
 * such text back. Writing walks the tree through writeObject and keeps only published properties
 * that differ from their defaults. Reading first parses the whole text into a Block tree. It then
 * marks every component as loading, applies the blocks by name, and ends loading on every
 * component. Values become text through propertyText and ValueToText and come back through
 * textToValue, so both sides must agree on each format.
 */
#include "toolkit/form_definition.h"

#include "toolkit/component.h"
#include "toolkit/logging.h"

#include <QColor>
#include <QMetaProperty>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <vector>

namespace toolkit {
namespace {

// A property is published only when its name starts with an ASCII upper-case letter and it is
// writable and stored. Other properties are never written and never set from stored text.
bool isPublished(const QMetaProperty& p) {
    const char* n = p.name();
    return n && n[0] >= 'A' && n[0] <= 'Z' && p.isWritable() && p.isStored();
}

// Examples: it's becomes 'it''s', and a newline between a and b gives 'a'#10'b'. The QString
// branch of textToValue reads both back.
QString quote(const QString& s) {
    QString out = QStringLiteral("'");
    for (QChar c : s) {
        if (c == u'\'')
            out += QStringLiteral("''");
        else if (c == u'\n')
            out += QStringLiteral("'#10'");
        else if (c == u'\r')
            out += QStringLiteral("'#13'");
        else
            out += c;
    }
    out += u'\'';
    return out;
}

QString enumText(const QMetaProperty& p, const QVariant& v) {
    QMetaEnum e = p.enumerator();
    int raw = v.toInt();
    // For flags, every non-zero key whose bits are all set is listed, so a combined key and its
    // parts can both appear. An empty set is written as [].
    if (e.isFlag()) {
        QStringList keys;
        for (int i = 0; i < e.keyCount(); ++i) {
            int k = e.value(i);
            if (k != 0 && (raw & k) == k)
                keys << QString::fromLatin1(e.key(i));
        }
        return u'[' + keys.join(QStringLiteral(", ")) + u']';
    }
    const char* key = e.valueToKey(raw);
    // A value with no key is written as a plain number, which textToValue accepts through its
    // toInt fallback.
    return key ? QString::fromLatin1(key) : QString::number(raw);
}

QString propertyText(const QMetaProperty& p, const QVariant& v) {
    if (p.isEnumType())
        return enumText(p, v);
    return ValueToText(v);
}

// Parses stored text into a value fit for the property; invalid when it is not.
QVariant textToValue(const QMetaProperty& p, const QString& text) {
    if (p.isEnumType()) {
        QMetaEnum e = p.enumerator();
        if (e.isFlag()) {
            QString inner = text.trimmed();
            // Flag text must be bracketed, as in [A, B]. Each key is looked up and the values are
            // ORed together, and one unknown key makes the whole value invalid.
            if (!inner.startsWith(u'[') || !inner.endsWith(u']'))
                return {};
            int raw = 0;
            const auto keys = inner.mid(1, inner.size() - 2).split(u',', Qt::SkipEmptyParts);
            for (const QString& k : keys) {
                bool ok = false;
                int val = e.keyToValue(k.trimmed().toLatin1().constData(), &ok);
                if (!ok)
                    return {};
                raw |= val;
            }
            return raw;
        }
        bool ok = false;
        int val = e.keyToValue(text.toLatin1().constData(), &ok);
        if (!ok)
            val = text.toInt(&ok);
        return ok ? QVariant(val) : QVariant();
    }
    QVariant v;
    const int type = p.metaType().id();
    switch (type) {
    case QMetaType::Bool:
        // Bool text is matched case-insensitively; anything other than True or False leaves v
        // invalid.
        if (text.compare(u"True", Qt::CaseInsensitive) == 0)
            v = true;
        else if (text.compare(u"False", Qt::CaseInsensitive) == 0)
            v = false;
        break;
    case QMetaType::QColor:
        v = QColor::fromString(text);
        break;
    case QMetaType::QString: {
        // 'abc''d'#13'x' style: quoted pieces and #codes.
        QString out;
        int i = 0;
        bool ok = true;
        // Quoted pieces and #nnn codes may follow each other with nothing in between, so 'a'#10'b'
        // gives a, a newline and b. Any other character, an unclosed quote or a # without digits
        // makes the whole value invalid.
        while (i < text.size() && ok) {
            if (text[i] == u'\'') {
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        ok = false;
                        break;
                    }
                    if (text[i] == u'\'') {
                        // Inside a quote, '' stands for one apostrophe; a lone ' closes the piece.
                        if (i + 1 < text.size() && text[i + 1] == u'\'') {
                            out += u'\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    out += text[i++];
                }
            } else if (text[i] == u'#') {
                int j = i + 1;
                while (j < text.size() && text[j].isDigit())
                    ++j;
                if (j == i + 1) {
                    ok = false;
                    break;
                }
                // The code is decimal: #13 gives a carriage return.
                out += QChar(text.mid(i + 1, j - i - 1).toInt());
                i = j;
            } else {
                ok = false;
            }
        }
        if (ok)
            v = out;
        break;
    }
    case QMetaType::QStringList: {
        QString inner = text.trimmed();
        // Text without parentheses leaves v invalid. Characters outside quotes, such as the ", "
        // separators, are skipped. For example, ('a', 'b''c') gives a and b'c.
        if (inner.startsWith(u'(') && inner.endsWith(u')')) {
            QStringList items;
            // Items are single quoted texts separated by ", ".
            QString body = inner.mid(1, inner.size() - 2);
            QString cur;
            bool inQuote = false;
            for (int i = 0; i < body.size(); ++i) {
                QChar c = body[i];
                if (inQuote) {
                    if (c == u'\'') {
                        if (i + 1 < body.size() && body[i + 1] == u'\'') {
                            cur += u'\'';
                            ++i;
                        } else {
                            inQuote = false;
                            items << cur;
                            cur.clear();
                        }
                    } else {
                        cur += c;
                    }
                } else if (c == u'\'') {
                    inQuote = true;
                }
            }
            v = items;
        }
        break;
    }
    default: {
        // Other types rely on QVariant's conversion from text, such as "2000" to an int. A failed
        // conversion leaves v invalid.
        QVariant s(text);
        if (s.convert(p.metaType()))
            v = s;
        break;
    }
    }
    return v;
}

// Decides whether a value is written. With a Default.<Name> class info, the textual forms of the
// current and default values are compared, so an int 0 matches a default of "0". Without one,
// enums are written when non-zero, Booleans when true, texts and lists when not empty, and
// everything else always.
bool isStoredValue(const QObject* obj, const QMetaProperty& p) {
    const QVariant v = p.read(obj);
    const QMetaObject* mo = obj->metaObject();
    const QByteArray key = QByteArray("Default.") + p.name();
    const int ci = mo->indexOfClassInfo(key.constData());
    if (ci >= 0) {
        const QString def = QString::fromUtf8(mo->classInfo(ci).value());
        // A text default is written plainly in the class info, not quoted.
        QVariant defValue =
            p.metaType().id() == QMetaType::QString ? QVariant(def) : textToValue(p, def);
        // A default that does not parse cannot be compared, so the value is always written.
        if (!defValue.isValid())
            return true;
        return propertyText(p, v) != propertyText(p, defValue);
    }
    if (p.isEnumType())
        return v.toInt() != 0;
    switch (p.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString:
        return !v.toString().isEmpty();
    case QMetaType::QStringList:
        return !v.toStringList().isEmpty();
    default:
        return true;
    }
}

void collectComponents(const QObject* obj, std::vector<const QObject*>& out) {
    for (const QObject* child : obj->children()) {
        // Only named components become child blocks. The search passes through unnamed or
        // non-component objects to reach components below them. It stops at a named component,
        // whose own writeObject call handles its subtree.
        if (dynamic_cast<const Component*>(child) && !child->objectName().isEmpty())
            out.push_back(child);
        else
            collectComponents(child, out);
    }
}

void writeObject(const QObject* obj, int depth, QString& out) {
    // Each depth level adds two spaces, and property lines get two more than their block's header.
    const QString indent(depth * 2, u' ');
    out += indent + QStringLiteral("object ") + obj->objectName() + QStringLiteral(": ") +
           QString::fromLatin1(obj->metaObject()->className()) + u'\n';
    const QMetaObject* mo = obj->metaObject();
    for (int i = 0; i < mo->propertyCount(); ++i) {
        QMetaProperty p = mo->property(i);
        if (!isPublished(p) || !isStoredValue(obj, p))
            continue;
        out += indent + QStringLiteral("  ") + QString::fromLatin1(p.name()) +
               QStringLiteral(" = ") + propertyText(p, p.read(obj)) + u'\n';
    }
    std::vector<const QObject*> children;
    collectComponents(obj, children);
    for (const QObject* child : children)
        writeObject(child, depth + 1, out);
    out += indent + QStringLiteral("end\n");
}

// Parsed form of one object block: the name only (the class after the colon is dropped), the
// values in text order, and the nested blocks.
struct Block {
    QString name;
    std::vector<std::pair<QString, QString>> values;
    std::vector<Block> children;
};

// Expects lines[i] to be an object header and leaves i just past its matching end. Returns false
// on a missing end, a start that is not a header, or a value line without " = ".
bool parseBlock(const QStringList& lines, int& i, Block& block) {
    const QString head = lines[i].trimmed();
    if (!head.startsWith(QStringLiteral("object ")))
        return false;
    block.name = head.mid(7).section(u':', 0, 0).trimmed();
    ++i;
    while (i < lines.size()) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty()) {
            ++i;
        } else if (line == u"end") {
            ++i;
            return true;
        } else if (line.startsWith(QStringLiteral("object "))) {
            Block child;
            if (!parseBlock(lines, i, child))
                return false;
            block.children.push_back(std::move(child));
        } else {
            // eq <= 0 rejects a line without " = " as well as one with no name before it.
            const int eq = line.indexOf(QStringLiteral(" = "));
            if (eq <= 0)
                return false;
            // The value keeps everything after the first " = ", so a text value may itself contain
            // " = ".
            block.values.emplace_back(line.left(eq).trimmed(), line.mid(eq + 3));
            ++i;
        }
    }
    return false;
}

// Uses the same descent as collectComponents. A component ends the search below it whether or not
// its name matches, so names are looked up only among the nearest components.
QObject* findComponent(QObject* parent, const QString& name) {
    for (QObject* child : parent->children()) {
        if (dynamic_cast<Component*>(child)) {
            if (child->objectName() == name)
                return child;
        } else if (QObject* found = findComponent(child, name)) {
            return found;
        }
    }
    return nullptr;
}

void applyBlock(QObject* obj, const Block& block) {
    const QMetaObject* mo = obj->metaObject();
    struct Pending {
        int index;
        QVariant value;
    };
    std::vector<Pending> known;
    std::vector<std::pair<QString, QString>> legacy;
    // All values are parsed before any is written. An invalid value is skipped with a warning, and
    // the property keeps its current value.
    for (const auto& [name, text] : block.values) {
        const int idx = mo->indexOfProperty(name.toLatin1().constData());
        if (idx >= 0 && isPublished(mo->property(idx))) {
            QVariant v = textToValue(mo->property(idx), text);
            if (v.isValid())
                known.push_back({idx, v});
            else
                qCWarning(lcToolkit).noquote()
                    << "stored value" << text.left(80) << "of" << name << "of" << obj->objectName()
                    << "is not valid; the default stays";
        } else {
            legacy.emplace_back(name, text);
        }
    }
    // Sorting by property index writes values in declaration order, whatever their order in the
    // text, so a setter may rely on earlier properties being set. stable_sort keeps a repeated
    // name's values in text order, so the last one wins.
    std::stable_sort(known.begin(), known.end(),
                     [](const Pending& a, const Pending& b) { return a.index < b.index; });
    for (const auto& p : known) {
        if (!mo->property(p.index).write(obj, p.value))
            qCWarning(lcToolkit).noquote() << "stored value of" << mo->property(p.index).name()
                                           << "of" << obj->objectName() << "was refused";
    }
    if (auto* c = dynamic_cast<Component*>(obj)) {
        for (const auto& [name, text] : legacy) {
            // Legacy values are not typed. Exactly True or False become Booleans; anything else,
            // quotes included, is passed on as raw text.
            QVariant v = text == u"True"    ? QVariant(true)
                         : text == u"False" ? QVariant(false)
                                            : QVariant(text);
            if (!c->readLegacyProperty(name, v))
                qCWarning(lcToolkit).noquote() << "stored value" << name << "of"
                                               << obj->objectName() << "is not known; ignored";
        }
    }
    // Child blocks are applied after the parent's own values, depth first, and each is matched by
    // name.
    for (const Block& child : block.children) {
        if (QObject* target = findComponent(obj, child.name))
            applyBlock(target, child);
        else
            qCWarning(lcToolkit).noquote()
                << "stored component" << child.name << "does not exist in" << obj->objectName()
                << "; its values are ignored";
    }
}

// Unlike collectComponents, this descends through every object, named or not, and lists each
// parent before its children.
void collectAll(QObject* obj, std::vector<Component*>& out) {
    if (auto* c = dynamic_cast<Component*>(obj))
        out.push_back(c);
    for (QObject* child : obj->children())
        collectAll(child, out);
}

void forEachComponent(QObject* obj, const std::function<void(Component*)>& f) {
    // The list is built before any call is made, so f changing the tree does not disturb the walk.
    std::vector<Component*> all;
    collectAll(obj, all);
    for (Component* c : all)
        f(c);
}

} // namespace

QString ValueToText(const QVariant& v) {
    // Text forms match what textToValue parses. Colors become #AARRGGBB so that alpha survives.
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QString:
        return quote(v.toString());
    case QMetaType::QStringList: {
        QStringList parts;
        const QStringList items = v.toStringList();
        for (const QString& s : items)
            parts << quote(s);
        return u'(' + parts.join(QStringLiteral(", ")) + u')';
    }
    case QMetaType::QColor:
        return v.value<QColor>().name(QColor::HexArgb);
    default:
        // Other types use QVariant's own text, such as 2000 for an int.
        return v.toString();
    }
}

QString WriteDefinition(const QObject* root) {
    QString out;
    // A null root gives an empty text.
    if (root)
        writeObject(root, 0, out);
    return out;
}

bool ReadDefinition(QObject* root, const QString& text) {
    bool ok = true;
    // Whitespace-only text skips parsing and keeps ok true, so only the loaded steps run.
    if (!text.trimmed().isEmpty()) {
        const QStringList lines = text.split(u'\n');
        int i = 0;
        // Leading blank lines are skipped. The first non-blank line must be the root block's
        // header, and anything after its end is ignored.
        while (i < lines.size() && lines[i].trimmed().isEmpty())
            ++i;
        Block block;
        ok = i < lines.size() && parseBlock(lines, i, block);
        if (ok) {
            // beginLoading runs only after a successful parse. The root block's name is not
            // checked against root.
            forEachComponent(root, [](Component* c) { c->beginLoading(); });
            applyBlock(root, block);
        }
    }
    // endLoading runs on every component in every case, root first. After a parse failure it runs
    // without a preceding beginLoading.
    std::vector<Component*> all;
    collectAll(root, all);
    for (Component* c : all)
        c->endLoading();
    return ok;
}

} // namespace toolkit
