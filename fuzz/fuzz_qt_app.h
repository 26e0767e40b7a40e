#pragma once

#include "fuzz_check.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QtGlobal>

// One application object for the whole run, on the offscreen platform so
// that windows can be built without a display. Call from
// LLVMFuzzerInitialize. It is never destroyed: libFuzzer ends the process
// with exit(), and an application torn down among the other statics crashes.
inline void StartFuzzApplication(int* argc, char*** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    static const QApplication* const app = new QApplication(*argc, *argv);
    Q_UNUSED(app);
    SilenceQtMessages();
}

// The targets run no event loop, so what the widgets post (queued calls,
// deferred deletions) is delivered after each input; left alone it would pile
// up and make every input look like a leak.
inline void DeliverPostedEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fontconfig keeps its caches where the leak checker cannot see them; they
// are allocated once, on the first text layout, and are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
