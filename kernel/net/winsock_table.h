// The socket functions the game imports by ordinal, with their ordinals in ws2_32.dll and in
// wsock32.dll. Winsock::bind registers from this table, and the fixture executable imports from
// it; the header depends on nothing else, so that the fixture toolkit can use it.
#pragma once

#include <array>
#include <cstdint>

namespace dravel {

struct WinsockOrdinals {
    const char* name;
    uint32_t ws2_32;
    uint32_t wsock32;
    uint32_t argument_count;
};

inline constexpr size_t winsock_function_count = 28;

// In ws2_32 ordinal order. Only ioctlsocket, inet_addr and inet_ntoa differ between the DLLs.
inline constexpr std::array<WinsockOrdinals, winsock_function_count> winsock_ordinals = {{
    {"accept", 1, 1, 3},
    {"bind", 2, 2, 3},
    {"closesocket", 3, 3, 1},
    {"connect", 4, 4, 3},
    {"getsockname", 6, 6, 3},
    {"getsockopt", 7, 7, 5},
    {"htonl", 8, 8, 1},
    {"htons", 9, 9, 1},
    {"ioctlsocket", 10, 12, 3},
    {"inet_addr", 11, 10, 1},
    {"inet_ntoa", 12, 11, 1},
    {"listen", 13, 13, 2},
    {"ntohl", 14, 14, 1},
    {"ntohs", 15, 15, 1},
    {"recv", 16, 16, 4},
    {"recvfrom", 17, 17, 6},
    {"select", 18, 18, 5},
    {"send", 19, 19, 4},
    {"sendto", 20, 20, 6},
    {"setsockopt", 21, 21, 5},
    {"shutdown", 22, 22, 2},
    {"socket", 23, 23, 3},
    {"gethostbyaddr", 51, 51, 3},
    {"gethostbyname", 52, 52, 1},
    {"WSAGetLastError", 111, 111, 0},
    {"WSAStartup", 115, 115, 2},
    {"WSACleanup", 116, 116, 0},
    {"__WSAFDIsSet", 151, 151, 2},
}};

inline constexpr const char* winsock_ws2_32 = "ws2_32.dll";
inline constexpr const char* winsock_wsock32 = "wsock32.dll";

} // namespace dravel
