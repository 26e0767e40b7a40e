// What an operator types into the terminal's two send lines: characters and
// pasted texts in the text line and in the hex line, Backspace, Enter,
// Ctrl+Z and Esc in either, and the two send buttons. A model keeps both
// lines' texts; after every step the lines must show what the model says and
// every send must carry the bytes of the hex line read by the plain rule in
// fuzz_check.h, plus the line end byte, after which both lines are empty.
//
// The text line mirrors into the hex line and back, so whatever was typed in
// the text line is also what goes out.

#include "fuzz_check.h"
#include "fuzz_qt_app.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_render.h"
#include "toolkit/form_definition.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

QString modelHexText(const QByteArray& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    QString out;
    for (const char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        out += QLatin1Char(Digits[u >> 4]);
        out += QLatin1Char(Digits[u & 15]);
        out += u' ';
    }
    return out;
}

// A character as a keyboard or an input method delivers it; surrogate halves
// do not come one at a time.
QChar consumeChar(FuzzedDataProvider& in) {
    char16_t u;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        u = in.ConsumeIntegralInRange<char16_t>(0, 0x1F);
        break;
    case 1:
        u = in.ConsumeIntegralInRange<char16_t>(0x20, 0x7F);
        break;
    case 2:
        u = in.ConsumeIntegralInRange<char16_t>(0x80, 0xFF);
        break;
    default:
        u = in.ConsumeIntegral<char16_t>();
        break;
    }
    if (QChar::isSurrogate(u))
        u = 0xFFFD;
    return QChar(u);
}

// A pasted text; never empty, as pasting nothing is no edit (QLineEdit would
// still report a change).
QString consumeText(FuzzedDataProvider& in) {
    QString s;
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        // Long enough for three characters a byte to pass QLineEdit's
        // default maximum; rare, as such lines are slow to lay out.
        s.fill(consumeChar(in), in.ConsumeIntegralInRange(1, 12000));
    } else {
        const int n = in.ConsumeIntegralInRange(1, 24);
        for (int i = 0; i < n; ++i)
            s += consumeChar(in);
    }
    return s;
}

// The characters a QLineEdit takes from a key without modifiers.
bool typedIntoLineEdit(QChar c) {
    return c.isPrint() || c.category() == QChar::Other_Format ||
           c.category() == QChar::Other_PrivateUse;
}

