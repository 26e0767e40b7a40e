// Feeds the traffic terminal the way the main window does (every received
// chunk as kind 4 data, each followed by a kind 8 progress line) and, in the
// same run, appends the same text to a bare QPlainTextEdit that trims itself
// with maximumBlockCount: the floor any pane on this toolkit pays.
//
// BM_TerminalRotatingLog runs the terminal's traffic with the continuous log
// on (files of 10 MiB, into a temporary folder) and counts lines per second
// from the first message until the last line is on disk; ...Paused does the
// same with the view paused, which leaves out the pane's own cost, and
// BM_RotatingLogAlone is the log by itself. lines_lost must stay 0.
//
// Each benchmark iteration is one message. Counters: pane size maxima (the
// limits must hold), resident memory at the first tenth and at the end of
// the run and the peak (a flat run keeps them close).
//
//   terminal_bench --benchmark_counters_tabular=true

#include "terminal/log/term_rotating_log.h"
#include "terminal/lum_terminal.h"
#include "terminal/term_render.h"
#include "toolkit/form_definition.h"
#include "toolkit/widgets/rich_pane.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextCursor>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

constexpr int kChunkSize = 64;
constexpr int kVariants = 16;
// Painting runs between socket events in the program; here every this many
// messages.
constexpr int kEventsEvery = 256;

// A received chunk: printable text with STX/ETX frames, CR LF and a few
// other control bytes, as a PLC conversation looks.
QByteArray chunk(int variant) {
    QByteArray c(kChunkSize, Qt::Uninitialized);
    for (int i = 0; i < kChunkSize; ++i)
        c[i] = char('0' + (variant * 7 + i) % 43);
    c[0] = '\x02';
    c[15] = '\x03';
    c[16] = '\x02';
    c[40] = '\x03';
    c[41] = '\r';
    c[42] = '\n';
    c[50 + variant % 8] = char(0x80 + variant);
    return c;
}

QByteArray progress(int variant) {
    static const std::array<const char*, 4> texts = {
        "InGet: Command begin", "InGet: Finished successfully", "OutGet: Command begin",
        "OutGet: Finished successfully"};
    return QByteArray(texts[std::size_t(variant % 4)]);
}

long statusKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Memory {
    long atTenth = 0;
    void sample(const benchmark::State& state, std::int64_t done) {
        if (done == std::int64_t(state.max_iterations / 10))
            atTenth = statusKb("VmRSS");
    }
    void report(benchmark::State& state) const {
        state.counters["rss_kb_at_10pct"] = double(atTenth);
        state.counters["rss_kb_end"] = double(statusKb("VmRSS"));
        state.counters["rss_kb_peak"] = double(statusKb("VmHWM"));
    }
};

