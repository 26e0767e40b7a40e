#pragma once

#include <QPointer>
#include <vector>

class VLumTcp;
class VLumTcpClient;

// Sends the bytes to every station that is connected when the call begins.
// The stations are taken from a snapshot: a send that fails removes its
// station from the component's list at once, and walking the live list
// would then skip the station after it. Returns the stations that accepted
// the bytes and are still connected afterwards.
std::vector<QPointer<VLumTcpClient>> SendToEveryStation(VLumTcp& tcp, const char* data, int count);