void sendKey(QWidget* w, int key, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

// What QLineEdit keeps of an insertion at the end: no more than its maximum.
void insertText(QString& line, const QString& text, const QLineEdit* edit) {
    line += text.left(std::max<qsizetype>(0, edit->maxLength() - line.size()));
}

class Harness {
public:
    Harness() {
        owner.setObjectName(QStringLiteral("frmMain"));
        term = new VLumTerminal(&owner);
        term->setObjectName(QStringLiteral("termData"));
        toolkit::ReadDefinition(&owner, QString());
        term->OnTermSendData = [this](const char* data, std::int32_t count) {
            FUZZ_CHECK(count >= 0);
            sent.emplace_back(data, count);
        };
        manual = find<QLineEdit>("_ManualLine");
        hex = find<QLineEdit>("_HexManualLine");
        sendLine = find<QPushButton>("_SendLinebutton");
        direct = find<QPushButton>("_BtnDirect");
        FUZZ_CHECK(manual && hex && sendLine && direct);
    }

    // Building the window costs more than most inputs, so one terminal
    // serves the whole run; each input starts with both lines empty.
    void reset() {
        hex->clear();
        FUZZ_CHECK(manual->text().isEmpty());
        manualText.clear();
        hexText.clear();
        sent.clear();
        expected.clear();
    }

    // The text line changed: the hex line shows its bytes. An edit that
    // leaves the text as it was is no change.
    void manualChanged(const QString& before) {
        if (manualText != before)
            hexText = modelHexText(StringToCp1250(manualText));
    }
    // The hex line changed: the text line shows its bytes up to a zero.
    void hexChanged(const QString& before) {
        if (hexText == before)
            return;
        QByteArray bytes = ModelHexTextToBytes(StringToCp1250(hexText));
        const qsizetype zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        // The text line only shows what fits; sending reads the hex line.
        manualText = Cp1250ToString(bytes).left(manual->maxLength());
    }
    void expectSend(int lineEnd) {
        QByteArray bytes = ModelHexTextToBytes(StringToCp1250(hexText));
        if (lineEnd >= 0)
            bytes += char(lineEnd);
        expected.push_back(bytes);
        manualText.clear();
        hexText.clear();
    }

    void step(FuzzedDataProvider& in) {
        const QString manualBefore = manualText;
        const QString hexBefore = hexText;
        switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1: {
            // A typed character in the text line.
            const QChar c = consumeChar(in);
            sendKey(manual, 0, Qt::NoModifier, QString(c));
            if (c == u'\r' || c == u'\x1a' || c == u'\x1b') {
                expectSend(c.unicode());
            } else if (c != u'\b') {
                insertText(manualText, QString(c), manual);
                manualChanged(manualBefore);
            }
            break;
        }
        case 2: {
            const QString text = consumeText(in);
            manual->insert(text);
            insertText(manualText, text, manual);
            manualChanged(manualBefore);
            break;
        }
        case 3:
            sendKey(manual, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
            manualText.chop(1);
            manualChanged(manualBefore);
            break;
        case 4: {
            // Enter, Ctrl+Z or Esc in the text line.
            static constexpr struct {
                int key;
                Qt::KeyboardModifiers mods;
                int lineEnd;
            } Ends[] = {{Qt::Key_Return, Qt::NoModifier, 13},
                        {Qt::Key_Enter, Qt::KeypadModifier, 13},
                        {Qt::Key_Z, Qt::ControlModifier, 26},
                        {Qt::Key_Escape, Qt::NoModifier, 27}};
            const auto& e = Ends[in.ConsumeIntegralInRange(0, 3)];
            sendKey(manual, e.key, e.mods, QString());
            expectSend(e.lineEnd);
            break;
        }
        case 5:
        case 6: {
            // A typed character in the hex line: Enter sends it as it is,
            // Esc empties both lines, a printable character is inserted.
            const QChar c = consumeChar(in);
            sendKey(hex, 0, Qt::NoModifier, QString(c));
            if (c == u'\r') {
                expectSend(-1);
            } else if (c == u'\x1b') {
                manualText.clear();
                hexText.clear();
            } else if (typedIntoLineEdit(c)) {
                insertText(hexText, QString(c), hex);
                hexChanged(hexBefore);
            }
            break;
        }
        case 7: {
            const QString text = consumeText(in);
            hex->insert(text);
            insertText(hexText, text, hex);
            hexChanged(hexBefore);
            break;
        }
        case 8:
            sendKey(hex, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
            hexText.chop(1);
            hexChanged(hexBefore);
            break;
        case 9:
            sendKey(hex, Qt::Key_Return, Qt::NoModifier, QString());
            expectSend(-1);
            break;
        case 10:
            sendLine->click();
            expectSend(13);
            break;
        default:
            direct->click();
            expectSend(-1);
            break;
        }
        if (manual->text() != manualText || hex->text() != hexText)
            std::fprintf(stderr, "lines (%lld, %lld): [%s] [%s]\nmodel (%lld, %lld): [%s] [%s]\n",
                         static_cast<long long>(manual->text().size()),
                         static_cast<long long>(hex->text().size()),
                         manual->text().toUtf8().toPercentEncoding(" ").constData(),
                         hex->text().toUtf8().toPercentEncoding(" ").constData(),
                         static_cast<long long>(manualText.size()),
                         static_cast<long long>(hexText.size()),
                         manualText.toUtf8().toPercentEncoding(" ").constData(),
                         hexText.toUtf8().toPercentEncoding(" ").constData());
        FUZZ_CHECK(manual->text() == manualText);
        FUZZ_CHECK(hex->text() == hexText);
        FUZZ_CHECK(sent == expected);
    }

private:
    template <class T> T* find(const char* suffix) const {
        return term->Form()->findChild<T*>(term->objectName() + QLatin1String(suffix));
    }

    QWidget owner;
    VLumTerminal* term = nullptr;
    QLineEdit* manual = nullptr;
    QLineEdit* hex = nullptr;
    QPushButton* sendLine = nullptr;
    QPushButton* direct = nullptr;
    QString manualText;
    QString hexText;
    std::vector<QByteArray> sent;
    std::vector<QByteArray> expected;
};

Harness* g_harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    StartFuzzApplication(argc, argv);
    g_harness = new Harness; // lives as long as the application
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    g_harness->reset();
    while (in.remaining_bytes() > 0)
        g_harness->step(in);
    g_harness->reset(); // so that the lines' text is not taken for memory kept
    DeliverPostedEvents();
    return 0;
}
