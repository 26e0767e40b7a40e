// The terminal's output side with small line and character limits: any bytes
// of any kind, as open data, complete texts and line ends, with clears,
// limit changes and ignored stretches in between, go into a terminal that
// writes a log file. After every step the pane must show the newest part of
// what the log received since the last clear, and stay within its limits.
//
// The pane turns every line break into CR LF, while the log keeps a lone CR
// or LF of a verbatim message as it came; each step's log bytes are therefore
// compared with the line breaks of that step's text made CR LF.

#include "fuzz_check.h"
#include "fuzz_qt_app.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_render.h"
#include "toolkit/widgets/rich_pane.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTime>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> g_dir;
VLumTerminal* g_term = nullptr;

QByteArray breaksAsCrLf(const QByteArray& s) {
    QByteArray out;
    out.reserve(s.size() * 2);
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += "\r\n";
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            out += s[i];
        }
    }
    return out;
}

std::uint8_t consumeKind(FuzzedDataProvider& in) {
    // Mostly the table's kinds, sometimes any byte (stray kinds).
    const int k = in.ConsumeIntegralInRange(0, 18);
    return k <= 16 ? std::uint8_t(k) : in.ConsumeIntegral<std::uint8_t>();
}

QByteArray consumeBytes(FuzzedDataProvider& in) {
    const std::string s = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 48));
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    StartFuzzApplication(argc, argv);
    g_dir = std::make_unique<QTemporaryDir>();
    // Building the window costs more than most inputs, so one terminal
    // serves the whole run; each input starts with Clear and a new log.
    auto* owner = new QWidget; // lives as long as the application
    owner->setObjectName(QStringLiteral("frmMain"));
    g_term = new VLumTerminal(owner);
    g_term->setObjectName(QStringLiteral("termData"));
    g_term->setTimeOfDaySource([] { return QTime(23, 59, 59, 999); });
    g_term->setLogFileMaxLen(std::numeric_limits<std::int32_t>::max());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const QString logPath = g_dir->filePath(QStringLiteral("term.log"));

    VLumTerminal* term = g_term;
    term->setLogFileName(QString());
    QFile::remove(logPath);
    term->Clear();
    term->setIgnoreAddChars(false);
    auto applyLimits = [&] {
        term->setMaxLines(in.ConsumeIntegralInRange(1, 12));
        term->setMaxChars(in.ConsumeIntegralInRange(1, 160));
        term->setMaxCharsPerLine(in.ConsumeIntegralInRange(-1, 40));
    };
    applyLimits();
    term->setShowOptions(VLumTerminal::VLumTerminal_ShowOptions(in.ConsumeIntegralInRange(0, 3)));
    term->setLogFileName(logPath);
    FUZZ_CHECK(term->LogFileOpen());

    QFile log(logPath);
    FUZZ_CHECK(log.open(QIODevice::ReadOnly));
    FUZZ_CHECK(log.readAll() == QByteArray("\r\n\r\n"));

    // What the log received since the last clear, line breaks made CR LF.
    QByteArray shown;
    const toolkit::RichPane* pane = term->RichEdit();
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 10)) {
        case 0:
        case 1:
        case 2: {
            const QByteArray bytes = consumeBytes(in);
            term->AddData(bytes, consumeKind(in));
            break;
        }
        case 3:
        case 4: {
            const QByteArray bytes = consumeBytes(in);
            term->AddText(bytes, consumeKind(in));
            break;
        }
        case 5: {
            const std::string s = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 32));
            term->AddText(
                DecodeFuzzText(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), true),
                consumeKind(in));
            break;
        }
        case 6:
            term->EndLine();
            break;
        case 7:
            term->Clear();
            shown.clear();
            break;
        case 8:
            applyLimits();
            break;
        case 9:
            term->setIgnoreAddChars(in.ConsumeBool());
            break;
        default: {
            // One long message, so that lines are cut and the pane trimmed.
            const QByteArray bytes(in.ConsumeIntegralInRange(1, 600),
                                   char(in.ConsumeIntegral<std::uint8_t>()));
            term->AddData(bytes, consumeKind(in));
            break;
        }
        }

        const QByteArray step = log.readAll();
        const QByteArray stepShown = breaksAsCrLf(step);
        shown += stepShown;
        const QString expected = Cp1250ToString(shown);
        const QString text = pane->paneText();
        FUZZ_CHECK(text.size() == pane->textLength());
        if (!expected.endsWith(text))
            std::fprintf(stderr, "log since clear:\n%s\npane:\n%s\n",
                         expected.toUtf8().toPercentEncoding(" ").constData(),
                         text.toUtf8().toPercentEncoding(" ").constData());
        // Trimming removes whole lines, except that a line longer than the
        // character limit goes with them while it is still open, and what
        // continues it then starts the pane; so only the tail is compared.
        FUZZ_CHECK(expected.endsWith(text));
        if (!step.isEmpty()) {
            // What a step inserts is trimmed for beforehand, apart from the
            // extra position of each widened line break; a text longer than
            // the limit stays whole.
            const qsizetype widened = stepShown.size() - step.size();
            FUZZ_CHECK(text.size() <=
                       std::max<qsizetype>(term->EffectiveMaxChars() + widened, stepShown.size()));
            FUZZ_CHECK(pane->lineCount() <= term->MaxLines() + stepShown.count('\n') + 1);
        }
    }
    // Leave the terminal as the next input expects it, so that the pane's
    // text is not taken for memory this input kept.
    term->setLogFileName(QString());
    term->Clear();
    DeliverPostedEvents();
    return 0;
}
