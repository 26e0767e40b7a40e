#pragma once

#include <QString>
#include <QStringList>

// What the program is told on its command line. Each option is a member with
// the value the program uses when the option is not given.
struct TCommandLineOptions {
    int Port = 5700; // --port N
};

struct TCommandLineResult {
    enum Action {
        Run,     // start with Options
        Help,    // print Text to standard output, exit 0
        Version, // likewise
        Error    // print Text to standard error, exit 2
    };
    Action action = Run;
    TCommandLineOptions Options;
    QString Text;
};

// Parses arguments (the program's name first). fileVersion is what --version
// prints. Options of the windowing toolkit itself (-platform, -style, ...)
// are accepted and left to it.
TCommandLineResult ParseCommandLine(const QStringList& arguments, const QString& fileVersion);
