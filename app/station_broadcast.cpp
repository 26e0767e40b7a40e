#include "station_broadcast.h"

#include "comm/lum_tcp.h"

std::vector<QPointer<VLumTcpClient>> SendToEveryStation(VLumTcp& tcp, const char* data, int count) {
    std::vector<QPointer<VLumTcpClient>> stations;
    stations.reserve(static_cast<std::size_t>(std::max(tcp.ClientCount(), 0)));
    for (int i = 0; i < tcp.ClientCount(); ++i)
        stations.emplace_back(tcp.GetClient(i));
    std::vector<QPointer<VLumTcpClient>> reached;
    for (const QPointer<VLumTcpClient>& station : stations) {
        // A station removed meanwhile keeps its record for a moment, without
        // a socket; sending to it would only report a non-existing client.
        if (!station || !station->Socket())
            continue;
        if (tcp.SendToClient(station.data(), data, count) && station && station->Socket())
            reached.push_back(station);
    }
    return reached;
}