void BM_TerminalAddData(benchmark::State& state) {
    QWidget owner;
    auto* term = new VLumTerminal(&owner);
    term->setObjectName(QStringLiteral("termData"));
    toolkit::ReadDefinition(
        &owner, QStringLiteral("object owner: QWidget\n  object termData: VLumTerminal\n"
                               "    Visible = True\n    ShowOptions = [vltsoShowTimes]\n"
                               "  end\nend\n"));
    // The operator works in the main window; the terminal window is not active.
    owner.show();
    owner.activateWindow();
    QCoreApplication::processEvents();
    toolkit::RichPane* pane = term->RichEdit();
    std::vector<QByteArray> chunks, texts;
    for (int v = 0; v < kVariants; ++v) {
        chunks.push_back(chunk(v));
        texts.push_back(progress(v));
    }
    int maxChars = 0;
    int maxLines = 0;
    Memory memory;
    std::int64_t n = 0;
    for (auto _ : state) {
        const int v = int(n / 2 % kVariants);
        if (n % 2 == 0)
            term->AddData(chunks[std::size_t(v)], 4);
        else
            term->AddText(texts[std::size_t(v)], 8);
        maxChars = std::max(maxChars, pane->textLength());
        maxLines = std::max(maxLines, pane->lineCount());
        if (++n % kEventsEvery == 0)
            QCoreApplication::processEvents();
        memory.sample(state, n);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["max_chars"] = maxChars;
    state.counters["max_lines"] = maxLines;
    memory.report(state);
}

void BM_PlainTextBaseline(benchmark::State& state) {
    QPlainTextEdit edit;
    edit.setUndoRedoEnabled(false);
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.setMaximumBlockCount(1100);
    edit.resize(398, 356);
    edit.show();
    // The same characters the terminal inserts for each message.
    const QByteArray header = TermLineHeader(0, false, true, 0.5);
    std::vector<QString> chunks, texts;
    TTermRendered rendered;
    for (int v = 0; v < kVariants; ++v) {
        const QByteArray c = chunk(v);
        TermRenderMessage(c.constData(), c.size(), 4, TTermLineState{}, header, 500, rendered);
        chunks.push_back(Cp1250ToString(rendered.text));
        const QByteArray t = progress(v);
        TermRenderMessage(t.constData(), t.size(), 8, TTermLineState{4, 0}, header, 500, rendered);
        texts.push_back(Cp1250ToString(rendered.text) + QStringLiteral("\r\n"));
    }
    QTextCursor cursor(edit.document());
    cursor.movePosition(QTextCursor::End);
    int maxChars = 0;
    Memory memory;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto v = std::size_t(n / 2 % kVariants);
        cursor.insertText(n % 2 == 0 ? chunks[v] : texts[v]);
        maxChars = std::max(maxChars, edit.document()->characterCount());
        if (++n % kEventsEvery == 0)
            QCoreApplication::processEvents();
        memory.sample(state, n);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["max_chars"] = maxChars;
    state.counters["max_lines"] = edit.document()->blockCount();
    memory.report(state);
}

void BM_TerminalRotatingLog(benchmark::State& state, bool paused) {
    QTemporaryDir dir;
    QWidget owner;
    auto* term = new VLumTerminal(&owner);
    term->setObjectName(QStringLiteral("termData"));
    toolkit::ReadDefinition(
        &owner, QStringLiteral("object owner: QWidget\n  object termData: VLumTerminal\n"
                               "    Visible = True\n    ShowOptions = [vltsoShowTimes]\n"
                               "    RotatingLogFolder = '") +
                    dir.path() + QStringLiteral("'\n  end\nend\n"));
    owner.show();
    owner.activateWindow();
    QCoreApplication::processEvents();
    std::vector<QByteArray> chunks, texts;
    for (int v = 0; v < kVariants; ++v) {
        chunks.push_back(chunk(v));
        texts.push_back(progress(v));
    }
    const QString station = QStringLiteral("10.0.0.5:4001");
    // Paused, the pane takes nothing: what is left is the terminal's own
    // rendering and the log.
    term->setPaused(paused);
    QElapsedTimer clock;
    clock.start();
    std::int64_t n = 0;
    for (auto _ : state) {
        const int v = int(n / 2 % kVariants);
        if (n % 2 == 0)
            term->AddData(chunks[std::size_t(v)], 4, station);
        else
            term->AddText(texts[std::size_t(v)], 8);
        if (++n % kEventsEvery == 0)
            QCoreApplication::processEvents();
    }
    term->FlushRotatingLog();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_per_s_to_disk"] = double(n) / seconds;
    qint64 bytes = 0;
    for (const QString& f : term->RotatingLogFiles())
        bytes += QFileInfo(f).size();
    state.counters["files"] = double(term->RotatingLogFiles().size());
    state.counters["bytes_on_disk"] = double(bytes);
    state.counters["lines_lost"] = term->RotatingLogError().isEmpty() ? 0 : double(n);
}

void BM_RotatingLogAlone(benchmark::State& state) {
    QTemporaryDir dir;
    TTermRotatingLog log;
    log.Start({dir.path(), QStringLiteral("bench"), 10 * 1024 * 1024, 10});
    const QString station = QStringLiteral("10.0.0.5:4001");
    const QByteArray line =
        "+ <#02>0123456789ABCDEF<#03><#02>0123456789ABCDEFGHIJKLMNOPQRS<#03><#0D>";
    QElapsedTimer clock;
    clock.start();
    std::int64_t n = 0;
    for (auto _ : state) {
        log.Append(QDateTime::currentMSecsSinceEpoch(), station, line.constData(), line.size());
        ++n;
    }
    log.Flush();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_per_s_to_disk"] = double(n) / seconds;
    state.counters["lines_lost"] = double(log.DroppedLines());
}

} // namespace

// One million messages unless TERMINAL_BENCH_MESSAGES says otherwise.
std::int64_t messages() {
    bool ok = false;
    const qint64 n = qEnvironmentVariableIntValue("TERMINAL_BENCH_MESSAGES", &ok);
    return ok && n > 0 ? n : 1000000;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark("BM_PlainTextBaseline", BM_PlainTextBaseline)
        ->Iterations(messages())
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TerminalAddData", BM_TerminalAddData)
        ->Iterations(messages())
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TerminalRotatingLog", BM_TerminalRotatingLog, false)
        ->Iterations(messages())
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TerminalRotatingLogPaused", BM_TerminalRotatingLog, true)
        ->Iterations(messages())
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RotatingLogAlone", BM_RotatingLogAlone)
        ->Iterations(messages())
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
