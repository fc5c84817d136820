/*
 * Builds one fixed station whose only variable is the server address, and ClientOptions in which a
 * single field is set and the others keep their defaults.
 */
#pragma once

// What the client tests share: a station's settings and the server's answers.

#include <chrono>
#include <memory>
#include <string>

#include "api/client.h"
#include "config/config.h"

namespace tessaly::test {

inline constexpr const char* agentVersion = "0.1.0";

inline Config stationConfig(std::string server) {
    Config c;
    c.Callsign = "PY2ABC";
    c.APIKey = "tsk_0123456789abcdef";
    c.Server = std::move(server);
    c.UDPPort = 12060;
    c.StationName = "Estação Rádio";
    return c;
}

inline const std::string stationAnswer =
    R"({"callsign":"PY2ABC","name":"Estação Rádio","visibility":"delayed","delay_minutes":15,)"
    R"("lat":-23.5,"lon":-46.625,"grid":"GG66","map_url":"https://mapa.example/PY2ABC",)"
    R"("private_url":"https://mapa.example/p/xyz","since":"ignored"})";

// The counts add up: 2 saved and 1 deleted make the 3 received.
inline const std::string ingestAnswer = R"({"received":3,"saved":2,"deleted":1,"ignored":0,"invalid":0})";

inline ClientOptions timeLimit(std::chrono::milliseconds timeout) {
    ClientOptions o;
    o.Timeout = timeout;
    return o;
}

inline ClientOptions trusting(std::string caFile) {
    ClientOptions o;
    o.CAFile = std::move(caFile);
    return o;
}

// A caller that wants to cancel later must keep its own copy of the pointer, since this one is
// moved into the options.
inline ClientOptions cancelledBy(std::shared_ptr<Canceller> canceller) {
    ClientOptions o;
    o.Canceller = std::move(canceller);
    return o;
}

}  // namespace tessaly::test
