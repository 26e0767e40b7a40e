#pragma once

// The kind of a message written into the traffic terminal: the row of the
// terminal's kind table that gives its line prefix, rendering and colours.
// The numbers are part of stored forms and of the terminal's interface;
// never renumber. Header-only and free of Qt, so that display-free code (the
// command cycle, the station controller) can name kinds without linking the
// terminal.
enum TTermKind : int {
    tkReceivedText = 0, // "+ ", text rendering
    tkSentText = 1,     // " - ", text rendering
    tkReceivedHex = 2,  // "+ #", hex rendering
    tkSentHex = 3,      // " - #", hex rendering
    tkReceived = 4,     // received station bytes (blue text)
    tkSent = 5,         // sent bytes and sent command text
    tkInfo = 6,         // information (purple)
    tkError = 7,        // errors (red)
    tkProgress = 8,     // command progress (green)
    tkNavy = 9,         // verbatim, navy
    tkMaroon = 10,      // verbatim, maroon
    tkSky = 11,         // verbatim, light blue
    tkReceivedBrown = 12,
    tkSentBrown = 13,
    tkReceivedBrownHex = 14,
    tkSentBrownHex = 15,
    tkStray = 16, // "? "; also "no line open"
};

// The kind as a word, for exported rows; kinds beyond the table are "stray".
inline const char* TermKindName(int kind) {
    static constexpr const char* names[] = {
        "received-text",  "sent-text",  "received-hex",       "sent-hex",       "received", "sent",
        "info",           "error",      "progress",           "navy",           "maroon",   "sky",
        "received-brown", "sent-brown", "received-brown-hex", "sent-brown-hex", "stray"};
    return kind >= 0 && kind < tkStray ? names[kind] : names[tkStray];
}
