#pragma once

#include <QPixmap>

// The window's 16 x 16 pictures, drawn in code so that no image files ship.
namespace images {
QPixmap Connection(); // an antenna with waves: a station may reach us
QPixmap Inputs();     // a plug entering a socket
QPixmap Outputs();    // a switch lever
QPixmap Clock();      // the actualization delay
} // namespace images
