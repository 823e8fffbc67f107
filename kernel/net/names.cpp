// Addresses as text and host names: inet_addr, inet_ntoa, gethostbyname through getaddrinfo and
// gethostbyaddr, with the one HOSTENT block and the one inet_ntoa buffer the game reads them from.
#include "kernel/net/winsock.h"

#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

constexpr uint32_t ntoa_buffer_size = 16;
constexpr uint32_t host_name_most = 255;

// HOSTENT block offsets.
constexpr uint32_t hostent_aliases = 16;
// The list has 44 bytes before the addresses begin at 64: room for ten pointers and the closing
// null. hostent_most_addresses must not exceed that.
constexpr uint32_t hostent_address_list = 20;
constexpr uint32_t hostent_addresses = 64;
constexpr uint32_t hostent_name = 128;

// An address in network order (as its bytes lie in memory) as dotted decimal text.
std::string dotted(uint32_t address) {
    // The lowest byte comes first: 0x0100007F gives 127.0.0.1.
    return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
           std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24);
}

void put32(uint8_t* bytes, uint32_t offset, uint32_t value) {
    std::memcpy(bytes + offset, &value, 4);
}

} // namespace

// The result stays in network order. inet_aton also takes short forms, so 127.1 is read as
// 127.0.0.1.
uint32_t Winsock::inet_addr(const GuestArguments& args) {
    if (args.pointer(0) == 0) return socket_error;
    in_addr address{};
    if (::inet_aton(guest_string(args.pointer(0)).c_str(), &address) == 0) return socket_error;
    return address.s_addr;
}

uint32_t Winsock::inet_ntoa(const GuestArguments& args) {
    // Allocated on first use and then kept, so the text from one call lasts only until the next.
    if (ntoa_buffer_ == 0) ntoa_buffer_ = control->heap->allocate(ntoa_buffer_size);
    const std::string text = dotted(args.u32(0));
    memory().write(ntoa_buffer_, text.c_str(), text.size() + 1);
    return ntoa_buffer_;
}

// Builds the whole block in a host array and writes it to the guest in one go. The pointers inside
// are guest addresses, hence block plus offset. A later lookup overwrites the same block.
uint32_t Winsock::fill_hostent(const std::string& name, const std::vector<uint32_t>& addresses) {
    if (hostent_block_ == 0) hostent_block_ = control->heap->allocate(hostent_block_size);
    const uint32_t block = hostent_block_;
    // The zeros do part of the work: they form the empty alias list, end the address list and
    // terminate the name.
    uint8_t bytes[hostent_block_size] = {};
    put32(bytes, 0, block + hostent_name);
    put32(bytes, 4, block + hostent_aliases);
    // AF_INET and the byte length of an IPv4 address, both 16-bit fields in the Winsock layout.
    const uint16_t family = 2, length = 4;
    std::memcpy(bytes + 8, &family, 2);
    std::memcpy(bytes + 10, &length, 2);
    put32(bytes, 12, block + hostent_address_list);
    const size_t count = std::min<size_t>(addresses.size(), hostent_most_addresses);
    for (size_t i = 0; i < count; ++i) {
        // For i = 1, the word at offset 24 points to block + 68, where the second address is
        // stored.
        put32(bytes, hostent_address_list + 4 * uint32_t(i), block + hostent_addresses + 4 * uint32_t(i));
        put32(bytes, hostent_addresses + 4 * uint32_t(i), addresses[i]);
    }
    std::memcpy(bytes + hostent_name, name.data(), std::min<size_t>(name.size(), host_name_most));
    memory().write(block, bytes, sizeof bytes);
    return block;
}

uint32_t Winsock::gethostbyname(const GuestArguments& args) {
    // A failed lookup gives a null HOSTENT, not SOCKET_ERROR.
    auto not_found = [this] {
        fail(wsa_host_not_found);
        return 0u;
    };
    std::string name = args.pointer(0) ? guest_string(args.pointer(0)) : std::string();
    // An empty or null name asks for this machine's own addresses.
    if (name.empty()) {
        // The extra zero byte keeps the name terminated even if gethostname fills all the space it
        // is given.
        char local[host_name_most + 1] = {};
        if (::gethostname(local, host_name_most) != 0) return not_found();
        name = local;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return not_found();
    std::vector<uint32_t> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        // The hints name no socket type, so getaddrinfo can list an address once per type; the
        // first of each is kept, in the order found.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return not_found();
    return fill_hostent(name, addresses);
}

uint32_t Winsock::gethostbyaddr(const GuestArguments& args) {
    // Only a 4-byte address of family 2, AF_INET, is accepted.
    if (args.u32(1) != 4 || args.u32(2) != 2) {
        fail(wsa_host_not_found);
        return 0;
    }
    // No reverse lookup takes place: the name returned is the address itself as dotted text.
    const uint32_t address = memory().load32(args.pointer(0));
    return fill_hostent(dotted(address), {address});
}

} // namespace dravel
